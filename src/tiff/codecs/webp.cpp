// WebP (Compression 50001): each block one WebP picture, lossy or lossless, of the block's width
// and rows, 8-bit RGB. libwebp decodes a picture whole, so the block's bytes are gathered and
// decoded once, straight into the caller's rows where it asks for all of them, else into the
// block's RGB rows, held as they are handed on.
#include "platform/checked_size.h"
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
    WebpCodec(std::uint32_t width, std::size_t heldLimit) : width(width), heldLimit(heldLimit) {}

    void begin() override { startBlock(0); }
    void startBlock(std::size_t blockRows) override {
        rows = blockRows;
        gathered.clear();
        decodedAt = decodedEnd = 0;
        status = DecodeStatus::Ok;
        blockFault = tiff::Failure::None;
        done = false;
    }

    bool decodesWholeBlocks() const override { return true; }
    tiff::Failure fault() const override { return blockFault; }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (!done) {
            // The block's bytes as they are where they are all at hand, else gathered.
            data = in.pos;
            size = std::size_t(in.end - in.pos);
            if (!in.last || !gathered.empty()) {
                gathered.insert(gathered.end(), in.pos, in.end);
                if (!in.last && gathered.size() <= gatherLimit()) {
                    in.pos = in.end;
                    return DecodeStatus::NeedInput;
                }
                data = gathered.data();
                size = gathered.size();
            }
            const bool cut = !in.last;  // gathered up to the limit
            in.pos = in.end;
            done = true;
            if (!isBlocksPicture()) return status = DecodeStatus::Failed;
            if (large() && (cut || webpHeldBytes(width, rows, lossless, size) > heldLimit)) {
                blockFault = tiff::Failure::CompressionKind;
                return status = DecodeStatus::Failed;
            }
            // Straight into the caller's rows where it asks for all of them.
            const std::size_t bytes = rowBytes() * rows;
            const bool direct = std::size_t(outEnd - out) >= bytes;
            if (decodeWhole(direct ? out : nullptr) && direct) {
                out += bytes;
                return out == outEnd ? DecodeStatus::Ok : status;
            }
        }
        while (out < outEnd) {
            if (decodedAt == decodedEnd) return status;
            const std::size_t n = std::min(decodedEnd - decodedAt, std::size_t(outEnd - out));
            std::memcpy(out, decoded.data() + decodedAt, n);
            out += n;
            decodedAt += n;
        }
        return DecodeStatus::Ok;
    }

  private:
    std::size_t rowBytes() const { return std::size_t(width) * 3; }
    bool large() const { return rowBytes() * rows > kWebpBlockBytes; }
    // A small block's bytes are gathered up to twice its largest RGB, a larger one's up to its
    // limit: past it, a small one is decoded from what there is, a larger one refused.
    std::size_t gatherLimit() const { return large() ? heldLimit : 2 * kWebpBlockBytes; }

    // The picture must be the block's own.
    bool isBlocksPicture() {
        WebPBitstreamFeatures features;
        if (rows == 0 || !canDecodeWebpBlock(width, rows) ||
            WebPGetFeatures(data, size, &features) != VP8_STATUS_OK ||
            std::uint32_t(features.width) != width || std::size_t(features.height) != rows)
            return false;
        lossless = features.format == 2;
        return true;
    }

    // A damaged picture gives the rows that libwebp made of it (none, as it stops at the
    // damage).
    bool decodeWhole(unsigned char* into) {
        status = DecodeStatus::Failed;
        const std::size_t bytes = rowBytes() * rows;
        if (!into) {
            decoded.resize(bytes);
            into = decoded.data();
        }
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) return false;
        config.output.colorspace = MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = into;
        config.output.u.RGBA.stride = int(rowBytes());
        config.output.u.RGBA.size = bytes;
        const VP8StatusCode decodedAs = WebPDecode(data, size, &config);
        // libwebp's own allocations failing is memory, not damage.
        if (decodedAs == VP8_STATUS_OUT_OF_MEMORY) blockFault = tiff::Failure::OutOfMemory;
        if (decodedAs != VP8_STATUS_OK) return false;
        if (into == decoded.data()) decodedEnd = bytes;
        status = DecodeStatus::Failed;
        return true;
    }

    std::uint32_t width;
    std::size_t heldLimit;
    std::size_t rows = 0;
    std::vector<unsigned char> gathered;  // the block's compressed bytes
    const unsigned char* data = nullptr;  // ... where they are
    std::size_t size = 0;
    std::vector<unsigned char> decoded;  // its RGB rows
    std::size_t decodedAt = 0, decodedEnd = 0;
    DecodeStatus status = DecodeStatus::Ok;
    tiff::Failure blockFault = tiff::Failure::None;
    bool done = false, lossless = false;
};

}  // namespace

std::unique_ptr<Codec> makeWebpCodec(const CodecSetup& setup) {
    return std::make_unique<WebpCodec>(setup.width, setup.webpHeldLimit);
}

bool isLosslessWebp(const unsigned char* data, std::size_t size) {
    WebPBitstreamFeatures features;
    return WebPGetFeatures(data, size, &features) == VP8_STATUS_OK && features.format == 2;
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeWebpCodec(const CodecSetup&) {
    return nullptr;
}
bool isLosslessWebp(const unsigned char*, std::size_t) {
    return false;
}
}  // namespace tiff_codecs

#endif

namespace tiff_codecs {

std::size_t webpHeldBytes(std::uint64_t width, std::uint64_t rows, bool lossless,
                          std::size_t compressed) {
    // As measured with libwebp 1.2: a lossy picture about 120 bytes a column (its macroblocks'
    // rows, filtered and upsampled), a lossless one its pixels and some 70 a column.
    const platform::CheckedSize own = lossless
                                          ? platform::CheckedSize(4) * width * rows + 96 * width
                                          : platform::CheckedSize(128) * width;
    return (own + platform::CheckedSize(3) * width * rows + (64 << 10) + compressed).bytes();
}

}  // namespace tiff_codecs
