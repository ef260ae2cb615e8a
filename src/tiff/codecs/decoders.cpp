// The decoder factory, the compressed-byte reader and the predictor.
#include <cstring>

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
        case 5:
            return makeLzwDecoder();
        case 8:
        case 32946:
            return makeDeflateDecoder();
        case 32773:
            return makePackBitsDecoder();
        default:
            return nullptr;
    }
}

bool canDecode(int compression) {
    switch (compression) {
        case 5:
        case 32773:
            return true;
        case 8:
        case 32946:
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

// The running sums stay in registers, which keeps the loop free of store-to-load stalls.
template <int Spp>
void undo8(unsigned char* row, std::size_t pixels) {
    unsigned char sum[Spp];
    for (int k = 0; k < Spp; ++k) sum[k] = row[k];
    for (std::size_t i = 1; i < pixels; ++i) {
        unsigned char* p = row + i * Spp;
        for (int k = 0; k < Spp; ++k) p[k] = sum[k] = static_cast<unsigned char>(sum[k] + p[k]);
    }
}

template <int Spp>
void undo16(unsigned char* row, std::size_t pixels) {
    std::uint16_t sum[Spp];
    std::memcpy(sum, row, sizeof sum);
    for (std::size_t i = 1; i < pixels; ++i) {
        unsigned char* p = row + i * Spp * 2;
        std::uint16_t v[Spp];
        std::memcpy(v, p, sizeof v);
        for (int k = 0; k < Spp; ++k) v[k] = sum[k] = static_cast<std::uint16_t>(sum[k] + v[k]);
        std::memcpy(p, v, sizeof v);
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
                return undo8<1>(row, pixels);
            case 3:
                return undo8<3>(row, pixels);
            case 4:
                return undo8<4>(row, pixels);
            default:
                return undo8Any(row, pixels, std::size_t(spp));
        }
    }
    if (bps == 16) {
        switch (spp) {
            case 1:
                return undo16<1>(row, pixels);
            case 3:
                return undo16<3>(row, pixels);
            case 4:
                return undo16<4>(row, pixels);
            default:
                return undo16Any(row, pixels, std::size_t(spp));
        }
    }
    // Other depths are rejected before any strip is decoded.
}

}  // namespace tiff_codecs
