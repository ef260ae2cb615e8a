// DPX image data: rows of packed pixel cells with no padding between rows.
#include <algorithm>
#include <cstring>

#include "dpx/dpx_writer.h"
#include "dpx/pixel_packing.h"

namespace {
constexpr std::size_t kBatchBytes = 1 << 20;  // rows are handed to the stream about 1 MiB at a time
}  // namespace

void DPXWriter::WriteZeros(std::uint32_t count, std::ostream& out) {
    static const char zeros[4096] = {};
    while (count > 0) {
        const std::uint32_t n = count < sizeof zeros ? count : sizeof zeros;
        out.write(zeros, n);
        count -= n;
    }
}

void DPXWriter::WritePixel(std::ostream& out, unsigned char const*& cursor) {
    const dpx_packing::PixelPacker pack =
        dpx_packing::packerFor(inputBitsPerSample, outputBitDepth);
    if (!pack) throw DPXException("Unsupported input bit depth");
    Flush(out);  // keep the stream in pixel order
    unsigned char cell[6];
    pack(cursor, cell, 1);
    cursor += 3 * (inputBitsPerSample / 8);
    out.write(reinterpret_cast<const char*>(cell), PixelSize());
}

void DPXWriter::WriteRows(int rows, unsigned char* samples, std::ostream& out) {
    if (!headersWritten) {
        WriteHeaders(out);
        headersWritten = true;
    }
    if (rows <= 0) return;
    const std::uint32_t padding = imageHeader.element[0].endOfLinePadding;
    if (width <= 0) {
        Flush(out);
        for (int r = 0; r < rows; ++r) WriteZeros(padding, out);
        return;
    }
    const dpx_packing::PixelPacker pack =
        dpx_packing::packerFor(inputBitsPerSample, outputBitDepth);
    if (!pack) throw DPXException("Unsupported input bit depth");

    // Rows gather in a batch of about 1 MiB before they reach the stream: one large write
    // costs the file system far less than one write per row of a one-row strip.
    const std::size_t rowSampleBytes = std::size_t(width) * 3 * (inputBitsPerSample / 8);
    const std::size_t rowCells = std::size_t(width) * PixelSize();
    const std::size_t stride = rowCells + padding;
    if (cells.size() < stride) cells.resize(stride > kBatchBytes ? stride : kBatchBytes);

    const unsigned char* cursor = samples;
    for (int r = 0; r < rows; ++r) {
        if (pendingBytes + stride > cells.size()) Flush(out);
        unsigned char* row = cells.data() + pendingBytes;
        pack(cursor, row, std::size_t(width));
        std::memset(row + rowCells, 0, padding);
        pendingBytes += stride;
        cursor += rowSampleBytes;
    }
    if (pendingBytes + stride > cells.size()) Flush(out);
}

void DPXWriter::Flush(std::ostream& out) {
    if (pendingBytes == 0) return;
    out.write(reinterpret_cast<const char*>(cells.data()), std::streamsize(pendingBytes));
    pendingBytes = 0;
}

void DPXWriter::Finalise(std::ostream& out) {
    Flush(out);
    WriteZeros(imageHeader.element[0].endOfImagePadding, out);
}
