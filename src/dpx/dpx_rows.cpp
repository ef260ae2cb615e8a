// DPX image data: rows of packed pixel cells with no padding between rows.
#include <algorithm>
#include <cstring>

#include "dpx/dpx_writer.h"
#include "dpx/pixel_packing.h"

namespace {
// Turns input samples into packed cells, gathers them in a buffer and passes them to the stream in
// large writes. Sequential rows go through WriteRows, while WriteCellsAt seeks and writes cells
// directly; both first make sure the header area is out. They share streamAt, the file position of
// the next stream write, and pendingBytes, the buffered bytes that belong there, so the buffer
// must be flushed before the position moves. Finalise ends the sequence by flushing what is left.
constexpr std::size_t kBatchBytes = 512 << 10;  // rows are handed to the stream 512 KiB at a time
}  // namespace

// Does not advance streamAt, unlike Emit; WriteHeadersOnce sets the position itself after the
// header's zero fill.
void DPXWriter::WriteZeros(std::uint32_t count, std::ostream& out) {
    static const char zeros[4096] = {};
    while (count > 0) {
        const std::uint32_t n = count < sizeof zeros ? count : sizeof zeros;
        out.write(zeros, n);
        count -= n;
    }
}

void DPXWriter::SetGreyInput() {
    inputSamplesPerPixel = 1;
    // PackPixels looks at the palette first, so one left from an earlier SetPaletteInput would
    // override the grey packing.
    paletteCells.clear();
    ChoosePacker();
}

void DPXWriter::ChoosePacker() {
    packer = dpx_packing::packerFor(inputBitsPerSample, outputBitDepth, inputSamplesPerPixel);
}

void DPXWriter::SetPaletteInput(const std::vector<std::uint16_t>& colourMap) {
    // Every index has one cell, packed once from its 16-bit red, green and blue.
    const dpx_packing::PixelPacker pack = dpx_packing::packerFor(16, outputBitDepth);
    const std::size_t cell = std::size_t(PixelSize());
    paletteCells.assign(256 * cell, 0);
    // Index 5 takes entries 5, 261 and 517. Indices whose blue entry lies beyond a short map keep
    // their zeroed cells, so any 8-bit index can be looked up.
    for (std::size_t i = 0; i < 256 && 512 + i < colourMap.size(); ++i) {
        const std::uint16_t rgb[3] = {colourMap[i], colourMap[256 + i], colourMap[512 + i]};
        pack(reinterpret_cast<const unsigned char*>(rgb), &paletteCells[i * cell], 1);
    }
    inputSamplesPerPixel = 1;
    ChoosePacker();
}

int DPXWriter::InputPixelBytes() const {
    return paletteCells.empty() ? inputSamplesPerPixel * (inputBitsPerSample / 8) : 1;
}

bool DPXWriter::PacksInput() const {
    return !paletteCells.empty() || packer != nullptr;
}

void DPXWriter::WriteHeadersOnce(std::ostream& out) {
    if (headersWritten) return;
    WriteHeaders(out);
    headersWritten = true;
    // Positions count from the start of the file, so the header area must have been written at
    // stream offset 0 for later seeks to land correctly.
    streamAt = extent = imageHeader.element[0].dataOffset;
}

void DPXWriter::PackPixels(const unsigned char* samples, std::size_t pixels,
                           unsigned char* out) const {
    if (!paletteCells.empty()) {
        const std::size_t cell = std::size_t(PixelSize());
        for (std::size_t i = 0; i < pixels; ++i)
            std::memcpy(out + i * cell, &paletteCells[std::size_t(samples[i]) * cell], cell);
        return;
    }
    if (!packer) throw DPXException("Unsupported input bit depth");
    packer(samples, out, pixels);
}

// Keeps streamAt in step with the stream; extent only grows, so writing cells further back does
// not shrink it.
void DPXWriter::Emit(const unsigned char* bytes, std::size_t n, std::ostream& out) {
    out.write(reinterpret_cast<const char*>(bytes), std::streamsize(n));
    streamAt += n;
    extent = std::max(extent, streamAt);
}

