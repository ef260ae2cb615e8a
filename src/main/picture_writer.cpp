#include "main/picture_writer.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::size_t kBlockBytes = 1 << 20;  // packed rows flipped or placed at a time
constexpr std::size_t kBandBytes = 4 << 20;   // packed rows turned a quarter at a time

void reverseCells(unsigned char* row, std::size_t cells, std::size_t cellBytes) {
    unsigned char t[8];
    for (std::size_t i = 0, j = cells - 1; i < j; ++i, --j) {
        std::memcpy(t, row + i * cellBytes, cellBytes);
        std::memcpy(row + i * cellBytes, row + j * cellBytes, cellBytes);
        std::memcpy(row + j * cellBytes, t, cellBytes);
    }
}
}  // namespace

PictureWriter::PictureWriter(DPXWriter& writer, std::ostream& out, const PictureLayout& layout)
    : writer(writer),
      out(out),
      layout(layout),
      cellBytes(std::size_t(writer.PixelSize())),
      rowCells(std::size_t(layout.width) * std::size_t(writer.PixelSize())) {
    if (!writer.PacksInput()) throw DPXException("Unsupported input bit depth");
    if (layout.orientation >= 5) {
        bandCapacity = std::max<std::size_t>(1, kBandBytes / rowCells);
        block.resize(bandCapacity * rowCells);
        run.resize(bandCapacity * cellBytes);
    } else if (layout.orientation >= 2) {
        block.resize(std::max(rowCells, kBlockBytes / rowCells * rowCells));
    }
}

void PictureWriter::invert(unsigned char* samples, std::size_t rowCount) const {
    const std::size_t n = rowCount * std::size_t(layout.width);
    if (layout.bitsPerSample == 8) {
        for (std::size_t i = 0; i < n; ++i) samples[i] = std::uint8_t(255 - samples[i]);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, samples + 2 * i, 2);
        v = std::uint16_t(65535 - v);
        std::memcpy(samples + 2 * i, &v, 2);
    }
}

bool PictureWriter::rows(unsigned char* samples, std::size_t rowCount) {
    if (layout.whiteIsZero) invert(samples, rowCount);
    if (layout.orientation == 1)
        writer.WriteRows(int(rowCount), samples, out);
    else
        placeRows(samples, rowCount);
    storedRow += std::uint32_t(rowCount);
    return !out.bad();
}

void PictureWriter::placeRows(const unsigned char* samples, std::size_t rowCount) {
    const std::size_t sampleRow = std::size_t(layout.width) * std::size_t(writer.InputPixelBytes());
    const std::uint64_t width = std::uint64_t(layout.width);
    const std::uint64_t height = std::uint64_t(layout.height);
    if (layout.orientation >= 5) {
        for (std::size_t r = 0; r < rowCount; ++r) {
            if (bandRows == 0) bandFirstRow = storedRow + std::uint32_t(r);
            writer.PackPixels(samples + r * sampleRow, width, &block[bandRows * rowCells]);
            if (++bandRows == bandCapacity) writeBand();
        }
        return;
    }
    // 2 mirrors each row; 3 and 4 put rows bottom up (3 mirrored too). A group of rows goes out
    // as one write: bottom-up rows are consecutive in the file, in reverse order.
    const bool mirror = layout.orientation == 2 || layout.orientation == 3;
    const bool bottomUp = layout.orientation != 2;
    const std::size_t groupRows = block.size() / rowCells;
    for (std::size_t first = 0; first < rowCount; first += groupRows) {
        const std::size_t n = std::min(groupRows, rowCount - first);
        for (std::size_t j = 0; j < n; ++j) {
            unsigned char* cells = &block[(bottomUp ? n - 1 - j : j) * rowCells];
            writer.PackPixels(samples + (first + j) * sampleRow, width, cells);
            if (mirror) reverseCells(cells, width, cellBytes);
        }
        const std::uint64_t row = storedRow + first;
        const std::uint64_t shownRow = bottomUp ? height - row - n : row;
        writer.WriteCellsAt(shownRow * width, block.data(), n * width, out);
    }
}

// The band's columns become rows of the picture: column c of stored rows r0..r0+n-1 is one run
// of n pixels in one shown row.
void PictureWriter::writeBand() {
    const std::size_t n = bandRows;
    bandRows = 0;
    if (n == 0) return;
    const int o = layout.orientation;
    const std::uint64_t width = std::uint64_t(layout.width);
    const std::uint64_t height = std::uint64_t(layout.height);  // the shown width
    const bool rowsAscending = o == 5 || o == 8;                // shown column = stored row
    const bool columnsDown = o == 5 || o == 6;                  // shown row = stored column
    const std::uint64_t firstColumn = rowsAscending ? bandFirstRow : height - bandFirstRow - n;
    for (std::uint64_t c = 0; c < width; ++c) {
        const unsigned char* from = &block[c * cellBytes];
        for (std::size_t j = 0; j < n; ++j) {
            const std::size_t r = rowsAscending ? j : n - 1 - j;
            std::memcpy(&run[j * cellBytes], from + r * rowCells, cellBytes);
        }
        const std::uint64_t shownRow = columnsDown ? c : width - 1 - c;
        writer.WriteCellsAt(shownRow * height + firstColumn, run.data(), n, out);
    }
}

void PictureWriter::chunkBegins() {
    storedRowAtChunk = storedRow;
    extentAtChunk = writer.Extent();
}

std::uint64_t PictureWriter::abandonChunk() {
    writer.Flush(out);
    if (layout.orientation <= 2) return extentAtChunk;  // rows go out in order: cut back
    // Out-of-order rows of this chunk may already be in place; rows of earlier chunks that the
    // band still holds are written, the rest dropped.
    const std::uint32_t earlier =
        storedRowAtChunk > bandFirstRow ? storedRowAtChunk - bandFirstRow : 0;
    bandRows = std::min<std::size_t>(bandRows, earlier);
    writeBand();
    return writer.Extent();
}

void PictureWriter::finish() {
    writeBand();
}
