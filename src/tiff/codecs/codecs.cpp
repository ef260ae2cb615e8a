// Which codec decodes which Compression.
#include <cstring>

#include "tiff/codecs/codec.h"

namespace tiff_codecs {

namespace {

// Compression 1 as a codec, for the layouts whose blocks are read through one.
class CopyCodec final : public Codec {
  public:
    void begin() override {}
    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        const std::size_t have = std::size_t(in.end - in.pos);
        const std::size_t room = std::size_t(outEnd - out);
        const std::size_t n = have < room ? have : room;
        if (n > 0) std::memcpy(out, in.pos, n);
        in.pos += n;
        out += n;
        if (out == outEnd) return DecodeStatus::Ok;
        return in.last ? DecodeStatus::Short : DecodeStatus::NeedInput;
    }
};

}  // namespace

std::unique_ptr<Codec> makeBlockCodec(int compression) {
    if (compression == kCompressionNone) return std::make_unique<CopyCodec>();
    return makeCodec(compression);
}

std::unique_ptr<Codec> makeCodec(int compression) {
    switch (compression) {
        case kCompressionLzw:
            return makeLzwCodec();
        case kCompressionDeflate:
        case kCompressionAdobeDeflate:
            return makeDeflateCodec();
        case kCompressionPackBits:
            return makePackBitsCodec();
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

}  // namespace tiff_codecs
