#pragma once

// The layout: the picture's blocks (today its strips), each with its extent in the file and
// the rows it holds, from the description and the strip tables. Built and checked once,
// before anything is read of the picture; the tables are read a window at a time.

#include <cstdint>

#include "tiff/byte_source.h"
#include "tiff/directory.h"
#include "tiff/entry_table.h"
#include "tiff/image_description.h"

namespace tiff {

struct Block {
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;  // StripByteCounts, or the rows' bytes where the file has none
    std::int64_t firstRow = 0;
    std::int64_t rows = 0;
};

class Layout {
  public:
    // The strips of directory 0: RowsPerStrip missing, 0 or beyond the height is one strip.
    // False when a table is not SHORT or LONG, too short, or not in the file.
    bool build(ByteSource& source, const Directory& dir, const ImageDescription& image,
               std::uint64_t rowBytes);
    // Strips at the caller's offsets, without byte counts: rowsPerStrip as given.
    void useTable(const std::int32_t* offsets, std::int64_t nStrips, std::int64_t rowsPerStrip,
                  std::int64_t height, std::uint64_t rowBytes);

    std::int64_t blocks() const { return nStrips; }
    std::int64_t rowsPerBlock() const { return rowsPerStrip; }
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
    std::int64_t rowsIn(std::int64_t block) const;

    const std::int32_t* callerOffsets = nullptr;
    EntryTable offsets, byteCounts;
    bool withByteCounts = false;
    std::int64_t nStrips = 0, rowsPerStrip = 0, pictureHeight = 0;
    std::uint64_t rowBytes = 0;
    // The last run found by contiguousEnd: blocks runFirst..runLast end at runEnd.
    std::int64_t runFirst = -1, runLast = -1;
    std::uint64_t runEnd = 0;
    bool runWhole = false;  // the run was followed to its end, not only as far as wanted
};

}  // namespace tiff
