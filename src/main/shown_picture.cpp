#include "main/shown_picture.h"

#include <algorithm>
#include <cstring>

#include "main/picture_cells.h"

namespace {
constexpr std::size_t kBlockBytes = 512 << 10;  // packed rows flipped or placed at a time
// A quarter turn goes through the scratch space in two passes of large reads and writes: bands
// of stored rows go out turned, then groups of shown rows are put together from every band.
constexpr std::size_t kBandBytes = 2 << 20;
constexpr std::size_t kRunBytes = 256 << 10;  // turned columns moved at a time

// Rows packed already, one after another.
class CellRows final : public StoredRows {
  public:
    CellRows(const unsigned char* cells, std::size_t width, std::size_t cellBytes)
        : StoredRows(width), cells(cells), rowBytes(width * cellBytes), cellBytes(cellBytes) {}
    void pack(std::size_t row, std::size_t column, std::size_t pixels,
              unsigned char* to) const override {
        std::memcpy(to, cells + row * rowBytes + column * cellBytes, pixels * cellBytes);
    }

  private:
    const unsigned char* cells;
    std::size_t rowBytes, cellBytes;
};
}  // namespace

using picture_cells::gatherColumn;
using picture_cells::reverseCells;

std::size_t ShownPicture::turnBand(const PictureLayout& l) {
    return l.orientation >= 5 ? kBandBytes : 0;
}

