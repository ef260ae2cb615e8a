#pragma once

// The picture as TIFF Orientation shows it: packed rows of the stored picture, and pieces of
// them, put where the DPX (always top-left) shows each pixel. Mirrored and bottom-up rows go
// out in groups; a quarter turn (5 to 8) goes through scratch space beyond the picture in the
// output file, in a few MiB whatever the image.

#include <cstdint>
#include <vector>

#include "dpx/dpx_writer.h"
#include "main/output_file.h"

struct PictureLayout {
    int width;   // as stored
    int height;  // as stored
    int orientation;
};

// Stored rows as the shown picture takes them: `pixels` pixels of row `row` (from 0) from
// column `column` on, packed into cells.
class StoredRows : public DPXWriter::RowPacker {
  public:
    explicit StoredRows(std::size_t width) : width(width) {}
    virtual void pack(std::size_t row, std::size_t column, std::size_t pixels,
                      unsigned char* cells) const = 0;
    void PackRow(std::size_t row, unsigned char* cells) const final { pack(row, 0, width, cells); }

  protected:
    ~StoredRows() = default;

  private:
    std::size_t width;
};

class ShownPicture {
  public:
    // Whole rows come in order unless `inPieces`: tiles a piece at a time, whose pieces are
    // put in place as they come (turned a quarter) or in rows of their own.
    // A quarter turn of whole rows holds a band of at most `turnBand` bytes (turnBand(layout)
    // where 0).
    ShownPicture(DPXWriter& writer, OutputFile& output, const PictureLayout& layout, bool inPieces,
                 std::size_t turnBand);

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
    bool turned() const { return layout.orientation >= 5; }

    // `count` whole stored rows from stored row `firstRow` on ...
    void rows(std::int64_t firstRow, const StoredRows& from, std::size_t count);
    // ... or packed already, one after another; their cells may be moved about in place.
    void cellRows(std::int64_t firstRow, unsigned char* cells, std::size_t count);
    // A piece of stored row `row`, `columns` cells from column `column` on (orientations 1 to
    // 4); its cells may be moved about in place.
    void pieceRow(std::int64_t row, std::int64_t column, unsigned char* cells, std::size_t columns);
    // A piece of `rowCount` rows, `stride` bytes apart, turned a quarter (orientations 5 to 8).
    void turnedPiece(std::int64_t firstRow, std::int64_t firstColumn, const unsigned char* cells,
                     std::size_t rowCount, std::size_t columns, std::size_t stride);

    // The picture of the whole rows below stored row `rowsKept` (the rest 0) where the rows
    // beyond would not stay; the length of output to keep, given what it was when those rows
    // had come (`extentThen`).
    std::uint64_t abandonAfter(std::uint32_t rowsKept, std::uint64_t extentThen);
    // What is still held, after the last row.
    void finish();

  private:
    // A band of stored rows, kept turned in the scratch space: for each stored column, its
    // cells in shown order.
    struct SpilledBand {
        std::uint32_t firstRow;
        std::uint32_t rows;
        std::uint64_t at;
    };

    // What the orientation does: rows mirrored (2, 3), bottom up (3, 4), or turned (5 to 8):
    // stored column c shown as row c (5, 6) or width - 1 - c (7, 8), its stored rows across
    // that row left to right (5, 8) or right to left (6, 7).
    bool mirrored() const { return layout.orientation == 2 || layout.orientation == 3; }
    bool bottomUp() const { return layout.orientation == 3 || layout.orientation == 4; }
    bool columnsDown() const { return layout.orientation == 5 || layout.orientation == 6; }
    bool ascending() const { return layout.orientation == 5 || layout.orientation == 8; }

    void flipRows(std::int64_t firstRow, const StoredRows& from, std::size_t count);
    void bandRows(std::int64_t firstRow, const StoredRows& from, std::size_t count);
    void spillBand();
    void spillWideRow(std::uint32_t row, const StoredRows& from, std::size_t r);
    void assembleTurned(std::uint32_t rowsToUse);
    bool gatherBand(const SpilledBand& band, std::uint32_t rowsToUse, std::size_t c0, std::size_t g,
                    std::size_t x0, std::size_t w);

    DPXWriter& writer;
    OutputFile& output;
    std::ostream& out;
    PictureLayout layout;
    bool inPieces;
    std::size_t cellBytes;
    std::size_t rowCells;              // bytes of one packed stored row
    std::vector<unsigned char> block;  // packed rows on their way out
    // A quarter turn of whole rows: the band being filled, and the bands in the scratch space.
    std::vector<SpilledBand> spilled;
    std::uint64_t scratchEnd = 0;
    std::size_t heldRows = 0;  // rows held in the band
    std::size_t bandCapacity = 0;
    bool wideRows = false;  // a stored row larger than a band: spilled a piece at a time
    std::uint32_t bandFirstRow = 0;
    std::vector<unsigned char> run;
};
