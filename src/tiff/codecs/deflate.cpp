// Deflate strips (Compression 8 and the older 32946): a zlib stream, header and checksum
// included, inflated as the caller asks for bytes.
#include "tiff/codecs/decoder_parts.h"

#ifdef TIFF2DPX_HAVE_ZLIB

#include <climits>
#include <cstring>

#define ZLIB_CONST
#include <zlib.h>

namespace tiff_codecs {
namespace {

class DeflateDecoder final : public StripDecoder {
  public:
    DeflateDecoder() { std::memset(&stream, 0, sizeof stream); }
    ~DeflateDecoder() override {
        if (started) inflateEnd(&stream);
    }
    DeflateDecoder(const DeflateDecoder&) = delete;
    DeflateDecoder& operator=(const DeflateDecoder&) = delete;

    void begin(std::FILE* input, std::uint64_t compressedBytes) override {
        in.begin(input, compressedBytes);
        inputDone = false;
        status = DecodeStatus::Ok;
        stream.next_in = nullptr;
        stream.avail_in = 0;
        const int r = started ? inflateReset(&stream) : inflateInit(&stream);
        started = started || r == Z_OK;
        if (r != Z_OK) status = DecodeStatus::Corrupt;  // out of memory: nothing can be decoded
    }

    void beginInMemory(const unsigned char* data, std::size_t compressedBytes) override {
        begin(nullptr, 0);
        stream.next_in = data;
        stream.avail_in = compressedBytes > UINT_MAX ? UINT_MAX : uInt(compressedBytes);
        inputDone = true;
    }

    DecodeStatus fill(unsigned char* out, std::size_t n) override {
        if (n == 0) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
        while (n > 0) {
            const uInt chunk = n > UINT_MAX ? UINT_MAX : uInt(n);
            stream.next_out = out;
            stream.avail_out = chunk;
            while (stream.avail_out > 0) {
                if (stream.avail_in == 0 && !inputDone) {
                    in.pos = in.end;
                    inputDone = !in.refill();
                    stream.next_in = in.pos;
                    stream.avail_in = uInt(in.end - in.pos);
                }
                const int r = inflate(&stream, Z_NO_FLUSH);
                if (r == Z_OK) continue;
                if (r == Z_STREAM_END) {
                    status = DecodeStatus::Short;  // nothing follows the stream's end
                    if (stream.avail_out == 0 && n == chunk) return DecodeStatus::Ok;
                    return status;
                }
                if (r == Z_BUF_ERROR && stream.avail_in == 0) {
                    if (inputDone) return DecodeStatus::Short;  // the data end early
                    continue;
                }
                return status = DecodeStatus::Corrupt;
            }
            out += chunk;
            n -= chunk;
        }
        return DecodeStatus::Ok;
    }

  private:
    CompressedInput in;
    z_stream stream;
    bool started = false;
    bool inputDone = false;
    DecodeStatus status = DecodeStatus::Ok;  // Short after the stream's end, Corrupt after damage
};

}  // namespace

std::unique_ptr<StripDecoder> makeDeflateDecoder() {
    return std::make_unique<DeflateDecoder>();
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<StripDecoder> makeDeflateDecoder() {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
