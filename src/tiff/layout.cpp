#include "tiff/layout.h"

#include <algorithm>

namespace tiff {

bool Layout::build(ByteSource& source, const Directory& dir, const ImageDescription& image,
                   std::uint64_t bytesPerRow) {
    pictureHeight = image.height;
    rowsPerStrip = image.rowsPerStrip;
    // TIFF 6.0: a missing, negative (4294967295 included) or oversized RowsPerStrip is one strip.
    if (rowsPerStrip <= 0 || rowsPerStrip > pictureHeight) rowsPerStrip = pictureHeight;
    nStrips = rowsPerStrip > 0 ? (pictureHeight + rowsPerStrip - 1) / rowsPerStrip : 1;
    rowBytes = bytesPerRow;
    callerOffsets = nullptr;
    const std::uint32_t entries = std::uint32_t(nStrips < 1 ? 1 : nStrips);
    if (!offsets.open(source, dir[kTagStripOffsets], entries, dir.littleEndian)) return false;
    withByteCounts = dir[kTagStripByteCounts].present;
    return !withByteCounts ||
           byteCounts.open(source, dir[kTagStripByteCounts], entries, dir.littleEndian);
}

void Layout::useTable(const std::int32_t* table, std::int64_t n, std::int64_t rps,
                      std::int64_t rows, std::uint64_t bytesPerRow) {
    callerOffsets = table;
    nStrips = n;
    rowsPerStrip = rps;
    pictureHeight = rows;
    rowBytes = bytesPerRow;
    withByteCounts = false;
}

std::int64_t Layout::rowsIn(std::int64_t block) const {
    return std::min<std::int64_t>(rowsPerStrip, pictureHeight - block * rowsPerStrip);
}

std::int32_t Layout::offsetEntry(std::int64_t block) {
    return callerOffsets ? callerOffsets[block] : std::int32_t(offsets[std::uint32_t(block)]);
}

Block Layout::block(std::int64_t s) {
    Block b;
    b.offset = std::uint32_t(offsetEntry(s));
    b.firstRow = s * rowsPerStrip;
    b.rows = rowsIn(s);
    b.bytes = withByteCounts ? byteCounts[std::uint32_t(s)] : std::uint64_t(b.rows) * rowBytes;
    return b;
}

std::uint64_t Layout::contiguousEnd(std::int64_t s, std::uint64_t reach) {
    const Block first = block(s);
    if (s >= runFirst && s <= runLast && (runWhole || runEnd >= first.offset + reach))
        return runEnd;
    // Followed twice as far as asked, so that the blocks after this one find it again.
    const std::uint64_t far = first.offset + 2 * reach;
    runFirst = s;
    runEnd = first.offset + first.bytes;
    runWhole = true;
    std::int64_t next = s + 1;
    for (; next < nStrips; ++next) {
        if (runEnd >= far) {  // far enough for the reads ahead: the rest of the run waits
            runWhole = false;
            break;
        }
        const Block b = block(next);
        if (b.offset != runEnd) break;
        runEnd += b.bytes;
    }
    runLast = next - 1;
    return runEnd;
}

std::uint64_t Layout::largestByteCount() {
    std::uint64_t largest = 0;
    if (withByteCounts)
        for (std::int64_t s = 0; s < nStrips; ++s)
            largest = std::max<std::uint64_t>(largest, byteCounts[std::uint32_t(s)]);
    return largest;
}

}  // namespace tiff
