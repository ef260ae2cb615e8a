// WebP (Compression 50001): each block one WebP picture, lossy or lossless, of the block's width
// and rows, 8-bit RGB. libwebp decodes a picture whole, so the block's bytes are gathered. A
// small block's RGB rows are decoded at once and held; a larger one's a band at a time, of the
// rows the caller asks for, libwebp cropping the picture to them (which decodes it again from
// its top for each band, but holds no more than the band).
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
        done = banded = false;
        nextRow = 0;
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
            banded = large();
            if (banded) {
                if (cut || webpHeldBytes(width, rows, lossless, size) > heldLimit) {
                    blockFault = tiff::Failure::CompressionKind;
                    return status = DecodeStatus::Failed;
                }
                if (gathered.empty()) {  // the caller's bytes are not kept between calls
                    gathered.assign(data, data + size);
                    data = gathered.data();
                }
            } else {
                // Straight into the caller's rows where it asks for all of them.
                const std::size_t bytes = rowBytes() * rows;
                const bool direct = std::size_t(outEnd - out) >= bytes;
                if (decodeWhole(direct ? out : nullptr) && direct) {
                    out += bytes;
                    return out == outEnd ? DecodeStatus::Ok : status;
                }
            }
        }
        while (out < outEnd) {
            if (decodedAt == decodedEnd) {
                if (!banded || status != DecodeStatus::Ok) return status;
                if (!decodeBand(std::size_t(outEnd - out))) return status;
            }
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
        if (!WebPDecodeRGBInto(data, size, into, bytes, int(rowBytes()))) return false;
        if (into == decoded.data()) decodedEnd = bytes;
        status = DecodeStatus::Failed;
        return true;
    }

    // The next rows, as many as `wanted` bytes cover, cropped out of the picture with their
    // margins into `decoded`; false where the picture is damaged.
    bool decodeBand(std::size_t wanted) {
        if (nextRow == rows) {
            status = DecodeStatus::Failed;
            return false;
        }
        const std::size_t first = nextRow;
        const std::size_t last =
            std::min(rows, first + (wanted + rowBytes() - 1) / rowBytes());  // past the band
        // A lossy picture's chroma is upsampled from the rows around, which libwebp takes for
        // the picture's edge at a crop's first and last rows; crops start on even rows.
        const std::size_t top =
            first > kWebpBandMargin ? (first - kWebpBandMargin) & ~std::size_t(1) : 0;
        const std::size_t bottom = std::min(rows, last + kWebpBandMargin);
        decoded.resize((bottom - top) * rowBytes());
        WebPDecoderConfig config;
        if (!WebPInitDecoderConfig(&config)) return corrupt();
        config.options.use_cropping = 1;
        config.options.crop_left = 0;
        config.options.crop_top = int(top);
        config.options.crop_width = int(width);
        config.options.crop_height = int(bottom - top);
        config.output.colorspace = MODE_RGB;
        config.output.is_external_memory = 1;
        config.output.u.RGBA.rgba = decoded.data();
        config.output.u.RGBA.stride = int(rowBytes());
        config.output.u.RGBA.size = decoded.size();
        if (WebPDecode(data, size, &config) != VP8_STATUS_OK) return corrupt();
        decodedAt = (first - top) * rowBytes();
        decodedEnd = (last - top) * rowBytes();
        nextRow = last;
        return true;
    }

    bool corrupt() {
        status = DecodeStatus::Failed;
        return false;
    }

    std::uint32_t width;
    std::size_t heldLimit;
    std::size_t rows = 0;
    std::vector<unsigned char> gathered;  // the block's compressed bytes
    const unsigned char* data = nullptr;  // ... where they are
    std::size_t size = 0;
    std::vector<unsigned char> decoded;  // its RGB rows, or a band of them
    std::size_t decodedAt = 0, decodedEnd = 0;
    std::size_t nextRow = 0;  // the first row of the next band
    DecodeStatus status = DecodeStatus::Ok;
    tiff::Failure blockFault = tiff::Failure::None;
    bool done = false, banded = false, lossless = false;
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
    const std::uint64_t own = lossless ? 4 * width * rows + 96 * width : 128 * width;
    return std::size_t(own + (64 << 10) + compressed);
}

}  // namespace tiff_codecs
