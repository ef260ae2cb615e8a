#pragma once

// What both fuzz targets share: the input as a file, and the guard that keeps huge pictures
// from being converted.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzzing {

// Images whose pixels would pass this size in 16-bit RGB are only scanned: their allocation
// paths are covered by the end-to-end tests, and here they would trip the fuzzer's malloc
// limit (and fill /tmp with DPX files) rather than find a fault.
constexpr std::uint64_t kMaxBufferBytes = 64u << 20;

inline bool smallEnough(std::uint64_t width, std::uint64_t height) {
    return width < (1u << 24) && height < (1u << 24) && width * height * 3 * 2 <= kMaxBufferBytes;
}

// Whether every reading of directory 0's ImageWidth and ImageLength entries (the value field as
// 16 or 32 bits, and in a BigTIFF as 64, in the file's byte order) is small enough: the guard
// must not depend on how the program reads its tags.
inline bool inputSmallEnough(const std::uint8_t* f, std::size_t size) {
    if (size < 8 || (f[0] != 'I' && f[0] != 'M')) return true;
    const bool little = f[0] == 'I';
    auto get = [&](std::uint64_t at, int bytes) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= std::uint64_t(f[at + std::uint64_t(i)]) << (8 * (little ? i : bytes - 1 - i));
        return v;
    };
    const bool big = get(2, 2) == 43 && size >= 16;
    const int wide = big ? 8 : 4;  // offsets, counts and value fields
    const std::uint64_t entryBytes = big ? 20 : 12, countBytes = big ? 8 : 2;
    const std::uint64_t ifd = get(big ? 8 : 4, wide);
    if (ifd > size || size - ifd < countBytes) return true;
    std::uint64_t width = 0, height = 0;
    const std::uint64_t n = get(ifd, int(countBytes));
    for (std::uint64_t i = 0; i < n && i < (size - ifd - countBytes) / entryBytes; ++i) {
        const std::uint64_t e = ifd + countBytes + entryBytes * i;
        const std::uint64_t tag = get(e, 2), field = e + 4 + std::uint64_t(wide);
        std::uint64_t value = std::max(get(field, 4), get(field, 2));
        if (big) value = std::max(value, get(field, 8));
        if (tag == 256) width = std::max(width, value);
        if (tag == 257) height = std::max(height, value);
    }
    return smallEnough(width, height);
}

// This process's scratch files.
struct Scratch {
    std::string in, out;
    Scratch()
        : in("/tmp/tiff2dpx-fuzz-" + std::to_string(getpid()) + ".tif"),
          out("/tmp/tiff2dpx-fuzz-" + std::to_string(getpid()) + ".dpx") {}
    bool write(const std::uint8_t* data, std::size_t size) const {
        std::FILE* f = std::fopen(in.c_str(), "wb");
        if (!f) return false;
        const bool whole = std::fwrite(data, 1, size, f) == size;
        return std::fclose(f) == 0 && whole;
    }
    void remove() const {
        std::remove(in.c_str());
        std::remove(out.c_str());
    }
};

}  // namespace fuzzing
