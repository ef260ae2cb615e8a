#include "tiff/plane_reader.h"

#include <algorithm>
#include <cstring>

namespace tiff {

namespace {
constexpr std::size_t kPieceBytes = 64 * 1024;  // compressed bytes of a plane read at a time

// Deflate knows its rows' bytes, so that it can inflate a block at once.
std::unique_ptr<tiff_codecs::Codec> makePlaneCodec(int compression, std::size_t rowBytes) {
    if (compression != tiff_codecs::kCompressionDeflate &&
        compression != tiff_codecs::kCompressionAdobeDeflate)
        return tiff_codecs::makeBlockCodec(compression);
    tiff_codecs::CodecSetup setup;
    setup.compression = compression;
    setup.rowBytes = rowBytes;
    return tiff_codecs::makeCodec(setup);
}
}  // namespace

// A block's bytes read a piece at a time into a buffer of its own: the planes take turns, so
// they cannot share the byte source's window. A codec that decodes a block whole takes the
// pieces after the first itself.
class PlaneReader::Input final : public tiff_codecs::PieceSource {
  public:
    void start(ByteSource& from, std::uint64_t offset, std::uint64_t bytes) {
        source = &from;
        at = offset;
        end = offset + bytes;
        in = {nullptr, nullptr, bytes == 0, this};
    }
    bool decode(tiff_codecs::Codec& codec, unsigned char* out, std::size_t n) {
        unsigned char* const outEnd = out + n;
        for (;;) {
            const tiff_codecs::DecodeStatus status = codec.decode(in, out, outEnd);
            if (status == tiff_codecs::DecodeStatus::Ok) return true;
            if (status != tiff_codecs::DecodeStatus::NeedInput) return false;
            std::size_t got = 0;
            const bool cut = !read(got);
            in = {buffer.data(), buffer.data() + got, cut || at == end, this};
        }
    }
    bool next(const unsigned char*& data, std::size_t& size) noexcept override {
        if (at == end) return false;
        try {
            if (!read(size)) return false;
        } catch (...) {
            return false;  // no room for the piece: the codec decides on what it has
        }
        data = buffer.data();
        return size > 0;
    }

  private:
    // The next piece into the buffer; false where the file ends before it.
    bool read(std::size_t& got) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(kPieceBytes, end - at));
        if (buffer.size() < want) buffer.resize(kPieceBytes);
        got = want > 0 ? source->readAt(at, buffer.data(), want) : 0;
        at += got;
        return got == want;
    }

    ByteSource* source = nullptr;
    std::uint64_t at = 0, end = 0;
    tiff_codecs::CodecInput in;
    std::vector<unsigned char> buffer;
};

struct PlaneReader::Plane {
    std::unique_ptr<tiff_codecs::Codec> codec;
    Input input;
    std::vector<unsigned char> rows;  // one slice of this plane
};

PlaneReader::PlaneReader(ByteSource& bytes, int compression, const RowFormat& planeFormat,
                         int count, std::size_t rowsPerSlice)
    : source(bytes), format(planeFormat), sliceRows(rowsPerSlice) {
    for (int p = 0; p < count; ++p) {
        planes.push_back(std::make_unique<Plane>());
        planes.back()->codec = makePlaneCodec(compression, planeFormat.rowBytes);
        if (!planes.back()->codec) ready_ = false;
    }
}

PlaneReader::~PlaneReader() = default;

void PlaneReader::useSetup(const tiff_codecs::CodecSetup& setup) {
    tiff_codecs::CodecSetup planeSetup = setup;
    planeSetup.rowBytes = format.rowBytes;
    ready_ = true;
    for (auto& plane : planes) {
        plane->codec = tiff_codecs::makeCodec(planeSetup);
        if (!plane->codec) ready_ = false;
    }
    rowsToEveryBlock = setup.compression == tiff_codecs::kCompressionZstd ||
                       setup.compression == tiff_codecs::kCompressionLzma;
}

void PlaneReader::begin(const std::vector<Block>& blocks, std::size_t rows) {
    for (std::size_t p = 0; p < planes.size(); ++p) {
        Plane& plane = *planes[p];
        // Blocks of one slice are asked for whole, which a codec that decodes them at once
        // (libdeflate) does straight into the slice; larger ones, which it would hold, a slice
        // at a time.
        if (rows <= sliceRows || rowsToEveryBlock)
            plane.codec->startBlock(rows);
        else
            plane.codec->begin();
        plane.input.start(source, blocks[p].offset, blocks[p].bytes);
        if (plane.rows.size() < sliceRows * format.rowRoom())
            plane.rows.resize(sliceRows * format.rowRoom());
    }
    rowsLeft = rows;
    blockFault = Refusal::None;
}

bool PlaneReader::next(SampleRows& rows, std::size_t& count) {
    count = 0;
    if (rowsLeft == 0) return true;
    const std::size_t n = std::min(sliceRows, rowsLeft);
    rows.planes = int(planes.size());
    rows.stride = format.sampleRowBytes;
    for (std::size_t p = 0; p < planes.size(); ++p) {
        Plane& plane = *planes[p];
        if (!plane.input.decode(*plane.codec, plane.rows.data(), n * format.rowBytes)) {
            blockFault = plane.codec->fault();
            return false;
        }
        finishRows(plane.rows.data(), n, format);  // the predictor runs in each plane
        rows.plane[p] = plane.rows.data();
    }
    rowsLeft -= n;
    count = n;
    return true;
}

}  // namespace tiff
