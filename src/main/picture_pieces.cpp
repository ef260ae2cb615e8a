// The picture writer's pieces of tiles: put together into whole rows (tiles read in bands),
// turned a quarter column by column, or gathered side by side and staged, a row of tiles at a
// time, beyond the picture, to leave in whole rows.
#include <algorithm>
#include <cstring>

#include "main/picture_writer.h"

namespace {
// Pieces of tiles put side by side: two at least, more small ones up to this.
constexpr std::size_t kGatherBytes = 256 << 10;
// A staged piece's rows read back at a time, at most.
constexpr std::size_t kStagedReadBytes = 64 << 10;
}  // namespace

// The rows of a piece packed, each `stride` bytes after the one before from `cells` on.
void PictureWriter::packPiece(const tiff::SampleRows& samples, std::size_t rowCount,
                              std::size_t columns, unsigned char* cells, std::size_t stride) {
    for (std::size_t r = 0; r < rowCount; ++r) pack(samples, r, 0, columns, cells + r * stride);
}

// A tile's piece: for a quarter turn packed, then each of its columns put where it lies; else
// put beside the pieces before it.
tiff::Failure PictureWriter::piece(const tiff::SampleRows& samples, std::int64_t firstRow,
                                   std::int64_t firstColumn, std::size_t rowCount,
                                   std::size_t columns) {
    if (!inPieces) return assemble(samples, firstRow, firstColumn, rowCount, columns);
    if (!shown.turned()) return gather(samples, firstRow, firstColumn, rowCount, columns);
    const std::size_t runBytes = columns * cellBytes;
    if (pieceCells.size() < rowCount * runBytes) pieceCells.resize(rowCount * runBytes);
    packPiece(samples, rowCount, columns, pieceCells.data(), runBytes);
    shown.turnedPiece(firstRow, firstColumn, pieceCells.data(), rowCount, columns, runBytes);
    return status();
}

// Pieces side by side in the same rows (the tiles of a row of tiles, left to right) are packed
// together, so that each of those rows goes out as one write rather than one a tile: the file
// system's cost is in the writes more than in the bytes.
tiff::Failure PictureWriter::gather(const tiff::SampleRows& samples, std::int64_t firstRow,
                                    std::int64_t firstColumn, std::size_t rowCount,
                                    std::size_t columns) {
    const bool follows = gatheredColumns > 0 && firstRow == gatheredRow &&
                         rowCount == gatheredRows &&
                         firstColumn == gatheredColumn + std::int64_t(gatheredColumns) &&
                         (gatheredColumns + columns) * cellBytes <= gatheredStride;
    if (!follows) {
        writeGathered();
        gatheredRow = firstRow;
        gatheredRows = rowCount;
        gatheredColumn = firstColumn;
        gatheredStride =
            std::max(2 * columns * cellBytes,
                     kGatherBytes / std::max<std::size_t>(rowCount, 1) / cellBytes * cellBytes);
        if (pieceCells.size() < rowCount * gatheredStride)
            pieceCells.resize(rowCount * gatheredStride);
    }
    packPiece(samples, rowCount, columns, &pieceCells[gatheredColumns * cellBytes], gatheredStride);
    gatheredColumns += columns;
    return status();
}

// The pieces gathered go to the scratch space beyond the picture as one write, each row next
// to the one before; flushStaged puts them in their place.
void PictureWriter::writeGathered() {
    if (gatheredColumns == 0) return;
    const std::size_t used = gatheredColumns * cellBytes;
    for (std::size_t r = 1; r < gatheredRows && used != gatheredStride; ++r)
        std::memmove(&pieceCells[r * used], &pieceCells[r * gatheredStride], used);
    if (stageEnd == 0) stageEnd = writer.ImageEnd();
    if (output.writeAt(stageEnd, pieceCells.data(), gatheredRows * used))
        staged.push_back(
            {gatheredRow, gatheredRows, std::uint64_t(gatheredColumn), gatheredColumns, stageEnd});
    stageEnd += gatheredRows * used;
    gatheredColumns = 0;
}

