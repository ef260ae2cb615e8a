#pragma once

// Between the reader and the shown picture: takes the stored picture's rectangles in the order
// the reader declares and hands them on as whole packed rows, or as pieces put in their place,
// in a few MiB whatever the image.

#include <cstdint>
#include <vector>

#include "dpx/dpx_writer.h"
#include "dpx/pixel_packing.h"
#include "main/output_file.h"
#include "main/shown_picture.h"
#include "tiff/row_sink.h"

class PictureWriter : public tiff::RowSink {
  public:
    // Takes the rectangles in the `order` the reader declares. Tile pieces (large tiles through
    // a codec) come a tile at a time: pieces side by side are gathered and kept beyond the
    // picture until their row of tiles is whole, then put in place in whole rows (turned a
    // quarter, each piece's columns where they lie); else whole rows, or the rectangles of a
    // row of tiles left to right, put together into whole rows first.
    // A quarter turn holds a band of at most `turnBand` bytes (ShownPicture::turnBand where 0).
    PictureWriter(DPXWriter& writer, OutputFile& output, const PictureLayout& layout,
                  tiff::RectangleOrder order = tiff::RectangleOrder::WholeRows,
                  std::size_t turnBand = 0);

    // WriteFailed, to stop the reader, once writing the output has failed; CannotTake for a
    // rectangle out of the order the picture's layout declares.
    tiff::Failure take(const tiff::SampleRows& samples, const tiff::Rectangle& where) override;
    // What writing has come to so far: no failure, or a failed write.
    Failure failure() const { return output.failed() ? Failure::WriteOutput : Failure::None; }

    // Marks the start of a chunk of rows ...
    void chunkBegins();
    // ... and, when its read fails, writes what earlier chunks left in the band, drops the
    // rest, and returns the length of output to keep.
    std::uint64_t abandonChunk();
    // Writes what is still held, after the last row.
    void finish();
    // Whether every pixel of the picture has been taken: the output is committed only then.
    bool whole() const;

  private:
    // Whole rows of samples, packed for the shown picture.
    class RowsOf;
    // `pixels` pixels of row `row` of `samples` from column `column` on, packed into cells.
    void pack(const tiff::SampleRows& samples, std::size_t row, std::size_t column,
              std::size_t pixels, unsigned char* cells) const;
    tiff::Failure status() const {
        return output.failed() ? tiff::Failure::WriteOutput : tiff::Failure::None;
    }
    tiff::Failure piece(const tiff::SampleRows& samples, std::int64_t firstRow,
                        std::int64_t firstColumn, std::size_t rowCount, std::size_t columns);
    tiff::Failure gather(const tiff::SampleRows& samples, std::int64_t firstRow,
                         std::int64_t firstColumn, std::size_t rowCount, std::size_t columns);
    void writeGathered();
    void flushStaged();
    tiff::Failure assemble(const tiff::SampleRows& samples, std::int64_t firstRow,
                           std::int64_t firstColumn, std::size_t rowCount, std::size_t columns);
    void packPiece(const tiff::SampleRows& samples, std::size_t rowCount, std::size_t columns,
                   unsigned char* cells, std::size_t stride);

    DPXWriter& writer;
    OutputFile& output;
    PictureLayout layout;
    ShownPicture shown;
    std::size_t cellBytes;
    std::size_t rowCells;  // bytes of one packed stored row
    // Separate planes of RGB: a pixel's samples in three rows of their own.
    dpx_packing::PlanePacker planePacker = nullptr;
    std::uint32_t storedRow = 0;  // rows received so far
    std::uint64_t pixelsTaken = 0;
    bool inPieces;
    // A piece packed; pieces side by side, each of their rows `gatheredStride` bytes; or rows
    // being put together from pieces.
    std::vector<unsigned char> pieceCells;
    std::int64_t gatheredRow = 0, gatheredColumn = 0;
    std::size_t gatheredRows = 0, gatheredColumns = 0, gatheredStride = 0;
    // Gathered pieces staged beyond the picture until their row of tiles is whole.
    struct StagedPiece {
        std::int64_t row;
        std::size_t rows;
        std::uint64_t column;  // of its first cell
        std::size_t columns;
        std::uint64_t at;  // where its rows are, one after another
    };
    std::vector<StagedPiece> staged;
    std::uint64_t stageEnd = 0;
    std::vector<unsigned char> stagedRead;
    std::uint64_t assembledCells = 0;  // cells of those rows that have come
    std::size_t assembledRows = 0;
    std::uint32_t storedRowAtChunk = 0;
    std::uint64_t extentAtChunk = 0;
};
