// LZMA (Compression 34925): each block an .xz stream, as libtiff writes it, decoded as the
// caller asks for bytes.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_LZMA

#include <lzma.h>

#include <cstdint>

namespace tiff_codecs {
namespace {

class LzmaCodec final : public Codec {
  public:
    LzmaCodec() = default;
    ~LzmaCodec() override { lzma_end(&stream); }
    LzmaCodec(const LzmaCodec&) = delete;
    LzmaCodec& operator=(const LzmaCodec&) = delete;

    void begin() override {
        // The dictionary is the stream's own choice; only the part a block fills is touched.
        status = lzma_stream_decoder(&stream, UINT64_MAX, 0) == LZMA_OK ? DecodeStatus::Ok
                                                                        : DecodeStatus::Corrupt;
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
        for (;;) {
            stream.next_in = in.pos;
            stream.avail_in = std::size_t(in.end - in.pos);
            stream.next_out = out;
            stream.avail_out = std::size_t(outEnd - out);
            const lzma_ret r = lzma_code(&stream, in.last ? LZMA_FINISH : LZMA_RUN);
            const bool progress = stream.next_in != in.pos || stream.next_out != out;
            in.pos = stream.next_in;
            out = stream.next_out;
            if (out == outEnd) return DecodeStatus::Ok;
            if (r == LZMA_STREAM_END) return status = DecodeStatus::Short;
            if (r != LZMA_OK && r != LZMA_BUF_ERROR) return status = DecodeStatus::Corrupt;
            if (in.pos != in.end) {
                if (!progress) return status = DecodeStatus::Corrupt;
                continue;
            }
            if (!in.last) return DecodeStatus::NeedInput;
            if (!progress || r == LZMA_BUF_ERROR) return status = DecodeStatus::Short;
        }
    }

  private:
    lzma_stream stream = LZMA_STREAM_INIT;
    DecodeStatus status = DecodeStatus::Ok;
};

}  // namespace

std::unique_ptr<Codec> makeLzmaCodec() {
    return std::make_unique<LzmaCodec>();
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeLzmaCodec() {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
