#include "main/picture_writer.h"

#include <algorithm>
#include <cstring>

#include "main/picture_cells.h"

namespace {
constexpr std::size_t kBlockBytes = 512 << 10;  // packed rows flipped or placed at a time
// A quarter turn goes through the scratch space in two passes of large reads and writes: bands
// of stored rows go out turned, then groups of shown rows are put together from every band.
constexpr std::size_t kBandBytes = 2 << 20;
constexpr std::size_t kRunBytes = 256 << 10;  // turned columns moved at a time

}  // namespace

using picture_cells::gatherColumn;
using picture_cells::reverseCells;

std::size_t PictureWriter::turnBand(const PictureLayout& l) {
    return l.orientation >= 5 ? kBandBytes : 0;
}

PictureWriter::PictureWriter(DPXWriter& writer, OutputFile& output, const PictureLayout& layout,
                             tiff::RectangleOrder order, std::size_t turnBand)
    : writer(writer),
      output(output),
      out(output.stream()),
      layout(layout),
      cellBytes(std::size_t(writer.PixelSize())),
      rowCells(std::size_t(layout.width) * std::size_t(writer.PixelSize())),
      inPieces(order == tiff::RectangleOrder::TilePieces) {
    if (!writer.PacksInput()) throw DPXException("Unsupported input bit depth");
    if (inPieces) return;
    if (layout.orientation >= 5) {
        const std::size_t bandBytes = turnBand > 0 ? std::min(turnBand, kBandBytes) : kBandBytes;
        // No more rows than the picture has.
        bandCapacity = std::max<std::size_t>(
            1, std::min(bandBytes / rowCells, std::size_t(std::max(layout.height, 1))));
        wideRows = rowCells > bandBytes;
        // The same block later holds shown rows, or pieces of one where a row is longer.
        block.resize(wideRows ? bandBytes / cellBytes * cellBytes : bandCapacity * rowCells);
        run.resize(std::max(std::min(kRunBytes, bandBytes / 2), bandCapacity * cellBytes));
        scratchEnd = writer.ImageEnd();
    } else if (layout.orientation >= 2) {
        block.resize(std::max(rowCells, kBlockBytes / rowCells * rowCells));
    }
}

void PictureWriter::pack(const tiff::SampleRows& samples, std::size_t row, std::size_t column,
                         std::size_t pixels, unsigned char* cells) const {
    if (samples.planes == 0) {
        std::memcpy(cells, samples.plane[0] + row * samples.stride + column * cellBytes,
                    pixels * cellBytes);
        return;
    }
    if (samples.planes == 1) {
        writer.PackPixels(samples.plane[0] + row * samples.stride +
                              column * std::size_t(writer.InputPixelBytes()),
                          pixels, cells);
        return;
    }
    const DPXWriter::Planes planes{{samples.plane[0], samples.plane[1], samples.plane[2]},
                                   samples.stride};
    writer.PackPlanes(planes, row, column, pixels, cells);
}

tiff::SinkStatus PictureWriter::take(const tiff::SampleRows& samples,
                                     const tiff::Rectangle& where) {
    // Whole rows, next in order, go out as they are (pixels together only where their rows lie
    // one after another); a picture in pieces, and pieces of rows, are put together first.
    const std::size_t packedRow = std::size_t(layout.width) * std::size_t(writer.InputPixelBytes());
    const bool wholeRows = !inPieces && where.firstColumn == 0 &&
                           where.columns == std::size_t(layout.width) &&
                           (samples.planes > 1 || samples.stride == packedRow);
    if (!wholeRows)
        return piece(samples, where.firstRow, where.firstColumn, where.rows, where.columns);
    if (where.firstRow != std::int64_t(storedRow)) return tiff::SinkStatus::CannotTake;
    return place(samples, where.rows);
}

tiff::SinkStatus PictureWriter::place(const tiff::SampleRows& samples, std::size_t rowCount) {
    const std::uint64_t width = std::uint64_t(layout.width);
    if (layout.orientation != 1)
        placeRows(samples, rowCount);
    else if (samples.planes == 0)
        writer.WriteCellsAt(storedRow * width, samples.plane[0], rowCount * width, out);
    else if (samples.planes == 1)
        writer.WriteRows(int(rowCount), samples.plane[0], out);
    else
        writer.WriteRows(int(rowCount),
                         {{samples.plane[0], samples.plane[1], samples.plane[2]}, samples.stride},
                         out);
    storedRow += std::uint32_t(rowCount);
    return status();
}

