#pragma once

// Between the reader and the DPX writer: takes rows in the order the TIFF stores them and puts
// each pixel where the picture shows it (TIFF Orientation), in a few MiB whatever the image.

#include <cstdint>
#include <vector>

#include "dpx/dpx_writer.h"
#include "main/output_file.h"
#include "tiff/row_sink.h"

struct PictureLayout {
    int width;   // as stored
    int height;  // as stored
    int orientation;
};

class PictureWriter : public tiff::RowSink {
  public:
    // Takes the rectangles in the `order` the reader declares. Orientations 5 to 8 keep their
    // bands in the output file, beyond the picture. Tile pieces (large tiles through a codec)
    // come a tile at a time: pieces side by side are gathered and kept beyond the picture until
    // their row of tiles is whole, then put in place in whole rows (turned a quarter, each
    // piece's columns where they lie); else whole rows, or the rectangles of a row of tiles
    // left to right, put together into whole rows first.
    // A quarter turn holds a band of at most `turnBand` bytes (turnBand(layout) where 0).
    PictureWriter(DPXWriter& writer, OutputFile& output, const PictureLayout& layout,
                  tiff::RectangleOrder order = tiff::RectangleOrder::WholeRows,
                  std::size_t turnBand = 0);

    // The band a quarter turn would hold; 0 for the other orientations.
    static std::size_t turnBand(const PictureLayout& l);

    // Orientations 3 to 8 write rows out of order, which needs an output that can seek.
    static bool needsSeekableOutput(int orientation) { return orientation >= 3; }
    // The DPX's width and height: turned for orientations 5 to 8.
    static int shownWidth(const PictureLayout& l) {
        return l.orientation >= 5 ? l.height : l.width;
    }
    static int shownHeight(const PictureLayout& l) {
        return l.orientation >= 5 ? l.width : l.height;
    }

    // WriteFailed, to stop the reader, once writing the output has failed; CannotTake for a
    // rectangle out of the order the picture's layout declares.
    tiff::SinkStatus take(const tiff::SampleRows& samples, const tiff::Rectangle& where) override;
    // What writing has come to so far: no failure, or a failed write.
    Failure failure() const { return output.failed() ? Failure::WriteOutput : Failure::None; }

    // Marks the start of a chunk of rows ...
    void chunkBegins();
    // ... and, when its read fails, writes what earlier chunks left in the band, drops the
    // rest, and returns the length of output to keep.
    std::uint64_t abandonChunk();
    // Writes what is still held, after the last row.
    void finish();

  private:
    // A band of stored rows, kept turned in the scratch space: for each stored column, its
    // cells in shown order.
    struct SpilledBand {
        std::uint32_t firstRow;
        std::uint32_t rows;
        std::uint64_t at;
    };

    // `pixels` pixels of row `row` of `samples` from column `column` on, packed into cells;
    // samples with no planes are cells already (rows put together from pieces).
    void pack(const tiff::SampleRows& samples, std::size_t row, std::size_t column,
              std::size_t pixels, unsigned char* cells) const;
    tiff::SinkStatus status() const {
        return output.failed() ? tiff::SinkStatus::WriteFailed : tiff::SinkStatus::Written;
    }
    tiff::SinkStatus piece(const tiff::SampleRows& samples, std::int64_t firstRow,
                           std::int64_t firstColumn, std::size_t rowCount, std::size_t columns);
    tiff::SinkStatus gather(const tiff::SampleRows& samples, std::int64_t firstRow,
                            std::int64_t firstColumn, std::size_t rowCount, std::size_t columns);
    void writeGathered();
    void flushStaged();
    tiff::SinkStatus assemble(const tiff::SampleRows& samples, std::int64_t firstRow,
                              std::int64_t firstColumn, std::size_t rowCount, std::size_t columns);
    void packPiece(const tiff::SampleRows& samples, std::size_t rowCount, std::size_t columns,
                   unsigned char* cells, std::size_t stride);
    tiff::SinkStatus place(const tiff::SampleRows& samples, std::size_t rowCount);
    void placeRows(const tiff::SampleRows& samples, std::size_t rowCount);
    void spillBand();
    void spillWideRow(std::uint32_t row, const tiff::SampleRows& samples, std::size_t r);
    void assembleTurned(std::uint32_t rowsToUse);
    bool gatherBand(const SpilledBand& band, std::uint32_t rowsToUse, std::size_t c0, std::size_t g,
                    std::size_t x0, std::size_t w);

    DPXWriter& writer;
    OutputFile& output;
    std::ostream& out;
    PictureLayout layout;
    std::vector<SpilledBand> spilled;
    std::uint64_t scratchEnd = 0;
    std::size_t cellBytes;
    std::size_t rowCells;              // bytes of one packed stored row
    std::uint32_t storedRow = 0;       // rows received so far
    std::vector<unsigned char> block;  // packed rows on their way out
    std::size_t bandRows = 0;          // rows held in the band (orientations 5 to 8)
    std::size_t bandCapacity = 0;
    bool wideRows = false;  // a stored row larger than a band: spilled a piece at a time
    std::uint32_t bandFirstRow = 0;
    std::vector<unsigned char> run;
    bool inPieces;
    // A piece packed, then a turned column of it; pieces side by side, each of their rows
    // `gatheredStride` bytes; or rows being put together from pieces.
    std::vector<unsigned char> pieceCells;
    std::int64_t gatheredRow = 0, gatheredColumn = 0;
    std::size_t gatheredRows = 0, gatheredColumns = 0, gatheredStride = 0;
    // Gathered pieces staged beyond the picture until their row of tiles is whole.
    struct StagedPiece {
        std::int64_t row;
        std::size_t rows;
        std::uint64_t x;  // the shown column of its first cell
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
