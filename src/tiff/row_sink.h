#pragma once

#include <cstddef>
#include <cstdint>

#include "tiff/outcome.h"

namespace tiff {

// Rows of samples as a block hands them on: whole pixels in `plane[0]` (one plane), or the
// three samples of each pixel in three planes of their own (PlanarConfiguration 2). Row r of
// plane p starts at plane[p] + r * stride.
struct SampleRows {
    unsigned char* plane[3] = {};
    int planes = 1;
    std::size_t stride = 0;
};

// Where samples lie in the stored picture: `rows` rows of `columns` pixels from stored row
// `firstRow` and column `firstColumn` on. Whole rows are as wide as the picture, from column 0.
struct Rectangle {
    std::int64_t firstRow = 0;
    std::int64_t firstColumn = 0;
    std::size_t rows = 0;
    std::size_t columns = 0;
};

// The order a layout's rectangles come in, which the reader declares before the first one.
enum class RectangleOrder {
    WholeRows,  // whole rows, top to bottom (strips, of every plane together)
    // A row of tiles after another, each left to right: its rectangles put together into whole
    // rows (uncompressed tiles a band across at a time, small ones through a codec whole) ...
    RowsOfTiles,
    // ... or handed on a tile at a time, in pieces of its rows, each to be put in its place
    // (tiles through a codec whose row does not fit the sink's room).
    TilePieces,
};

// Receives the picture's samples (16-bit samples in host order) a rectangle at a time, in the
// order the layout reads them: whole rows top to bottom, or a row of tiles after another, each
// row of tiles left to right, its tiles' rectangles top to bottom.
class RowSink {
  public:
    virtual ~RowSink() = default;
    // What it made of them: None (written), or why it stops the read: WriteOutput, the output's
    // failure; ConvertError, the reader's fault (samples in a shape or an order the sink was not
    // told of), never the file's.
    virtual Failure take(const SampleRows& samples, const Rectangle& where) = 0;
};

}  // namespace tiff
