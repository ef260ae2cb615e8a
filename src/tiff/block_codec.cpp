#include "tiff/block_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "tiff/codecs/jpeg.h"
#include "tiff/colour_tags.h"

namespace tiff {

namespace {

using tiff_codecs::CodecInput;
using tiff_codecs::DecodeStatus;

// A block's data units, a row of them at a time from the inner codec, out as RGB rows. A block
// of n rows holds ceil(n / V) rows of data units.
class YCbCrRows final : public tiff_codecs::Codec {
  public:
    YCbCrRows(std::unique_ptr<tiff_codecs::Codec> inner, const tiff_colour::YCbCrParameters& p,
              std::uint32_t width)
        : inner(std::move(inner)),
          unpacker(p, width),
          rgbRowBytes(std::size_t(width) * 3),
          units(unpacker.unitRowBytes()),
          rgb(rgbRowBytes * unpacker.rowsPerUnitRow()) {}

    void begin() override { startBlock(0); }
    void startBlock(std::size_t rows) override {
        const std::size_t v = unpacker.rowsPerUnitRow();
        inner->startBlock((rows + v - 1) / v);
        rowsLeft = rows;
        unitFill = rgbAt = rgbEnd = 0;
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        while (out < outEnd) {
            if (rgbAt == rgbEnd) {
                if (rowsLeft == 0) return DecodeStatus::Short;
                unsigned char* at = units.data() + unitFill;
                const DecodeStatus status = inner->decode(in, at, units.data() + units.size());
                unitFill = std::size_t(at - units.data());
                if (status != DecodeStatus::Ok) return status;
                const unsigned rows =
                    unsigned(std::min<std::size_t>(unpacker.rowsPerUnitRow(), rowsLeft));
                unpacker.unpack(units.data(), rows, rgb.data(), rgbRowBytes);
                unitFill = rgbAt = 0;
                rgbEnd = rows * rgbRowBytes;
                rowsLeft -= rows;
            }
            const std::size_t n = std::min(rgbEnd - rgbAt, std::size_t(outEnd - out));
            std::memcpy(out, rgb.data() + rgbAt, n);
            out += n;
            rgbAt += n;
        }
        return DecodeStatus::Ok;
    }

  private:
    std::unique_ptr<tiff_codecs::Codec> inner;
    tiff_colour::YCbCrUnpacker unpacker;
    std::size_t rgbRowBytes;
    std::vector<unsigned char> units;  // one row of data units, filled in parts
    std::vector<unsigned char> rgb;    // the picture rows it covers
    std::size_t rowsLeft = 0, unitFill = 0, rgbAt = 0, rgbEnd = 0;
};

}  // namespace

bool blockDecoding(ByteSource& source, const Directory& dir, const ImageDescription& image,
                   BlockDecoding& decoding) {
    using tiff_codecs::JpegColour;
    const bool jpeg = image.compression == tiff_codecs::kCompressionJpeg;
    decoding.codec.compression = image.compression;
    decoding.codec.width = std::uint32_t(image.width);
    // libjpeg converts JPEG's YCbCr itself; other YCbCr blocks are unpacked from data units.
    decoding.unpackYCbCr = image.colour == Colour::YCbCr && !jpeg;
    if (decoding.unpackYCbCr && !readYCbCrParameters(source, dir, decoding.ycbcr)) return false;
    if (!jpeg) return true;
    const JpegColour colour = image.colour == Colour::YCbCr ? JpegColour::YCbCr
                              : image.colour == Colour::Rgb ? JpegColour::Rgb
                                                            : JpegColour::Grey;
    decoding.codec.jpegColour = int(colour);
    return readJpegTables(source, dir, decoding.codec.jpegTables);
}

std::unique_ptr<tiff_codecs::Codec> makeBlockCodec(const BlockDecoding& decoding) {
    std::unique_ptr<tiff_codecs::Codec> codec = tiff_codecs::makeCodec(decoding.codec);
    if (!codec || !decoding.unpackYCbCr) return codec;
    return std::make_unique<YCbCrRows>(std::move(codec), decoding.ycbcr, decoding.codec.width);
}

}  // namespace tiff
