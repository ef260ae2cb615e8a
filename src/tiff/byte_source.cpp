#include "tiff/byte_source.h"

#include <algorithm>

namespace tiff {

std::int64_t ByteSource::size() {
    if (measured == -2) measured = file.size();
    return measured;
}

std::size_t ByteSource::view(std::uint64_t at, std::size_t want, std::uint64_t readEnd,
                             unsigned char*& data) {
    if (at == windowAt && fill - used >= want) {
        data = window.get() + used;
        used += want;
        windowAt += want;
        return want;
    }
    if (windowBytes < std::max(want, kWindowBytes)) {
        // The old window goes before the new one comes; its size is the new one's only once
        // that is had, so that a failed allocation leaves no window that claims to be larger.
        window.reset();
        windowBytes = used = fill = 0;
        window.reset(new unsigned char[std::max(want, kWindowBytes)]);
        windowBytes = std::max(want, kWindowBytes);
    }
    used = fill = 0;
    data = window.get();
    const std::uint64_t ahead = readEnd > at ? readEnd - at : 0;
    const std::size_t n =
        std::size_t(std::max<std::uint64_t>(want, std::min<std::uint64_t>(windowBytes, ahead)));
    ++readCount;
    fill = file.readAt(at, window.get(), n);
    used = std::min(want, fill);
    windowAt = at + used;
    return used;
}

}  // namespace tiff
