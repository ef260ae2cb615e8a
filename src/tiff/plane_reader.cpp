#include "tiff/plane_reader.h"

#include <algorithm>
#include <cstring>

namespace tiff {

namespace {
constexpr std::size_t kPieceBytes = 64 * 1024;  // compressed bytes of a plane read at a time
}  // namespace

// A block's bytes read a piece at a time into a buffer of its own: the planes take turns, so
// they cannot share the byte source's window.
class PlaneReader::Input {
  public:
    void start(std::uint64_t offset, std::uint64_t bytes) {
        next = offset;
        end = offset + bytes;
        in = {nullptr, nullptr, bytes == 0};
    }
    bool decode(ByteSource& source, tiff_codecs::Codec& codec, unsigned char* out, std::size_t n) {
        unsigned char* const outEnd = out + n;
        for (;;) {
            const tiff_codecs::DecodeStatus status = codec.decode(in, out, outEnd);
            if (status == tiff_codecs::DecodeStatus::Ok) return true;
            if (status != tiff_codecs::DecodeStatus::NeedInput) return false;
            const std::size_t want = std::size_t(std::min<std::uint64_t>(kPieceBytes, end - next));
            if (buffer.size() < want) buffer.resize(kPieceBytes);
            const std::size_t got = want > 0 ? source.readAt(next, buffer.data(), want) : 0;
            next += got;
            in = {buffer.data(), buffer.data() + got, got < want || next == end};
        }
    }

  private:
    std::uint64_t next = 0, end = 0;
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
        planes.back()->codec = tiff_codecs::makeBlockCodec(compression);
        if (!planes.back()->codec) ready_ = false;
    }
}

PlaneReader::~PlaneReader() = default;

void PlaneReader::begin(const std::vector<Block>& blocks, std::size_t rows) {
    for (std::size_t p = 0; p < planes.size(); ++p) {
        Plane& plane = *planes[p];
        plane.codec->begin();
        plane.input.start(blocks[p].offset, blocks[p].bytes);
        if (plane.rows.size() < sliceRows * format.rowRoom())
            plane.rows.resize(sliceRows * format.rowRoom());
    }
    rowsLeft = rows;
}

bool PlaneReader::next(SampleRows& rows, std::size_t& count) {
    count = 0;
    if (rowsLeft == 0) return true;
    const std::size_t n = std::min(sliceRows, rowsLeft);
    rows.planes = int(planes.size());
    rows.stride = format.sampleRowBytes;
    for (std::size_t p = 0; p < planes.size(); ++p) {
        Plane& plane = *planes[p];
        if (!plane.input.decode(source, *plane.codec, plane.rows.data(), n * format.rowBytes))
            return false;
        finishRows(plane.rows.data(), n, format);  // the predictor runs in each plane
        rows.plane[p] = plane.rows.data();
    }
    rowsLeft -= n;
    count = n;
    return true;
}

}  // namespace tiff
