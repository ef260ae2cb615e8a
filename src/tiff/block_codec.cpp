#include "tiff/block_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/checked_size.h"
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
          rgbRowBytes((platform::CheckedSize(width) * 3).bytes()),
          units(unpacker.unitRowBytes()),
          rgb((platform::CheckedSize(rgbRowBytes) * unpacker.rowsPerUnitRow()).bytes()) {}

    void begin() override { startBlock(0); }
    void startBlock(std::size_t rows) override {
        const std::size_t v = unpacker.rowsPerUnitRow();
        inner->startBlock((rows + v - 1) / v);
        rowsLeft = rows;
        unitFill = rgbAt = rgbEnd = 0;
    }

    Refusal fault() const override { return inner->fault(); }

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

// A block's bytes read a part at a time, past the byte source's window.
class BlockPieces final : public tiff_codecs::PieceSource {
  public:
    BlockPieces(ByteSource& source, const Block& block)
        : source(source), at(block.offset), end(block.offset + block.bytes) {}
    bool next(const unsigned char*& data, std::size_t& size) noexcept override {
        size = std::size_t(std::min<std::uint64_t>(sizeof piece, end - at));
        if (size > 0) size = source.readAt(at, piece, size);
        at += size;
        data = piece;
        return size > 0;
    }

  private:
    ByteSource& source;
    std::uint64_t at, end;
    unsigned char piece[4096];  // a header's markers, and most APP segments, in a part or two
};

bool isStream(int compression) {
    return compression == tiff_codecs::kCompressionZstd ||
           compression == tiff_codecs::kCompressionLzma;
}

// The setup of the codec within YCbCr's unpacking, for blocks `width` wide: its rows are rows of
// data units, which a ZSTD or LZMA block is held to the window limit by.
tiff_codecs::CodecSetup unitSetup(const BlockDecoding& decoding, std::uint32_t width) {
    tiff_codecs::CodecSetup setup = decoding.codec;
    if (isStream(setup.compression))
        setup.rowBytes = tiff_colour::YCbCrUnpacker(decoding.ycbcr, width).unitRowBytes();
    return setup;
}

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

std::uint64_t webpBlockHeld(ByteSource& source, Layout& layout) {
    if (layout.blocks() < 1 || !layout.hasByteCounts()) return 0;
    const Block first = layout.block(layout.inReadingOrder(0));
    const std::uint64_t width = std::uint64_t(layout.columnsPerBlock());
    if (width * 3 * first.rows <= tiff_codecs::kWebpBlockBytes) return 0;
    // Taken for lossy where its header cannot be read: the reading finds the damage.
    BlockPieces bytes(source, first);
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    const bool lossless = bytes.next(data, size) && tiff_codecs::isLosslessWebp(data, size);
    return tiff_codecs::webpHeldBytes(width, first.rows, lossless,
                                      std::size_t(layout.largestByteCount()));
}

Refusal firstBlockRefusal(ByteSource& source, Layout& layout, const BlockDecoding& decoding,
                          std::size_t* jpegCoefficients) {
    const int compression = decoding.codec.compression;
    if (compression == tiff_codecs::kCompressionWebp)
        return webpBlockHeld(source, layout) > decoding.codec.webpHeldLimit
                   ? Refusal::CompressionKind
                   : Refusal::None;
    const bool stream = isStream(compression);
    // Compressed blocks without byte counts are read failures, whatever they hold.
    if ((compression != tiff_codecs::kCompressionJpeg && !stream) || layout.blocks() < 1 ||
        !layout.hasByteCounts())
        return Refusal::None;
    const Block first = layout.block(layout.inReadingOrder(0));
    BlockPieces bytes(source, first);
    if (stream) {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        if (!bytes.next(data, size)) return Refusal::None;
        std::size_t rows = std::size_t(first.rows);
        tiff_codecs::CodecSetup setup = decoding.codec;
        if (decoding.unpackYCbCr) {  // rows of data units
            const std::uint32_t width = std::uint32_t(layout.columnsPerBlock());
            setup = unitSetup(decoding, width);
            const std::size_t v =
                tiff_colour::YCbCrUnpacker(decoding.ycbcr, width).rowsPerUnitRow();
            rows = (rows + v - 1) / v;
        }
        return refusalOf(compression == tiff_codecs::kCompressionZstd
                             ? tiff_codecs::probeZstdBlock(setup, rows, data, size)
                             : tiff_codecs::probeLzmaBlock(setup, rows, data, size));
    }
    tiff_codecs::CodecSetup setup = decoding.codec;
    setup.width = std::uint32_t(layout.columnsPerBlock());  // a tile is a picture of its own
    return refusalOf(
        tiff_codecs::probeJpegBlock(setup, std::size_t(first.rows), bytes, jpegCoefficients));
}

std::uint64_t unpackingBytes(const BlockDecoding& decoding, std::uint32_t width) {
    if (!decoding.unpackYCbCr) return 0;
    const tiff_colour::YCbCrUnpacker unpacker(decoding.ycbcr, width);
    return (platform::CheckedSize(width) * 3 * unpacker.rowsPerUnitRow() + unpacker.unitRowBytes())
        .value();
}

std::unique_ptr<tiff_codecs::Codec> makeBlockCodec(const BlockDecoding& decoding) {
    if (!decoding.unpackYCbCr) return tiff_codecs::makeCodec(decoding.codec);
    std::unique_ptr<tiff_codecs::Codec> codec =
        tiff_codecs::makeCodec(unitSetup(decoding, decoding.codec.width));
    if (!codec) return codec;
    return std::make_unique<YCbCrRows>(std::move(codec), decoding.ycbcr, decoding.codec.width);
}

}  // namespace tiff
