// WebP (Compression 50001): each block one WebP picture, lossy or lossless, of the block's width
// and rows, 8-bit RGB. libwebp decodes a picture whole, so the block's bytes are gathered and
// its RGB rows held, then handed out as the caller asks.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_WEBP

#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tiff_codecs {
namespace {

class WebpCodec final : public Codec {
  public:
    explicit WebpCodec(std::uint32_t width) : width(width) {}

    void begin() override { startBlock(0); }
    void startBlock(std::size_t blockRows) override {
        rows = blockRows;
        gathered.clear();
        decodedAt = decodedEnd = 0;
        status = DecodeStatus::Ok;
        done = false;
    }

    bool decodesWholeBlocks() const override { return true; }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (!done) {
            // The block's bytes as they are where they are all at hand, else gathered.
            const unsigned char* data = in.pos;
            std::size_t size = std::size_t(in.end - in.pos);
            if (!in.last || !gathered.empty()) {
                gathered.insert(gathered.end(), in.pos, in.end);
                if (!in.last && gathered.size() <= 2 * kWebpBlockBytes) {
                    in.pos = in.end;
                    return DecodeStatus::NeedInput;
                }
                data = gathered.data();
                size = gathered.size();
            }
            in.pos = in.end;
            done = true;
            // Straight into the caller's rows where it asks for all of them.
            const std::size_t bytes = std::size_t(width) * 3 * rows;
            const bool direct = std::size_t(outEnd - out) >= bytes;
            if (decodeBlock(data, size, direct ? out : nullptr) && direct) {
                out += bytes;
                return out == outEnd ? DecodeStatus::Ok : status;
            }
        }
        const std::size_t n = std::min(decodedEnd - decodedAt, std::size_t(outEnd - out));
        if (n > 0) std::memcpy(out, decoded.data() + decodedAt, n);
        out += n;
        decodedAt += n;
        return out == outEnd ? DecodeStatus::Ok : status;
    }

  private:
    // The picture must be the block's own; a damaged one gives the rows that libwebp made of it
    // (none, as it stops at the damage).
    bool decodeBlock(const unsigned char* data, std::size_t size, unsigned char* into) {
        status = DecodeStatus::Corrupt;
        const std::size_t bytes = std::size_t(width) * 3 * rows;
        int w = 0, h = 0;
        if (rows == 0 || !canDecodeWebpBlock(width, rows) || !WebPGetInfo(data, size, &w, &h) ||
            std::uint32_t(w) != width || std::size_t(h) != rows)
            return false;
        if (!into) {
            decoded.resize(bytes);
            into = decoded.data();
        }
        if (!WebPDecodeRGBInto(data, size, into, bytes, int(width) * 3)) return false;
        if (into == decoded.data()) decodedEnd = bytes;
        status = DecodeStatus::Short;
        return true;
    }

    std::uint32_t width;
    std::size_t rows = 0;
    std::vector<unsigned char> gathered;  // the block's compressed bytes
    std::vector<unsigned char> decoded;   // its RGB rows
    std::size_t decodedAt = 0, decodedEnd = 0;
    DecodeStatus status = DecodeStatus::Ok;
    bool done = false;
};

}  // namespace

std::unique_ptr<Codec> makeWebpCodec(const CodecSetup& setup) {
    return std::make_unique<WebpCodec>(setup.width);
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeWebpCodec(const CodecSetup&) {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
