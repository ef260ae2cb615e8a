// ZSTD (Compression 50000): each block one or more Zstandard frames, decoded as the caller asks
// for bytes.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_ZSTD

#include <zstd.h>

namespace tiff_codecs {
namespace {

class ZstdCodec final : public Codec {
  public:
    explicit ZstdCodec(std::size_t rowBytes) : rowBytes(rowBytes), stream(ZSTD_createDStream()) {}
    ~ZstdCodec() override { ZSTD_freeDStream(stream); }
    ZstdCodec(const ZstdCodec&) = delete;
    ZstdCodec& operator=(const ZstdCodec&) = delete;

    // Decoded at once, straight into the caller's rows, where they are all asked for with all
    // of the block's bytes at hand: the frame then needs no window of its own.
    bool decodesWholeBlocks() const override { return rowBytes > 0; }

    void startBlock(std::size_t rows) override {
        begin();
        blockBytes = rows * rowBytes;
    }

    void begin() override {
        blockBytes = 0;
        status = stream && !ZSTD_isError(ZSTD_DCtx_reset(stream, ZSTD_reset_session_only))
                     ? DecodeStatus::Ok
                     : DecodeStatus::Corrupt;  // out of memory: nothing can be decoded
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
        if (blockBytes > 0 && in.last && std::size_t(outEnd - out) >= blockBytes) {
            // Where the frames are damaged, or give more than asked, they are decoded again
            // as they come, for the bytes before the damage.
            const std::size_t n = ZSTD_decompressDCtx(stream, out, std::size_t(outEnd - out),
                                                      in.pos, std::size_t(in.end - in.pos));
            if (!ZSTD_isError(n)) {
                out += n;
                in.pos = in.end;
                if (out == outEnd) return DecodeStatus::Ok;
                return status = DecodeStatus::Short;
            }
            begin();
        }
        blockBytes = 0;
        for (;;) {
            ZSTD_outBuffer o{out, std::size_t(outEnd - out), 0};
            ZSTD_inBuffer i{in.pos, std::size_t(in.end - in.pos), 0};
            const std::size_t r = ZSTD_decompressStream(stream, &o, &i);
            in.pos += i.pos;
            out += o.pos;
            if (ZSTD_isError(r)) return status = DecodeStatus::Corrupt;
            if (out == outEnd) return DecodeStatus::Ok;
            if (in.pos != in.end) continue;
            if (!in.last) return DecodeStatus::NeedInput;
            // The input is all used: the decoder may still hold output, else the block is short
            // (0: its frames ended; otherwise they are cut).
            if (r == 0 || (i.pos == 0 && o.pos == 0)) return status = DecodeStatus::Short;
        }
    }

  private:
    std::size_t rowBytes;
    ZSTD_DStream* stream;
    DecodeStatus status = DecodeStatus::Ok;
    std::size_t blockBytes = 0;  // a block to decode at once, until tried
};

}  // namespace

std::unique_ptr<Codec> makeZstdCodec(const CodecSetup& setup) {
    return std::make_unique<ZstdCodec>(setup.rowBytes);
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeZstdCodec(const CodecSetup&) {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