// The staged pieces, in their place: where the pieces of the same rows cover the picture's
// width (a row of tiles), those rows leave as whole rows, read back a band of them at a time;
// else (a row of tiles cut short) each piece's rows where they lie.
void PictureWriter::flushStaged() {
    if (staged.empty()) return;
    std::sort(staged.begin(), staged.end(), [](const StagedPiece& a, const StagedPiece& b) {
        return a.row != b.row ? a.row < b.row : a.column < b.column;
    });
    const std::uint64_t width = std::uint64_t(layout.width);
    if (stagedRead.size() < kStagedReadBytes) stagedRead.resize(kStagedReadBytes);
    for (std::size_t first = 0; first < staged.size() && !output.failed();) {
        std::size_t last = first;
        std::uint64_t covered = 0;
        std::size_t widest = 0;
        while (last < staged.size() && staged[last].row == staged[first].row &&
               staged[last].rows == staged[first].rows && staged[last].column == covered) {
            covered += staged[last].columns;
            widest = std::max(widest, staged[last].columns * cellBytes);
            ++last;
        }
        const std::size_t rows = staged[first].rows;
        if (covered == width && stagedRead.size() < widest) stagedRead.resize(widest);
        std::size_t band = covered == width
                               ? std::min(pieceCells.size() / rowCells, stagedRead.size() / widest)
                               : 0;
        if (band == 0) {  // each piece's rows where they lie
            const StagedPiece& p = staged[first];
            const std::size_t pieceRow = p.columns * cellBytes;
            if (stagedRead.size() < pieceRow) stagedRead.resize(pieceRow);
            for (std::size_t r = 0; r < p.rows && !output.failed(); ++r) {
                if (!output.readAt(p.at + r * pieceRow, stagedRead.data(), pieceRow)) break;
                shown.pieceRow(p.row + std::int64_t(r), std::int64_t(p.column), stagedRead.data(),
                               p.columns);
            }
            first += 1;
            continue;
        }
        band = std::min(band, rows);
        for (std::size_t r0 = 0; r0 < rows && !output.failed(); r0 += band) {
            const std::size_t n = std::min(band, rows - r0);
            for (std::size_t i = first; i < last; ++i) {
                const StagedPiece& p = staged[i];
                const std::size_t pieceRow = p.columns * cellBytes;
                if (!output.readAt(p.at + r0 * pieceRow, stagedRead.data(), n * pieceRow)) return;
                for (std::size_t j = 0; j < n; ++j)
                    std::memcpy(&pieceCells[j * rowCells + std::size_t(p.column) * cellBytes],
                                &stagedRead[j * pieceRow], pieceRow);
            }
            shown.cellRows(staged[first].row + std::int64_t(r0), pieceCells.data(), n);
        }
        first = last;
    }
    staged.clear();
    stageEnd = writer.ImageEnd();
}

// Pieces of the next rows, left to right (tiles read in bands), each packed where it stands in
// them; the rows go on once they are whole. Pieces out of that order stop the read.
tiff::Failure PictureWriter::assemble(const tiff::SampleRows& samples, std::int64_t firstRow,
                                      std::int64_t firstColumn, std::size_t rowCount,
                                      std::size_t columns) {
    const std::size_t width = std::size_t(layout.width);
    if (firstRow != std::int64_t(storedRow) || firstColumn < 0 ||
        std::size_t(firstColumn) + columns > width ||
        (assembledCells > 0 && rowCount != assembledRows))
        return tiff::Failure::ConvertError;
    if (assembledCells == 0) {
        assembledRows = rowCount;
        if (pieceCells.size() < rowCount * rowCells) pieceCells.resize(rowCount * rowCells);
    }
    packPiece(samples, rowCount, columns, &pieceCells[std::size_t(firstColumn) * cellBytes],
              rowCells);
    assembledCells += rowCount * columns;
    if (assembledCells < rowCount * width) return tiff::Failure::None;
    assembledCells = 0;
    shown.cellRows(storedRow, pieceCells.data(), rowCount);
    storedRow += std::uint32_t(rowCount);
    return status();
}