namespace {
// Rows of input pixels, packed by the writer's own packing.
class PixelRows final : public DPXWriter::RowPacker {
  public:
    PixelRows(const DPXWriter& writer, const unsigned char* samples, std::size_t width)
        : writer(writer),
          samples(samples),
          width(width),
          rowBytes(width * std::size_t(writer.InputPixelBytes())) {}
    // Input rows must be contiguous: at 1920 pixels of 8-bit RGB a row is 5760 bytes and row 2
    // starts at byte 11520.
    void PackRow(std::size_t row, unsigned char* cells) const override {
        writer.PackPixels(samples + row * rowBytes, width, cells);
    }

  private:
    const DPXWriter& writer;
    const unsigned char* samples;
    std::size_t width, rowBytes;
};
}  // namespace

void DPXWriter::WriteRows(int rows, const unsigned char* samples, std::ostream& out) {
    // A negative width becomes 0 here, as the conversion to size_t would make it huge.
    WriteRows(rows, PixelRows(*this, samples, std::size_t(width < 0 ? 0 : width)), out);
}

void DPXWriter::WriteRows(int rows, const RowPacker& rowsOf, std::ostream& out) {
    WriteHeadersOnce(out);
    if (rows <= 0) return;
    const std::uint32_t padding = imageHeader.element[0].endOfLinePadding;
    if (width <= 0) {
        Flush(out);
        for (int r = 0; r < rows; ++r) WriteZeros(padding, out);
        return;
    }
    // Applies to rows packed by the caller too, even though they do not use the writer's packer.
    if (!PacksInput()) throw DPXException("Unsupported input bit depth");

    // Rows gather in a batch of about 1 MiB before they reach the stream: one large write
    // costs the file system far less than one write per row of a one-row strip.
    const std::size_t rowCells = std::size_t(width) * PixelSize();
    const std::size_t stride = rowCells + padding;
    // The stride is fixed per writer, so the buffer grows once; a row above 512 KiB gets a buffer
    // of exactly one row.
    if (cells.size() < stride) cells.resize(stride > kBatchBytes ? stride : kBatchBytes);

    for (int r = 0; r < rows; ++r) {
        // At 1920 pixels and 10 bits the stride is 7680, so 68 rows (522240 bytes) fit and a 69th
        // forces a flush.
        if (pendingBytes + stride > cells.size()) Flush(out);
        unsigned char* row = cells.data() + pendingBytes;
        // The buffer is reused, so PackRow must fill the whole row or old bytes reach the file.
        rowsOf.PackRow(std::size_t(r), row);
        std::memset(row + rowCells, 0, padding);
        pendingBytes += stride;
    }
    extent = std::max(extent, streamAt + pendingBytes);
    if (pendingBytes + stride > cells.size()) Flush(out);
}

void DPXWriter::WriteCellsAt(std::uint64_t pixelIndex, const unsigned char* data,
                             std::size_t pixels, std::ostream& out) {
    WriteHeadersOnce(out);
    // Pending rows belong at the current position; seeking first would put them in the wrong
    // place.
    Flush(out);
    const std::uint64_t at =
        imageHeader.element[0].dataOffset + pixelIndex * std::uint64_t(PixelSize());
    // Runs that follow one another need no seek. At width 1920 and 10 bits, row 2, column 5 is
    // pixel 3845, at byte 8192 + 15380 = 23572.
    if (at != streamAt) {
        out.seekp(std::streamoff(at));
        streamAt = at;
    }
    Emit(data, pixels * std::size_t(PixelSize()), out);
}

std::uint64_t DPXWriter::ImageEnd() const {
    return imageHeader.element[0].dataOffset + std::uint64_t(width < 0 ? 0 : width) *
                                                   std::uint64_t(height < 0 ? 0 : height) *
                                                   std::uint64_t(PixelSize());
}

std::uint64_t DPXWriter::Extent() const {
    // Counts rows still in the buffer, so the result does not depend on when they are flushed.
    return std::max(extent, streamAt + pendingBytes);
}

void DPXWriter::Flush(std::ostream& out) {
    if (pendingBytes == 0) return;
    const std::size_t n = pendingBytes;
    pendingBytes = 0;
    Emit(cells.data(), n, out);
}

// Does not write the header area itself; a WriteRows call, even with zero rows, or a WriteCellsAt
// call must come first.
void DPXWriter::Finalise(std::ostream& out) {
    Flush(out);
    WriteZeros(imageHeader.element[0].endOfImagePadding, out);
}
