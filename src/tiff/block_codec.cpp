#include "tiff/block_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/checked_size.h"
#include "tiff/codecs/compressions.h"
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

    Failure fault() const override { return inner->fault(); }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        while (out < outEnd) {
            if (rgbAt == rgbEnd) {
                if (rowsLeft == 0) return DecodeStatus::Failed;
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

bool isWindowed(int compression) {
    return tiff_codecs::compressionRow(compression).held == tiff_codecs::Held::Window;
}

// The setup of the codec within YCbCr's unpacking, for blocks `width` wide: its rows are rows of
// data units, which a ZSTD or LZMA block is held to the window limit by.
tiff_codecs::CodecSetup unitSetup(const BlockDecoding& decoding, std::uint32_t width) {
    tiff_codecs::CodecSetup setup = decoding.codec;
    if (isWindowed(setup.compression))
        setup.rowBytes = tiff_colour::YCbCrUnpacker(decoding.ycbcr, width).unitRowBytes();
    return setup;
}

}  // namespace

bool blockDecoding(ByteSource& source, const Directory& dir, const ImageDescription& image,
                   BlockDecoding& decoding) {
    using tiff_codecs::JpegColour;
    const bool jpeg = tiff_codecs::compressionRow(image.compression).convertsYCbCr;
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

Failure firstBlockRefusal(ByteSource& source, Layout& layout, const BlockDecoding& decoding,
                          std::size_t* held) {
    if (held) *held = 0;
    const tiff_codecs::CompressionRow& row =
        tiff_codecs::compressionRow(decoding.codec.compression);
    // Compressed blocks without byte counts are read failures, whatever they hold.
    if (!row.probe || layout.blocks() < 1 || !layout.hasByteCounts()) return Failure::None;
    const Block first = layout.block(layout.inReadingOrder(0));
    BlockPieces bytes(source, first);
    tiff_codecs::FirstBlock block;
    block.rows = std::size_t(first.rows);
    block.bytes = &bytes;
    if (row.held == tiff_codecs::Held::Picture)  // which the picture held beside it takes
        block.largestBytes = std::size_t(layout.largestByteCount());
    const std::uint32_t width = std::uint32_t(layout.columnsPerBlock());
    tiff_codecs::CodecSetup setup = decoding.codec;
    if (decoding.unpackYCbCr && row.held == tiff_codecs::Held::Window) {  // rows of data units
        setup = unitSetup(decoding, width);
        const std::size_t v = tiff_colour::YCbCrUnpacker(decoding.ycbcr, width).rowsPerUnitRow();
        block.rows = (block.rows + v - 1) / v;
    }
    setup.width = width;  // a tile is a picture of its own
    return refusalOf(row.probe(setup, block, held));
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