void PictureWriter::placeRows(const tiff::SampleRows& samples, std::size_t rowCount) {
    const std::uint64_t width = std::uint64_t(layout.width);
    const std::uint64_t height = std::uint64_t(layout.height);
    if (layout.orientation >= 5) {
        for (std::size_t r = 0; r < rowCount; ++r) {
            if (wideRows) {
                spillWideRow(storedRow + std::uint32_t(r), samples, r);
                continue;
            }
            if (bandRows == 0) bandFirstRow = storedRow + std::uint32_t(r);
            pack(samples, r, 0, width, &block[bandRows * rowCells]);
            if (++bandRows == bandCapacity) spillBand();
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
            pack(samples, first + j, 0, width, cells);
            if (mirror) reverseCells(cells, width, cellBytes);
        }
        const std::uint64_t row = storedRow + first;
        const std::uint64_t shownRow = bottomUp ? height - row - n : row;
        writer.WriteCellsAt(shownRow * width, block.data(), n * width, out);
    }
}

// Pass one: the band's columns, each in the order of the shown row it belongs to, go to the
// scratch space one after another.
void PictureWriter::spillBand() {
    const std::size_t n = bandRows;
    bandRows = 0;
    if (n == 0 || output.failed()) return;
    const int o = layout.orientation;
    const bool ascending = o == 5 || o == 8;  // shown column = stored row
    const std::size_t width = std::size_t(layout.width);
    const std::size_t columnBytes = n * cellBytes;
    const std::size_t perWrite = std::max<std::size_t>(1, run.size() / columnBytes);
    spilled.push_back({bandFirstRow, std::uint32_t(n), scratchEnd});
    for (std::size_t c0 = 0; c0 < width; c0 += perWrite) {
        const std::size_t g = std::min(perWrite, width - c0);
        for (std::size_t c = c0; c < c0 + g; ++c) {
            unsigned char* to = run.data() + (c - c0) * columnBytes;
            if (cellBytes == 4)
                gatherColumn<4>(block.data(), rowCells, c, n, ascending, to);
            else
                gatherColumn<6>(block.data(), rowCells, c, n, ascending, to);
        }
        if (!output.writeAt(scratchEnd + c0 * columnBytes, run.data(), g * columnBytes)) return;
    }
    scratchEnd += width * columnBytes;
}

// A stored row longer than the block is a band of its own, whose columns are single cells:
// the packed row, written a piece at a time.
void PictureWriter::spillWideRow(std::uint32_t row, const tiff::SampleRows& samples,
                                 std::size_t r) {
    if (output.failed()) return;
    const std::size_t width = std::size_t(layout.width);
    const std::size_t piece = block.size() / cellBytes;
    spilled.push_back({row, 1, scratchEnd});
    for (std::size_t c0 = 0; c0 < width; c0 += piece) {
        const std::size_t n = std::min(piece, width - c0);
        pack(samples, r, c0, n, block.data());
        if (!output.writeAt(scratchEnd + c0 * cellBytes, block.data(), n * cellBytes)) return;
    }
    scratchEnd += width * cellBytes;
}

