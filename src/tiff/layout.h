#pragma once

// The layout: the picture's blocks, each with its extent in the file and the rows and columns
// it holds, from the description and the strip or tile tables. Blocks are strips, the strips of
// each plane (PlanarConfiguration 2: plane 0's, then plane 1's, ...), or tiles, chunky or one
// set a plane. Built and checked once, before anything is read of the picture; the tables are
// read a window at a time.
//
// The picture is read by chunks: a strip (with the same strip of every plane), or a row of
// tiles.

#include <cstdint>
#include <vector>

#include "tiff/byte_source.h"
#include "tiff/directory.h"
#include "tiff/entry_table.h"
#include "tiff/image_description.h"
#include "tiff/outcome.h"

namespace tiff {

struct Block {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;  // the byte count, or the rows' bytes where the file has none
    std::int64_t firstRow = 0;
    std::int64_t rows = 0;  // as stored: a tile's padding rows included
    std::int64_t firstColumn = 0;
    std::int64_t columns = 0;  // as stored: the tile width, or the picture's
    int plane = -1;            // -1: every sample of a pixel together
};

class Layout {
  public:
    // The strips or tiles of directory 0: RowsPerStrip missing, 0 or beyond the height is one
    // strip. ReadInput when a table is not SHORT or LONG, too short, or not in the file, or
    // when the tiles are missing a tag or are not multiples of 16; BadDimension when they are
    // wider or taller than both 65536 and the picture (rounded up to 16). After it, every
    // number of the layout is bounded by the picture's. `rowBytes` is the bytes of a stored row
    // of the picture, all samples.
    Failure build(ByteSource& source, const Directory& dir, const ImageDescription& image,
                  std::uint64_t rowBytes);
    // Strips at the caller's offsets, without byte counts: rowsPerStrip as given.
    void useTable(const std::int32_t* offsets, std::int64_t nStrips, std::int64_t rowsPerStrip,
                  std::int64_t height, std::uint64_t rowBytes);

    std::int64_t blocks() const { return nBlocks; }
    std::int64_t rowsPerBlock() const { return rowsPerStrip; }
    bool tiled() const { return tiles; }
    std::int64_t columnsPerBlock() const { return blockWidth; }
    int planes() const { return nPlanes; }
    // Chunks: strips of a plane, or rows of tiles; blocks a chunk has in each plane.
    std::int64_t chunks() const { return nChunks; }
    std::int64_t blocksAcross() const { return across; }
    // Block `across` of chunk `chunk` in plane `plane` (0 where the planes are together).
    std::int64_t blockOf(std::int64_t chunk, std::int64_t across, int plane) const {
        return (std::int64_t(plane) * nChunks + chunk) * this->across + across;
    }
    // The block read k-th: in the table's order, but with separate planes each strip or tile of
    // every plane in turn (plane 0's, 1's, ...), as they are read together.
    std::int64_t inReadingOrder(std::int64_t k) const {
        if (nPlanes == 1) return k;
        const std::int64_t group = k / nPlanes;
        return blockOf(group / across, group % across, int(k % nPlanes));
    }
    std::int64_t height() const { return pictureHeight; }
    bool hasByteCounts() const { return withByteCounts; }
    // The table's entry for a block, as the diagnostic lines show it.
    std::int32_t offsetEntry(std::int64_t block);
    Block block(std::int64_t block);
    // Where the run of blocks that follow one another in the file from `block` on ends, looked
    // for at least `reach` bytes past the block's start: one read may take them together.
    std::uint64_t contiguousEnd(std::int64_t block, std::uint64_t reach);
    // The largest byte count of all blocks (0 without the table).
    std::uint64_t largestByteCount();

  private:
    std::int64_t rowsIn(std::int64_t chunk) const;

    Failure buildTiles(ByteSource& source, const Directory& dir, const ImageDescription& image);
    // nBlocks from `blocksAcross` a chunk, the chunks and the planes; false past a table's size.
    bool countBlocks(std::int64_t blocksAcross);

    bool openTables(ByteSource& source, const Directory& dir, const TagEntry& offsetsEntry,
                    const TagEntry& countsEntry);
    int planeOf(std::int64_t block) const {
        return nPlanes > 1 ? int(block / (nChunks * across)) : 0;
    }

    const std::int32_t* callerOffsets = nullptr;
    // A window of each table for each plane: the planes' blocks are read in turn, and one
    // window would move from plane to plane at every block.
    std::vector<EntryTable> offsets, byteCounts;
    bool withByteCounts = false;
    bool tiles = false;
    int nPlanes = 1;
    // rowsPerStrip is the tile length for tiles; across is 1 for strips.
    std::int64_t nBlocks = 0, nChunks = 0, across = 1, rowsPerStrip = 0, pictureHeight = 0;
    std::int64_t pictureWidth = 0, blockWidth = 0;
    std::uint64_t rowBytes = 0;  // of a stored row of one block
    // The last run found by contiguousEnd in each plane (read in turn, each its own run):
    // blocks first..last end at `end`.
    struct Run {
        std::int64_t first = -1, last = -1;
        std::uint64_t end = 0;
        bool whole = false;  // the run was followed to its end, not only as far as wanted
    };
    Run runs[3];
};

}  // namespace tiff
