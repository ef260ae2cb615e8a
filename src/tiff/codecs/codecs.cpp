// The codec of a Compression, from its row.
#include <algorithm>
#include <cstring>

#include "tiff/codecs/codec.h"
#include "tiff/codecs/compressions.h"

namespace tiff_codecs {

namespace {

// Uncompressed blocks that go through a codec all the same, to be unpacked (YCbCr).
class CopyCodec final : public Codec {
  public:
    void begin() override {}
    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        const std::size_t n =
            std::min<std::size_t>(std::size_t(outEnd - out), std::size_t(in.end - in.pos));
        if (n > 0) std::memcpy(out, in.pos, n);
        out += n;
        in.pos += n;
        if (out == outEnd) return DecodeStatus::Ok;
        return in.last ? DecodeStatus::Failed : DecodeStatus::NeedInput;
    }
};

}  // namespace

std::unique_ptr<Codec> makeCopyCodec() {
    return std::make_unique<CopyCodec>();
}

std::unique_ptr<Codec> makeCodec(const CodecSetup& setup) {
    const CompressionRow& row = compressionRow(setup.compression);
    return row.built && row.make ? row.make(setup) : nullptr;
}

std::unique_ptr<Codec> makeCodec(int compression) {
    CodecSetup setup;
    setup.compression = compression;
    return makeCodec(setup);
}

std::size_t ownBytes(int compression, std::size_t rowBytes, std::size_t blockBytes) {
    const CompressionRow& row = compressionRow(compression);
    return row.ownRows * rowBytes + row.ownBlocks * blockBytes;
}

// Reads two bytes unchecked, so the caller must have both. 0x00 0x01 gives true, 0x80 0x00 false;
// only the second byte's lowest bit is tested, as its other bits belong to the next code.
bool isOldStyleLzw(const unsigned char first[2]) {
    // A new-style strip starts with a 9-bit Clear (1000 0000 0...); the old LSB-first streams
    // put the Clear's low bits first, which reads as 0x00 then an odd byte.
    return first[0] == 0 && (first[1] & 1) != 0;
}

}  // namespace tiff_codecs
