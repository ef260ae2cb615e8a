#include "tiff/block_input.h"

#include <algorithm>
#include <new>

#include "platform/checked_size.h"

namespace tiff {

namespace {
constexpr std::size_t kPieceBytes = 64 * 1024;  // compressed bytes read at a time
}  // namespace

std::size_t BlockInput::piece(std::size_t want, unsigned char*& data) {
    if (!own) return source->view(nextAt, want, nextAt + want, data);
    // wanted() caps `want` at kPieceBytes, so one resize serves all later pieces.
    if (buffer.size() < want) buffer.resize(kPieceBytes);
    data = buffer.data();
    return source->readAt(nextAt, data, want);
}

// A block of 150000 bytes comes as 65536, 65536 and 18928, then 0 at its end.
std::size_t BlockInput::wanted() const {
    return std::size_t(std::min<std::uint64_t>(kPieceBytes, end - nextAt));
}

bool BlockInput::next(const unsigned char*& data, std::size_t& size) noexcept {
    const std::size_t want = source ? wanted() : 0;
    if (want == 0) return false;
    unsigned char* bytes = nullptr;
    try {
        size = piece(want, bytes);
    } catch (const std::bad_alloc&) {
        // No room for the piece: the codec stops on what it has, and the block's failure is
        // told as out of memory, not as damage.
        noMemory = true;
        return false;
    }
    data = bytes;
    nextAt += size;
    return size > 0;
}

bool BlockInput::decode(tiff_codecs::Codec& codec, unsigned char* out, std::size_t n) {
    unsigned char* const outEnd = out + n;
    for (;;) {
        const tiff_codecs::DecodeStatus status = codec.decode(in, out, outEnd);
        if (status == tiff_codecs::DecodeStatus::Ok) return true;
        if (status != tiff_codecs::DecodeStatus::NeedInput || !source) return false;
        // The codec used up what it had: the next piece.
        const std::size_t want = wanted();
        unsigned char* data = nullptr;
        const std::size_t got = want > 0 ? piece(want, data) : 0;
        nextAt += got;
        in = {data, data + got, got < want || nextAt == end, this};  // short: the file is cut
    }
}

void BlockInput::fromSource(ByteSource& from, std::uint64_t offset, std::uint64_t bytes,
                            bool ownBuffer) {
    source = &from;
    own = ownBuffer;
    noMemory = false;
    nextAt = offset;
    end = (platform::CheckedSize(offset) + bytes).value();  // past every file where it overflows
    in = {nullptr, nullptr, bytes == 0, this};
}

void BlockInput::fromMemory(const unsigned char* data, std::size_t bytes) {
    source = nullptr;
    own = false;
    noMemory = false;
    in = {data, data + bytes, true, nullptr};
}

}  // namespace tiff