// The cells of `band` that fall in shown columns [x0, x0 + w) of the shown rows of stored
// columns [c0, c0 + g), put into the block (w cells a row); false when the scratch space
// could not be read.
bool PictureWriter::gatherBand(const SpilledBand& band, std::uint32_t rowsToUse, std::size_t c0,
                               std::size_t g, std::size_t x0, std::size_t w) {
    const int o = layout.orientation;
    const bool ascending = o == 5 || o == 8;
    const bool columnsDown = o == 5 || o == 6;  // shown row = stored column
    const std::size_t shownWidth = std::size_t(layout.height);
    const std::size_t used =
        rowsToUse > band.firstRow ? std::min(band.rows, rowsToUse - band.firstRow) : 0;
    if (used == 0) return true;
    // Where the used cells start in a column, and where they stand in the shown row.
    const std::size_t skip = ascending ? 0 : band.rows - used;
    const std::size_t bx = ascending ? band.firstRow : shownWidth - band.firstRow - used;
    const std::size_t lo = std::max(bx, x0), hi = std::min(bx + used, x0 + w);
    if (lo >= hi) return true;
    const std::size_t first = skip + (lo - bx), cells = hi - lo;
    const std::size_t columnBytes = std::size_t(band.rows) * cellBytes;
    // Whole columns are next to one another in the scratch space, and are read many at once.
    const bool whole = cells == band.rows;
    const std::size_t stride = whole ? columnBytes : cells * cellBytes;
    const std::size_t perRead = whole ? std::max<std::size_t>(1, run.size() / columnBytes) : 1;
    for (std::size_t p0 = c0; p0 < c0 + g; p0 += perRead) {
        const std::size_t np = std::min(perRead, c0 + g - p0);
        if (!output.readAt(band.at + p0 * columnBytes + first * cellBytes, run.data(), np * stride))
            return false;
        for (std::size_t c = p0; c < p0 + np; ++c) {
            const std::size_t i = columnsDown ? c - c0 : g - 1 - (c - c0);
            std::memcpy(block.data() + (i * w + lo - x0) * cellBytes,
                        run.data() + (c - p0) * stride, cells * cellBytes);
        }
    }
    return true;
}

// Pass two: each group of shown rows (stored columns), or each piece of a shown row longer
// than the block, is put together from every band, with the stored rows below `rowsToUse`
// only, and written as one block.
void PictureWriter::assembleTurned(std::uint32_t rowsToUse) {
    if (output.failed()) return;
    const bool columnsDown = layout.orientation == 5 || layout.orientation == 6;
    const std::size_t width = std::size_t(layout.width);
    const std::size_t shownWidth = std::size_t(layout.height);
    const std::size_t blockCells = block.size() / cellBytes;
    const std::size_t piece = std::min(shownWidth, blockCells);
    const std::size_t groupRows = std::max<std::size_t>(1, blockCells / piece);
    for (std::size_t c0 = 0; c0 < width; c0 += groupRows) {
        const std::size_t g = std::min(groupRows, width - c0);
        const std::uint64_t firstShownRow = columnsDown ? c0 : width - c0 - g;
        for (std::size_t x0 = 0; x0 < shownWidth; x0 += piece) {
            const std::size_t w = std::min(piece, shownWidth - x0);
            std::memset(block.data(), 0, g * w * cellBytes);  // rows never read stay 0
            for (const SpilledBand& band : spilled)
                if (!gatherBand(band, rowsToUse, c0, g, x0, w)) return;
            // A whole row or group of rows, or a piece of one row.
            writer.WriteCellsAt(firstShownRow * shownWidth + x0, block.data(), g * w, out);
        }
    }
}

void PictureWriter::chunkBegins() {
    // The pieces of the chunk before are in the file, whatever comes next.
    writeGathered();
    flushStaged();
    storedRowAtChunk = storedRow;
    extentAtChunk = writer.Extent();
}

std::uint64_t PictureWriter::abandonChunk() {
    assembledCells = 0;  // rows not yet whole are dropped
    writeGathered();     // pieces read whole are kept
    flushStaged();
    writer.Flush(out);
    if (layout.orientation <= 2) return extentAtChunk;  // rows go out in order: cut back
    if (layout.orientation >= 5 &&
        !inPieces) {  // the picture of the earlier chunks' rows, the rest 0
        const std::uint32_t earlier =
            storedRowAtChunk > bandFirstRow ? storedRowAtChunk - bandFirstRow : 0;
        bandRows = std::min<std::size_t>(bandRows, earlier);
        spillBand();
        assembleTurned(storedRowAtChunk);
    }
    // Flipped rows of this chunk may already stand in the file.
    return writer.Extent();
}

void PictureWriter::finish() {
    writeGathered();
    flushStaged();
    if (layout.orientation < 5 || inPieces) return;
    spillBand();
    assembleTurned(std::uint32_t(layout.height));
}
