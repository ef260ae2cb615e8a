// Deflate (Compression 8 and the older 32946): a zlib stream, header and checksum included,
// inflated as the caller asks for bytes.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_ZLIB

#include <climits>
#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

namespace tiff_codecs {
namespace {

class DeflateCodec final : public Codec {
  public:
    DeflateCodec() { std::memset(&stream, 0, sizeof stream); }
    ~DeflateCodec() override {
        if (started) inflateEnd(&stream);
    }
    DeflateCodec(const DeflateCodec&) = delete;
    DeflateCodec& operator=(const DeflateCodec&) = delete;

    void begin() override {
        status = DecodeStatus::Ok;
        stream.next_in = nullptr;
        stream.avail_in = 0;
        const int r = started ? inflateReset(&stream) : inflateInit(&stream);
        started = started || r == Z_OK;
        if (r != Z_OK) status = DecodeStatus::Corrupt;  // out of memory: nothing can be decoded
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
        while (out < outEnd) {
            const std::size_t n = std::size_t(outEnd - out);
            const uInt chunk = n > UINT_MAX ? UINT_MAX : uInt(n);
            stream.next_out = out;
            stream.avail_out = chunk;
            while (stream.avail_out > 0) {
                const std::size_t left = std::size_t(in.end - in.pos);
                stream.next_in = in.pos;
                stream.avail_in = left > UINT_MAX ? UINT_MAX : uInt(left);
                const int r = inflate(&stream, Z_NO_FLUSH);
                in.pos = stream.next_in;
                out = stream.next_out;
                if (r == Z_OK) continue;
                if (r == Z_STREAM_END) {
                    status = DecodeStatus::Short;  // nothing follows the stream's end
                    if (out == outEnd) return DecodeStatus::Ok;
                    return status;
                }
                if (r == Z_BUF_ERROR && in.pos == in.end) {
                    // The data end early, unless more of them follow.
                    return in.last ? DecodeStatus::Short : DecodeStatus::NeedInput;
                }
                return status = DecodeStatus::Corrupt;
            }
        }
        return DecodeStatus::Ok;
    }

  private:
    z_stream stream;
    bool started = false;
    DecodeStatus status = DecodeStatus::Ok;  // Short after the stream's end, Corrupt after damage
};

}  // namespace

std::unique_ptr<Codec> makeDeflateCodec() {
    return std::make_unique<DeflateCodec>();
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeDeflateCodec() {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
