// JPEG blocks as a codec of the decode pipeline: the decoder takes the block's bytes at its own
// pace, from what the pipeline hands it and then from the input's further pieces.
#include <algorithm>
#include <cstring>
#include <vector>

#include "tiff/codecs/codec.h"
#include "tiff/codecs/jpeg.h"

namespace tiff_codecs {

namespace {

// Progressive streams need their whole block's coefficients; more than this is refused, to
// keep within the program's memory bound.
constexpr std::size_t kMemoryLimit = 2 << 20;

class JpegCodec final : public Codec {
  public:
    explicit JpegCodec(const CodecSetup& setup)
        : decoder(kMemoryLimit),
          rowBytes(std::size_t(setup.width) *
                   JpegDecoder::samples(static_cast<JpegColour>(setup.jpegColour))),
          row(rowBytes) {
        block.width = setup.width;
        block.colour = static_cast<JpegColour>(setup.jpegColour);
        if (!setup.jpegTables.empty())
            decoder.setTables(setup.jpegTables.data(), setup.jpegTables.size());
    }

    void begin() override { startBlock(0); }
    void startBlock(std::size_t rows) override {
        decoder.end();
        block.rows = std::uint32_t(rows);
        started = false;
        status = DecodeStatus::Ok;
        rowAt = rowEnd = 0;
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        pieces.in = &in;
        if (!started) {
            started = true;
            if (decoder.begin(block, pieces) != JpegStatus::Ok) status = DecodeStatus::Corrupt;
        }
        while (out < outEnd && status == DecodeStatus::Ok) {
            if (rowAt == rowEnd) {
                const bool whole = std::size_t(outEnd - out) >= rowBytes;
                const JpegStatus got = decoder.readRow(whole ? out : row.data());
                if (got != JpegStatus::Ok) {
                    status = got == JpegStatus::Short ? DecodeStatus::Short : DecodeStatus::Corrupt;
                    break;
                }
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
        return out == outEnd ? DecodeStatus::Ok : status;
    }

  private:
    // What is at hand first, then the input's further pieces.
    struct Pieces final : JpegInput {
        CodecInput* in = nullptr;
        bool next(const unsigned char*& data, std::size_t& size) noexcept override {
            if (in->pos != in->end) {
                data = in->pos;
                size = std::size_t(in->end - in->pos);
                in->pos = in->end;
                return true;
            }
            return !in->last && in->more && in->more->next(data, size);
        }
    };

    JpegDecoder decoder;
    JpegBlock block;
    std::size_t rowBytes;
    std::vector<unsigned char> row;  // a row handed out in parts
    std::size_t rowAt = 0, rowEnd = 0;
    Pieces pieces;
    bool started = false;
    DecodeStatus status = DecodeStatus::Ok;
};

}  // namespace

std::unique_ptr<Codec> makeJpegCodec(const CodecSetup& setup) {
    return std::make_unique<JpegCodec>(setup);
}

}  // namespace tiff_codecs
