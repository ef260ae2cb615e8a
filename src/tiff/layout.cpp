#include "tiff/layout.h"

#include <algorithm>

#include "platform/checked_size.h"
#include "tiff/rows.h"

namespace tiff {

namespace {

// A tile dimension: a whole number, a multiple of 16 (TIFF 6.0 section 15); 0 when it is not.
std::int64_t tileSize(const TagEntry& e) {
    return e.present && e.first > 0 && e.first % 16 == 0 ? e.first : 0;
}

// The largest tile dimension that a picture dimension of `pictureSize` can take.
std::int64_t boundOfTile(std::int64_t pictureSize) {
    return std::max<std::int64_t>(65536, (pictureSize + 15) / 16 * 16);
}

}  // namespace

Failure Layout::build(ByteSource& source, const Directory& dir, const ImageDescription& image,
                      std::uint64_t bytesPerRow) {
    pictureHeight = image.height;
    pictureWidth = image.width;
    blockWidth = pictureWidth;
    callerOffsets = nullptr;
    nPlanes = image.separatePlanes ? image.samplesPerPixel : 1;
    rowBytes =
        image.separatePlanes ? storedRowBytes(image.width, 1, image.bitsPerSample) : bytesPerRow;
    across = 1;
    tiles = image.tiled;
    if (tiles) return buildTiles(source, dir, image);
    rowsPerStrip = image.rowsPerStrip;
    // TIFF 6.0: a missing, negative (4294967295 included) or oversized RowsPerStrip is one strip.
    if (rowsPerStrip <= 0 || rowsPerStrip > pictureHeight) rowsPerStrip = pictureHeight;
    nChunks = rowsPerStrip > 0 ? (pictureHeight + rowsPerStrip - 1) / rowsPerStrip : 1;
    if (nChunks < 1) nChunks = 1;
    if (!countBlocks(1)) return Failure::ReadInput;
    withByteCounts = dir[kTagStripByteCounts].present;
    return openTables(source, dir, dir[kTagStripOffsets], dir[kTagStripByteCounts])
               ? Failure::None
               : Failure::ReadInput;
}

bool Layout::countBlocks(std::int64_t blocksAcross) {
    // A table holds at most 2^32 - 1 entries.
    const platform::CheckedSize n = platform::CheckedSize(std::uint64_t(blocksAcross)) *
                                    std::uint64_t(nChunks) * std::uint64_t(nPlanes);
    if (!n.within(UINT32_MAX)) return false;
    nBlocks = std::int64_t(n.value());
    return true;
}

bool Layout::openTables(ByteSource& source, const Directory& dir, const TagEntry& offsetsEntry,
                        const TagEntry& countsEntry) {
    const std::uint32_t entries = std::uint32_t(nBlocks);
    // Each plane's table spans the entries of all planes, because lookups pass the block's number
    // in the whole table, not within its plane.
    offsets.assign(std::size_t(nPlanes), EntryTable());
    byteCounts.assign(withByteCounts ? std::size_t(nPlanes) : 0, EntryTable());
    for (EntryTable& t : offsets)
        if (!t.open(source, offsetsEntry, entries, dir.littleEndian)) return false;
    for (EntryTable& t : byteCounts)
        if (!t.open(source, countsEntry, entries, dir.littleEndian)) return false;
    return true;
}

Failure Layout::buildTiles(ByteSource& source, const Directory& dir,
                           const ImageDescription& image) {
    const std::int64_t width = tileSize(dir[kTagTileWidth]);
    const std::int64_t length = tileSize(dir[kTagTileLength]);
    if (width == 0 || length == 0 || pictureWidth <= 0 || pictureHeight <= 0)
        return Failure::ReadInput;
    // A tile row is decoded whole: no wider than the picture's rows may be, or than 65536; and
    // a tile is no taller than the picture (rounded up to 16) or 65536. Larger numbers describe
    // no picture that was ever written, and would overflow every size taken from them.
    if (width > boundOfTile(pictureWidth) || length > boundOfTile(pictureHeight))
        return Failure::BadDimension;
    blockWidth = width;
    rowsPerStrip = length;
    rowBytes = storedRowBytes(width, image.separatePlanes ? 1 : image.samplesPerPixel,
                              image.bitsPerSample);
    across = (pictureWidth + width - 1) / width;
    nChunks = (pictureHeight + length - 1) / length;
    if (!countBlocks(across)) return Failure::ReadInput;
    withByteCounts = true;
    return openTables(source, dir, tileOffsets(dir), tileByteCounts(dir)) ? Failure::None
                                                                          : Failure::ReadInput;
}

// Keeps the caller's pointer, not a copy, so the array must outlive the lookups.
void Layout::useTable(const std::int32_t* table, std::int64_t n, std::int64_t rps,
                      std::int64_t rows, std::uint64_t bytesPerRow) {
    callerOffsets = table;
    nBlocks = nChunks = n;
    across = 1;
    nPlanes = 1;
    tiles = false;
    rowsPerStrip = rps;
    pictureHeight = rows;
    rowBytes = bytesPerRow;
    withByteCounts = false;
}

std::int64_t Layout::rowsIn(std::int64_t chunk) const {
    return std::min<std::int64_t>(rowsPerStrip, pictureHeight - chunk * rowsPerStrip);
}

std::int32_t Layout::offsetEntry(std::int64_t block) {
    return callerOffsets ? callerOffsets[block]
                         : std::int32_t(offsets[std::size_t(planeOf(block))][std::uint32_t(block)]);
}

Block Layout::block(std::int64_t s) {
    Block b;
    b.offset = callerOffsets ? std::uint32_t(callerOffsets[s])
                             : offsets[std::size_t(planeOf(s))][std::uint32_t(s)];
    const std::int64_t inPlane = s % (nChunks * across);
    const std::int64_t chunk = inPlane / across;
    b.firstRow = chunk * rowsPerStrip;
    b.rows = tiles ? rowsPerStrip : rowsIn(chunk);
    b.firstColumn = inPlane % across * blockWidth;
    b.columns = blockWidth;
    b.plane = nPlanes > 1 ? int(s / (nChunks * across)) : -1;
    b.bytes = withByteCounts ? byteCounts[std::size_t(planeOf(s))][std::uint32_t(s)]
                             : (platform::CheckedSize(std::uint64_t(b.rows)) * rowBytes).value();
    return b;
}

std::uint64_t Layout::contiguousEnd(std::int64_t s, std::uint64_t reach) {
    const Block first = block(s);
    Run& run = runs[planeOf(s) % 3];
    if (s >= run.first && s <= run.last && (run.whole || run.end >= first.offset + reach))
        return run.end;
    // Followed twice as far as asked, so that the blocks after this one find it again.
    const std::uint64_t far = first.offset + 2 * reach;
    run.first = s;
    run.end = first.offset + first.bytes;
    run.whole = true;
    std::int64_t next = s + 1;
    for (; next < nBlocks; ++next) {
        if (run.end >= far) {  // far enough for the reads ahead: the rest of the run waits
            run.whole = false;
            break;
        }
        const Block b = block(next);
        if (b.offset != run.end) break;
        run.end += b.bytes;
    }
    run.last = next - 1;
    return run.end;
}

std::uint64_t Layout::largestByteCount() {
    std::uint64_t largest = 0;
    if (withByteCounts)
        for (std::int64_t s = 0; s < nBlocks; ++s)
            largest = std::max<std::uint64_t>(
                largest, byteCounts[std::size_t(planeOf(s))][std::uint32_t(s)]);
    return largest;
}

}  // namespace tiff
