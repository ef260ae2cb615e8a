// JPEG blocks as a codec of the decode pipeline: the decoder takes the block's bytes at its own
// pace, from what the pipeline hands it and then from the input's further parts.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "tiff/codecs/codec.h"
#include "tiff/codecs/jpeg.h"

namespace tiff_codecs {

namespace {

// A stream that cannot be decoded, by what it is; None for one that can, or that is damaged.
tiff::Failure faultOf(JpegStatus status) {
    switch (status) {
        case JpegStatus::TooLarge:
            return tiff::Failure::JpegTooLarge;
        case JpegStatus::TwelveBit:
            return tiff::Failure::TwelveBitJpeg;
        case JpegStatus::NotEightBit:
            return tiff::Failure::JpegPrecision;
        case JpegStatus::Mismatch:
            return tiff::Failure::JpegMismatch;
        case JpegStatus::Process:
            return tiff::Failure::JpegProcess;
        case JpegStatus::TooManyScans:
            return tiff::Failure::JpegTooManyScans;
        case JpegStatus::OutOfMemory:
            return tiff::Failure::OutOfMemory;  // ends as any allocation that fails does
        // Damaged, Short and Unavailable end up here together with Ok, so None alone does not mean
        // success: the codec pairs it with a Failed status.
        default:
            return tiff::Failure::None;
    }
}

// What is at hand first, then the input's further parts.
struct Pieces final : JpegInput {
    // Borrowed from the caller; decode() points it at its own argument on each call, before the
    // decoder can ask for bytes.
    CodecInput* in = nullptr;
    bool next(const unsigned char*& data, std::size_t& size) noexcept override {
        if (in->pos != in->end) {
            data = in->pos;
            size = std::size_t(in->end - in->pos);
            // The whole part counts as consumed once handed over, so the next call moves on to the
            // further parts.
            in->pos = in->end;
            return true;
        }
        // With `last` set, or no source to ask, the decoder is told that the bytes have ended.
        return !in->last && in->more && in->more->next(data, size);
    }
};

std::size_t coefficientsOf(const CodecSetup& setup) {
    // Zero means "not set" here but "no bound" to JpegDecoder, so it must be replaced before it
    // gets there.
    return setup.coefficientLimit == 0 ? kJpegCoefficientLimit : setup.coefficientLimit;
}

class JpegCodec final : public Codec {
  public:
    explicit JpegCodec(const CodecSetup& setup)
        : decoder(coefficientsOf(setup)),
          rowBytes(std::size_t(setup.width) *
                   JpegDecoder::samples(static_cast<JpegColour>(setup.jpegColour))),
          row(rowBytes) {
        block.width = setup.width;
        block.colour = static_cast<JpegColour>(setup.jpegColour);
        if (!setup.jpegTables.empty())
            decoder.setTables(setup.jpegTables.data(), setup.jpegTables.size());
    }

    void begin() override { startBlock(0); }
    // Only resets the state: the header has to wait for the first decode(), which brings the
    // input. The tables given in the constructor stay for every block.
    void startBlock(std::size_t rows) override {
        decoder.end();
        block.rows = std::uint32_t(rows);
        started = false;
        status = DecodeStatus::Ok;
        blockFault = tiff::Failure::None;
        rowAt = rowEnd = 0;
    }

    tiff::Failure fault() const override { return blockFault; }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        pieces.in = &in;
        if (!started) {
            // Set before the header is read, so that a failed header is not tried again; the
            // Failed status then keeps the loop below from running.
            started = true;
            fail(decoder.begin(block, pieces));
        }
        while (out < outEnd && status == DecodeStatus::Ok) {
            if (rowAt == rowEnd) {
                // A row that fits goes straight to the output, any other through `row`. With
                // 300-byte rows and 700 bytes of room, two rows are decoded in place, the third
                // into `row`, and 100 of its bytes are copied; the next call starts with the other
                // 200.
                const bool whole = std::size_t(outEnd - out) >= rowBytes;
                if (fail(decoder.readRow(whole ? out : row.data()))) break;
                if (whole) {
                    out += rowBytes;
                    continue;
                }
                rowAt = 0;
                rowEnd = rowBytes;
            }
            const std::size_t n = std::min(rowEnd - rowAt, std::size_t(outEnd - out));
            std::memcpy(out, row.data() + rowAt, n);
            out += n;
            rowAt += n;
        }
        // A full output is Ok. NeedInput is never returned, since the decoder pulls further parts
        // itself through `pieces`.
        return out == outEnd ? DecodeStatus::Ok : status;
    }

  private:
    // Whether `got` ends the block, and its fault.
    bool fail(JpegStatus got) {
        if (got == JpegStatus::Ok) return false;
        blockFault = faultOf(got);
        status = DecodeStatus::Failed;
        return true;
    }

    JpegDecoder decoder;
    JpegBlock block;
    // Must stay declared before `row`, whose size is initialised from it.
    std::size_t rowBytes;
    std::vector<unsigned char> row;  // a row handed out in parts
    std::size_t rowAt = 0, rowEnd = 0;
    Pieces pieces;
    bool started = false;
    DecodeStatus status = DecodeStatus::Ok;
    tiff::Failure blockFault = tiff::Failure::None;
};

}  // namespace

std::unique_ptr<Codec> makeJpegCodec(const CodecSetup& setup) {
    return std::make_unique<JpegCodec>(setup);
}

tiff::Failure probeJpegBlock(const CodecSetup& setup, std::size_t rows, PieceSource& bytes,
                             std::size_t* coefficients) {
    const auto colour = static_cast<JpegColour>(setup.jpegColour);
    JpegDecoder decoder(coefficientsOf(setup));
    if (!setup.jpegTables.empty())
        decoder.setTables(setup.jpegTables.data(), setup.jpegTables.size());
    CodecInput none;
    // If this were true, Pieces::next would never turn to `bytes`.
    none.last = false;
    none.more = &bytes;
    Pieces pieces;
    pieces.in = &none;
    const tiff::Failure fault =
        faultOf(decoder.check({setup.width, std::uint32_t(rows), colour}, pieces));
    // Written whatever the fault, so a caller can also see the size for a refused stream; null
    // when it is not wanted.
    if (coefficients) *coefficients = decoder.coefficientBytes();
    return fault;
}

}  // namespace tiff_codecs
