// Which codec decodes which Compression.
#include "tiff/codecs/codec.h"

namespace tiff_codecs {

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
