// The decoder factory, the compressed-byte reader and the predictor.
#include <cstring>
#include <utility>

#include "platform/portable.h"
#include "tiff/codecs/decoder_parts.h"
#include "tiff/codecs/strip_decoder.h"

namespace tiff_codecs {

bool CompressedInput::refill() {
    if (remaining == 0) return false;
    unsigned char* const base = buffer.get();
    const std::size_t kept = std::size_t(end - pos);
    if (kept > 0 && pos != base) std::memmove(base, pos, kept);
    std::size_t want = kBlockBytes - kept;
    if (want > remaining) want = std::size_t(remaining);
    const std::size_t got = want > 0 ? std::fread(base + kept, 1, want, file) : 0;
    remaining = got < want ? 0 : remaining - got;  // a short read: the file is cut
    pos = base;
    end = base + kept + got;
    return got > 0;
}

std::unique_ptr<StripDecoder> makeDecoder(int compression) {
    switch (compression) {
        case kCompressionLzw:
            return makeLzwDecoder();
        case kCompressionDeflate:
        case kCompressionAdobeDeflate:
            return makeDeflateDecoder();
        case kCompressionPackBits:
            return makePackBitsDecoder();
        default:
            return nullptr;
    }
}

bool canDecode(int compression) {
    switch (compression) {
        case kCompressionLzw:
        case kCompressionPackBits:
            return true;
        case kCompressionDeflate:
        case kCompressionAdobeDeflate:
#ifdef TIFF2DPX_HAVE_ZLIB
            return true;
#else
            return false;
#endif
        default:
            return false;
    }
}

bool isOldStyleLzw(const unsigned char first[2]) {
    // A new-style strip starts with a 9-bit Clear (1000 0000 0...); the old LSB-first streams
    // put the Clear's low bits first, which reads as 0x00 then an odd byte.
    return first[0] == 0 && (first[1] & 1) != 0;
}

namespace {

// One accumulator per sample, unrolled so that the sums stay in registers: a loop over the
// samples of a pixel would keep them in memory, one store-to-load stall per sample.
template <typename T, std::size_t... K>
void undoFixed(unsigned char* row, std::size_t pixels, std::index_sequence<K...>) {
    constexpr std::size_t kPixelBytes = sizeof...(K) * sizeof(T);
    T sum[sizeof...(K)];
    ((std::memcpy(&sum[K], row + K * sizeof(T), sizeof(T))), ...);
    unsigned char* const end = row + pixels * kPixelBytes;
    for (unsigned char* p = row + kPixelBytes; p != end; p += kPixelBytes) {
        T v[sizeof...(K)];
        ((std::memcpy(&v[K], p + K * sizeof(T), sizeof(T))), ...);
        ((sum[K] = static_cast<T>(sum[K] + v[K])), ...);
        ((std::memcpy(p + K * sizeof(T), &sum[K], sizeof(T))), ...);
    }
}

void undo8Any(unsigned char* row, std::size_t pixels, std::size_t spp) {
    for (std::size_t i = spp; i < pixels * spp; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - spp]);
}

void undo16Any(unsigned char* row, std::size_t pixels, std::size_t spp) {
    for (std::size_t i = spp; i < pixels * spp; ++i) {
        std::uint16_t left, v;
        std::memcpy(&left, row + (i - spp) * 2, 2);
        std::memcpy(&v, row + i * 2, 2);
        v = static_cast<std::uint16_t>(v + left);
        std::memcpy(row + i * 2, &v, 2);
    }
}

}  // namespace

void undoHorizontalPredictor(unsigned char* row, std::size_t pixels, int spp, int bps) {
    if (pixels < 2 || spp < 1) return;
    if (bps == 8) {
        switch (spp) {
            case 1:
                return undoFixed<std::uint8_t>(row, pixels, std::make_index_sequence<1>());
            case 3:
                return undoFixed<std::uint8_t>(row, pixels, std::make_index_sequence<3>());
            default:
                return undo8Any(row, pixels, std::size_t(spp));
        }
    }
    if (bps == 16) {
        switch (spp) {
            case 1:
                return undoFixed<std::uint16_t>(row, pixels, std::make_index_sequence<1>());
            case 3:
                return undoFixed<std::uint16_t>(row, pixels, std::make_index_sequence<3>());
            default:
                return undo16Any(row, pixels, std::size_t(spp));
        }
    }
    // Other depths are rejected before any strip is decoded.
}

void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format) {
    // Locals: stores through `rows` could alias the format's fields and would make the compiler
    // reload them for every sample.
    const std::size_t rowBytes = format.rowBytes;
    if (format.swapWords) {
        const std::size_t words = count * rowBytes / 2;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint16_t v;
            std::memcpy(&v, rows + 2 * i, 2);
            v = platform::byteSwap16(v);
            std::memcpy(rows + 2 * i, &v, 2);
        }
    }
    if (format.predictor == 2) {
        const std::size_t width = std::size_t(format.width);
        const int spp = format.spp, bps = format.bps;
        for (std::size_t r = 0; r < count; ++r)
            undoHorizontalPredictor(rows + r * rowBytes, width, spp, bps);
    }
}

}  // namespace tiff_codecs
