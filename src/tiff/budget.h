#pragma once

// The reader's memory, planned once when the blocks are prepared, before the output is opened:
// how many rows are decoded and handed on at a time, how many blocks are decoded ahead and by
// how many workers, or why the picture cannot be converted within the bound at all. Every
// buffer of the reader takes its size from here. Three parts: the fixed set (8 MiB at one core,
// whatever the picture's area), what a stream declares it needs (up to kStreamStateLimit), and
// the workers' blocks in flight.

#include <cstddef>
#include <cstdint>

#include "tiff/layout.h"

namespace tiff {

// How many workers decode ahead, and how many blocks may be queued or decoded at a time.
struct DecodePolicy {
    unsigned workers = 0;
    std::size_t inFlight = 0;
    // The compressed and decoded bytes of one job, at most: one block, or a run of small ones.
    std::size_t jobBytes = 0;
};

// The one choice between the two ways: workers pay off for LZW and Deflate (PackBits costs less
// than handing blocks over) with several blocks, and `workers` workers to be had (the cores the
// process may use). Small blocks take `aheadBytes` and 2 MiB a worker, queued or decoded
// together; a stream's large blocks (strips of many rows) are decoded whole, one a worker and
// one more, out of the stream's allotment. `rowBytes` is a stored row of one block (of one plane).
DecodePolicy decodePolicy(int compression, Layout& layout, std::uint64_t rowBytes, unsigned workers,
                          std::uint64_t aheadBytes = 3 << 20);

// What the budget is planned from: the picture, its blocks, and what the sink keeps of a row.
struct BudgetRequest {
    int compression = 1;
    bool decoded = false;         // through a codec (YCbCr's unpacking included)
    std::uint64_t rowBytes = 0;   // a row of the picture, all samples, as decoded
    std::uint64_t blockRow = 0;   // a stored row of one block of one plane, as decoded
    std::uint64_t sinkRow = 0;    // bytes the sink keeps for one row of the picture
    std::uint64_t sinkPixel = 0;  // ... and for one pixel of a piece of a tile
    // What the codec holds of its own beside the rows (YCbCr's unpacking), a row's worth.
    std::uint64_t codecRows = 0;
    // The band the sink would hold to turn the picture a quarter (0: no quarter turn).
    std::uint64_t turnBand = 0;
    bool severalScans = false;  // the first JPEG block's stream has several scans
    unsigned workers = 0;       // workers to be had
};

struct Budget {
    // A row of the picture (or of its blocks) takes more than the bound allows. Tiles are at
    // most 65536 pixels or the picture's width wide (Layout): a row of them alone always fits.
    bool tooWide = false;
    std::size_t sliceRows = 1;  // rows of a block (of every plane) decoded and handed on at a time
    std::size_t bandRows = 1;   // rows of uncompressed blocks side by side read at a time
    // Rows of a tile handed to the sink as one piece: the sink holds two side by side.
    std::size_t pieceRows = SIZE_MAX;
    // Tiles through a codec so small that the sink holds a row of them: each handed on whole,
    // left to right, and put together into whole rows (else placed a piece at a time).
    bool wholeTileRows = false;
    // The band the sink may hold for a quarter turn: what it asked for, or less where a JPEG
    // decoder's coefficients need the room.
    std::size_t turnBand = 0;
    // Uncompressed tiles: a row of them that lies together in the file and takes at most this
    // is read with one read (0: never).
    std::size_t chunkBytes = 0;
    // The most a JPEG stream of several scans may take for its coefficients, decoded inline.
    std::size_t jpegCoefficients = 0;
    DecodePolicy decode;
    // Separate planes decoded ahead, each plane's block whole (else inline, a slice of each).
    bool planesAhead = false;
    // The most a ZSTD window or LZMA dictionary, and a large WebP block's picture, may take, on
    // top of the rest: streams that need more are refused by name.
    std::size_t windowBytes = 0;
    std::size_t webpHeldLimit = 0;
};

Budget planBudget(const BudgetRequest& request, Layout& layout);

}  // namespace tiff
