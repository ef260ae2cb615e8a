// ZSTD (Compression 50000): each block one or more Zstandard frames, decoded as the caller asks
// for bytes.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_ZSTD

#include <zstd.h>

namespace tiff_codecs {
namespace {

class ZstdCodec final : public Codec {
  public:
    ZstdCodec() : stream(ZSTD_createDStream()) {}
    ~ZstdCodec() override { ZSTD_freeDStream(stream); }
    ZstdCodec(const ZstdCodec&) = delete;
    ZstdCodec& operator=(const ZstdCodec&) = delete;

    void begin() override {
        status = stream && !ZSTD_isError(ZSTD_DCtx_reset(stream, ZSTD_reset_session_only))
                     ? DecodeStatus::Ok
                     : DecodeStatus::Corrupt;  // out of memory: nothing can be decoded
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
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
    ZSTD_DStream* stream;
    DecodeStatus status = DecodeStatus::Ok;
};

}  // namespace

std::unique_ptr<Codec> makeZstdCodec() {
    return std::make_unique<ZstdCodec>();
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeZstdCodec() {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
