// Which codec decodes which Compression.
#include <algorithm>
#include <cstring>

#include "tiff/codecs/codec.h"
#include "tiff/codecs/jpeg.h"

namespace tiff_codecs {

namespace {

// Uncompressed blocks that go through a codec all the same, to be unpacked (YCbCr).
class CopyCodec final : public Codec {
  public:
    // Nothing to reset: the codec keeps no state, since the position lives in the caller's in.pos
    // and out.
    void begin() override {}
    // Copies as much as both sides allow and advances both, so a call can resume where the last
    // one stopped. With 100 bytes wanted and 60 at hand, it copies 60 and returns NeedInput; the
    // next call, given more input, copies the other 40.
    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        const std::size_t n =
            std::min<std::size_t>(std::size_t(outEnd - out), std::size_t(in.end - in.pos));
        // memcpy must not be given null pointers even for zero bytes, hence the guard.
        if (n > 0) std::memcpy(out, in.pos, n);
        out += n;
        in.pos += n;
        // Tested before in.last, so a block whose final byte just fills the output is Ok, not
        // Short.
        if (out == outEnd) return DecodeStatus::Ok;
        return in.last ? DecodeStatus::Short : DecodeStatus::NeedInput;
    }
};

}  // namespace

// JPEG yields nullptr here, because makeCodec(int) has no case for it; it needs the overload that
// takes a CodecSetup.
std::unique_ptr<Codec> makeBlockCodec(int compression) {
    if (compression == kCompressionNone) return makeCopyCodec();
    return makeCodec(compression);
}

std::unique_ptr<Codec> makeCopyCodec() {
    return std::make_unique<CopyCodec>();
}

std::unique_ptr<Codec> makeCodec(const CodecSetup& setup) {
    // Must be caught here: the int overload at the end returns nullptr for uncompressed data.
    if (setup.compression == kCompressionNone) return makeCopyCodec();
    if (setup.compression == kCompressionJpeg)
        return JpegDecoder::available() ? makeJpegCodec(setup) : nullptr;
    if (setup.compression == kCompressionDeflate || setup.compression == kCompressionAdobeDeflate)
        return makeDeflateCodec(setup);
    if (setup.compression == kCompressionWebp) return makeWebpCodec(setup);
    if (setup.compression == kCompressionZstd) return makeZstdCodec(setup);
    if (setup.compression == kCompressionLzma) return makeLzmaCodec(setup);
    // LZW and PackBits take nothing from the setup; a value unknown to both overloads ends as
    // nullptr.
    return makeCodec(setup.compression);
}

std::unique_ptr<Codec> makeCodec(int compression) {
    switch (compression) {
        case kCompressionLzw:
            return makeLzwCodec();
        case kCompressionDeflate:
        case kCompressionAdobeDeflate:
            // The caller's row size is not known here, so DeflateCodec gets the default setup's
            // rowBytes, from which it decides whether to inflate whole blocks at once.
            return makeDeflateCodec(CodecSetup{});
        case kCompressionPackBits:
            return makePackBitsCodec();
        case kCompressionZstd:
            return makeZstdCodec(CodecSetup{});
        case kCompressionLzma:
            return makeLzmaCodec(CodecSetup{});
        case kCompressionWebp:
            return makeWebpCodec(CodecSetup{});  // of no width: only the blocks' codec decodes
        default:
            return nullptr;
    }
}

std::size_t ownBytes(int compression, std::size_t rowBytes, std::size_t blockBytes) {
    switch (compression) {
        case kCompressionJpeg:
            // Grows with the row, not the block: rows of 3000 bytes give 48000.
            return 16 * rowBytes;
        case kCompressionLzma:
            return blockBytes;
        case kCompressionWebp:
            return 3 * blockBytes;  // with its Huffman tables and caches
        default:
            return 0;
    }
}

// Answers without building a codec. Uncompressed data gives false, although makeBlockCodec has a
// codec for it.
bool canDecode(int compression) {
    switch (compression) {
        case kCompressionLzw:
        case kCompressionPackBits:
            return true;
        case kCompressionJpeg:
            // The same test as in makeCodec(setup), so the two agree.
            return JpegDecoder::available();
        case kCompressionDeflate:
        case kCompressionAdobeDeflate:
#ifdef TIFF2DPX_HAVE_ZLIB
            return true;
#else
            return false;
#endif
        case kCompressionZstd:
#ifdef TIFF2DPX_HAVE_ZSTD
            return true;
#else
            return false;
#endif
        case kCompressionLzma:
#ifdef TIFF2DPX_HAVE_LZMA
            return true;
#else
            return false;
#endif
        case kCompressionWebp:
#ifdef TIFF2DPX_HAVE_WEBP
            return true;
#else
            return false;
#endif
        default:
            return false;
    }
}

// Reads two bytes unchecked, so the caller must have both. 0x00 0x01 gives true, 0x80 0x00 false;
// only the second byte's lowest bit is tested, as its other bits belong to the next code.
bool isOldStyleLzw(const unsigned char first[2]) {
    // A new-style strip starts with a 9-bit Clear (1000 0000 0...); the old LSB-first streams
    // put the Clear's low bits first, which reads as 0x00 then an odd byte.
    return first[0] == 0 && (first[1] & 1) != 0;
}

}  // namespace tiff_codecs