ShownPicture::ShownPicture(DPXWriter& writer, OutputFile& output, const PictureLayout& layout,
                           bool inPieces, std::size_t turnBand)
    : writer(writer),
      output(output),
      out(output.stream()),
      layout(layout),
      inPieces(inPieces),
      cellBytes(std::size_t(writer.PixelSize())),
      rowCells(std::size_t(layout.width) * std::size_t(writer.PixelSize())) {
    if (inPieces) return;  // pieces are put in place as they come
    if (turned()) {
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

void ShownPicture::rows(std::int64_t firstRow, const StoredRows& from, std::size_t count) {
    if (layout.orientation == 1)
        writer.WriteRows(int(count), from, out);
    else if (turned())
        bandRows(firstRow, from, count);
    else
        flipRows(firstRow, from, count);
}

void ShownPicture::cellRows(std::int64_t firstRow, unsigned char* cells, std::size_t count) {
    if (count == 0) return;
    const std::uint64_t width = std::uint64_t(layout.width);
    if (turned()) {
        bandRows(firstRow, CellRows(cells, std::size_t(width), cellBytes), count);
        return;
    }
    // Bottom-up rows are, in the file, the same rows in reverse order.
    const bool bottomUp = this->bottomUp();
    if (mirrored())
        for (std::size_t r = 0; r < count; ++r)
            reverseCells(cells + r * rowCells, width, cellBytes);
    if (bottomUp)
        for (std::size_t i = 0, j = count - 1; i < j; ++i, --j)
            std::swap_ranges(cells + i * rowCells, cells + (i + 1) * rowCells,
                             cells + j * rowCells);
    const std::uint64_t row = std::uint64_t(firstRow);
    const std::uint64_t shownRow = bottomUp ? std::uint64_t(layout.height) - row - count : row;
    writer.WriteCellsAt(shownRow * width, cells, count * width, out);
}

void ShownPicture::pieceRow(std::int64_t row, std::int64_t column, unsigned char* cells,
                            std::size_t columns) {
    const std::uint64_t width = std::uint64_t(layout.width);
    const std::uint64_t height = std::uint64_t(layout.height);
    const bool mirror = mirrored();
    if (mirror) reverseCells(cells, columns, cellBytes);
    const std::uint64_t x =
        mirror ? width - std::uint64_t(column) - columns : std::uint64_t(column);
    const std::uint64_t y = bottomUp() ? height - 1 - std::uint64_t(row) : std::uint64_t(row);
    writer.WriteCellsAt(y * width + x, cells, columns, out);
}

void ShownPicture::turnedPiece(std::int64_t firstRow, std::int64_t firstColumn,
                               const unsigned char* cells, std::size_t rowCount,
                               std::size_t columns, std::size_t stride) {
    const std::uint64_t width = std::uint64_t(layout.width);
    const std::uint64_t height = std::uint64_t(layout.height);
    const std::uint64_t r0 = std::uint64_t(firstRow), c0 = std::uint64_t(firstColumn);
    const bool columnsDown = this->columnsDown();
    const bool ascending = this->ascending();
    if (run.size() < rowCount * cellBytes) run.resize(rowCount * cellBytes);
    const std::uint64_t x = ascending ? r0 : height - r0 - rowCount;
    for (std::size_t c = 0; c < columns; ++c) {
        if (cellBytes == 4)
            gatherColumn<4>(cells, stride, c, rowCount, ascending, run.data());
        else
            gatherColumn<6>(cells, stride, c, rowCount, ascending, run.data());
        const std::uint64_t y = columnsDown ? c0 + c : width - 1 - (c0 + c);
        writer.WriteCellsAt(y * height + x, run.data(), rowCount, out);
    }
}

// Mirrored or bottom-up rows, a group of them a write: bottom-up rows are consecutive in the
// file, in reverse order.
void ShownPicture::flipRows(std::int64_t firstRow, const StoredRows& from, std::size_t count) {
    const std::uint64_t width = std::uint64_t(layout.width);
    const std::uint64_t height = std::uint64_t(layout.height);
    const bool mirror = mirrored();
    const bool bottomUp = this->bottomUp();
    const std::size_t groupRows = block.size() / rowCells;
    for (std::size_t first = 0; first < count; first += groupRows) {
        const std::size_t n = std::min(groupRows, count - first);
        for (std::size_t j = 0; j < n; ++j) {
            unsigned char* cells = &block[(bottomUp ? n - 1 - j : j) * rowCells];
            from.pack(first + j, 0, width, cells);
            if (mirror) reverseCells(cells, width, cellBytes);
        }
        const std::uint64_t row = std::uint64_t(firstRow) + first;
        const std::uint64_t shownRow = bottomUp ? height - row - n : row;
        writer.WriteCellsAt(shownRow * width, block.data(), n * width, out);
    }
}

// A quarter turn: rows are held in a band until it is full.
void ShownPicture::bandRows(std::int64_t firstRow, const StoredRows& from, std::size_t count) {
    const std::uint32_t row0 = std::uint32_t(firstRow);
    for (std::size_t r = 0; r < count; ++r) {
        if (wideRows) {
            spillWideRow(row0 + std::uint32_t(r), from, r);
            continue;
        }
        if (heldRows == 0) bandFirstRow = row0 + std::uint32_t(r);
        from.pack(r, 0, std::size_t(layout.width), &block[heldRows * rowCells]);
        if (++heldRows == bandCapacity) spillBand();
    }
}

// Pass one: the band's columns, each in the order of the shown row it belongs to, go to the
// scratch space one after another.
void ShownPicture::spillBand() {
    const std::size_t n = heldRows;
    heldRows = 0;
    if (n == 0 || output.failed()) return;
    const bool ascending = this->ascending();  // shown column = stored row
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
void ShownPicture::spillWideRow(std::uint32_t row, const StoredRows& from, std::size_t r) {
    if (output.failed()) return;
    const std::size_t width = std::size_t(layout.width);
    const std::size_t piece = block.size() / cellBytes;
    spilled.push_back({row, 1, scratchEnd});
    for (std::size_t c0 = 0; c0 < width; c0 += piece) {
        const std::size_t n = std::min(piece, width - c0);
        from.pack(r, c0, n, block.data());
        if (!output.writeAt(scratchEnd + c0 * cellBytes, block.data(), n * cellBytes)) return;
    }
    scratchEnd += width * cellBytes;
}

// The cells of `band` that fall in shown columns [x0, x0 + w) of the shown rows of stored
// columns [c0, c0 + g), put into the block (w cells a row); false when the scratch space
// could not be read.
bool ShownPicture::gatherBand(const SpilledBand& band, std::uint32_t rowsToUse, std::size_t c0,
                              std::size_t g, std::size_t x0, std::size_t w) {
    const bool ascending = this->ascending();
    const bool columnsDown = this->columnsDown();  // shown row = stored column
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
void ShownPicture::assembleTurned(std::uint32_t rowsToUse) {
    if (output.failed()) return;
    const bool columnsDown = this->columnsDown();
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

std::uint64_t ShownPicture::abandonAfter(std::uint32_t rowsKept, std::uint64_t extentThen) {
    if (layout.orientation <= 2) return extentThen;  // rows go out in order: cut back
    if (turned() && !inPieces) {                     // the picture of the earlier rows, the rest 0
        const std::uint32_t earlier = rowsKept > bandFirstRow ? rowsKept - bandFirstRow : 0;
        heldRows = std::min<std::size_t>(heldRows, earlier);
        spillBand();
        assembleTurned(rowsKept);
    }
    // Flipped rows of this chunk may already stand in the file.
    return writer.Extent();
}

void ShownPicture::finish() {
    if (!turned() || inPieces) return;
    spillBand();
    assembleTurned(std::uint32_t(layout.height));
}
