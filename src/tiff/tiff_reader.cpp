// The reader's named functions: thin adapters over the reader context, each opening the file
// anew, with the lines and results they have always had.
#include "tiff/tiff_reader.h"

#include <cstring>
#include <vector>

#include "tiff/chunk_lines.h"
#include "tiff/debug_switches.h"
#include "tiff/entry_table.h"
#include "tiff/reader.h"
#include "tiff/scan_lines.h"

using namespace tiff_debug;

namespace {

// A chunk of rows as the caller asks for it.
struct ChunkRequest {
    int chunkIndex, linesPerStrip, width, hStrip, spp, bps, rowsPerStrip, height;
    const std::int32_t* stripOffsets;
    int endianOrder;
};

// Where a chunk lies in the strips; every row count is already clamped to the image.
struct ChunkLayout {
    std::int64_t nSubStrips = 0;
    std::int64_t iOffset = 0;
    std::int64_t rowInStrip = 0;  // the chunk's first row inside its first sub-strip
    std::int64_t hProc = 0;       // rows per sub-strip before the last one is clamped
};

std::int64_t firstRow(const ChunkRequest& r) {
    return std::int64_t(r.chunkIndex) * r.linesPerStrip;
}

// Rows left in the image from sub-strip `subStrip` of the chunk; only the last one is clamped.
std::int64_t rowsToEnd(const ChunkRequest& r, std::int64_t subStrip) {
    return r.height - (firstRow(r) + subStrip * r.rowsPerStrip);
}

std::int64_t lastSubStripRows(const ChunkRequest& r, const ChunkLayout& c) {
    std::int64_t diff = rowsToEnd(r, c.nSubStrips - 1);
    return diff < c.hProc ? diff : c.hProc;
}

// The three ways a chunk can lie in the strips. Fails for geometry the caller must not produce:
// chunks that do not fit the strips, rows beyond the image, or strips beyond the table.
bool locateChunk(const ChunkRequest& r, ChunkLayout& c) {
    const std::int64_t first = firstRow(r);
    if (r.chunkIndex < 0 || r.linesPerStrip < 0 || r.hStrip < 0 || r.hStrip > r.linesPerStrip ||
        first + r.hStrip > r.height)
        return false;
    if (r.rowsPerStrip == r.height) {  // A: one strip holds the image
        c.nSubStrips = 1;
        c.iOffset = 0;
        c.rowInStrip = first;
        c.hProc = r.hStrip;
        return true;
    }
    if (r.rowsPerStrip <= 0) return false;
    const std::int64_t rps = r.rowsPerStrip;
    const std::int64_t nStrips = (r.height + rps - 1) / rps;
    if (r.linesPerStrip >= rps) {  // B: one or more whole strips
        if (r.linesPerStrip % rps != 0) return false;
        c.nSubStrips = r.hStrip / rps + (r.hStrip % rps > 0 ? 1 : 0);
        c.iOffset = r.hStrip >= r.linesPerStrip
                        ? std::int64_t(r.chunkIndex) * c.nSubStrips
                        : std::int64_t(r.chunkIndex) * (r.linesPerStrip / rps);
        c.hProc = r.hStrip < rps ? r.hStrip : rps;
        c.rowInStrip = 0;
        if (c.nSubStrips > 0 && (c.nSubStrips - 1) * rps + lastSubStripRows(r, c) > r.hStrip)
            return false;
    } else {  // C: part of one strip
        if (r.linesPerStrip == 0 || rps % r.linesPerStrip != 0) return false;
        c.nSubStrips = 1;
        c.iOffset = first / rps;
        c.rowInStrip = first - c.iOffset * rps;
        c.hProc = r.hStrip + c.rowInStrip >= rps ? rps - c.rowInStrip : r.hStrip;
    }
    return c.iOffset + c.nSubStrips <= nStrips;
}

bool readsSamples(int bps, int endianOrder) {
    return bps == 8 || (bps == 16 && (endianOrder == kBigEndian || endianOrder == kLittleEndian));
}

// Copies whole rows of pixels into the caller's buffer, one after another.
class BufferSink : public tiff::RowSink {
  public:
    BufferSink(unsigned char* buffer, std::size_t rowBytes) : at(buffer), rowBytes(rowBytes) {}
    tiff::Failure take(const tiff::SampleRows& samples, const tiff::Rectangle& where) override {
        if (samples.planes != 1 || where.firstColumn != 0) return tiff::Failure::ConvertError;
        for (std::size_t r = 0; r < where.rows; ++r, at += rowBytes)
            std::memcpy(at, samples.plane[0] + r * samples.stride, rowBytes);
        return tiff::Failure::None;
    }

  private:
    unsigned char* at;
    std::size_t rowBytes;
};

int readChunk(tiff::Reader& reader, const ChunkRequest& r, unsigned char* buffer) {
    const tiff::RowFormat format = tiff::rowFormat(r.width, r.spp, r.bps, r.endianOrder, 1);
    const std::uint64_t rowBytes = format.rowBytes;
    ChunkLayout c;
    if (!locateChunk(r, c)) return -1;
    const std::int64_t rps = r.rowsPerStrip;
    tiff::PrintedChunkLines lines;  // the rows that end early, as always
    reader.observe(&lines);
    reader.useStripTable(r.stripOffsets,
                         rps >= r.height || rps <= 0 ? 1 : (r.height + rps - 1) / rps, rps,
                         r.height, format);
    BufferSink sink(buffer, format.rowBytes);

    int rowsRead = 0;
    for (std::int64_t subStrip = 0; subStrip < c.nSubStrips; ++subStrip) {
        const std::int32_t offset = r.stripOffsets[c.iOffset + subStrip];
        const std::uint64_t skip = std::uint64_t(subStrip == 0 ? c.rowInStrip : 0);
        if (_debug2 && subStrip % 20 == 0)
            std::fprintf(stderr,
                         "read_strip_tif%d  endianOrder=%d  strip: %d x %d  offset=%d  "
                         "posit=%llu\n",
                         r.chunkIndex, r.endianOrder, r.width, r.hStrip, offset,
                         (unsigned long long)(skip * rowBytes));
        std::int64_t diff = 0;
        std::int64_t hProc = c.hProc;
        if (subStrip == c.nSubStrips - 1) {
            diff = rowsToEnd(r, subStrip);
            if (diff < hProc) hProc = diff;
        }
        tiff::printSubStripLine(int(subStrip), int(c.iOffset), offset, int(diff), int(hProc),
                                r.hStrip, r.height);
        rowsRead = 0;
        if (!readsSamples(r.bps, r.endianOrder) || rowBytes == 0) continue;
        tiff::Failure stop = tiff::Failure::None;
        rowsRead = reader.readStripRows(c.iOffset + subStrip, skip, hProc, sink, stop);
        if (rowsRead < 0) return rowsRead;
        if (stop != tiff::Failure::None) return int(lastSubStripRows(r, c));
    }
    return rowsRead;
}

// The table of `entries` values that `entry` holds, read whole; false where it cannot be.
bool readWholeTable(tiff::Reader& reader, const tiff::TagEntry& entry, std::uint32_t entries,
                    std::vector<std::uint32_t>& out) {
    tiff::EntryTable table;
    if (!table.open(reader.bytes(), entry, entries, reader.directory().littleEndian)) return false;
    out.resize(entries);
    for (std::uint32_t i = 0; i < entries; ++i) out[i] = table[i];
    return !table.failed();
}

}  // namespace

int getTiffInfo(const char* path, TiffInfo& info) {
    tiff::Reader reader;
    tiff::PrintedScanLines lines;
    return reader.open(path, info, &lines);
}

int arr_from_tiffOffset(const char* path, int nStrips, int tiffOffset, std::int32_t* stripOffsets) {
    tiff::Reader reader;
    TiffInfo info{};
    if (reader.open(path, info) == -1) {
        if (nStrips <= 1) {  // a single strip's offset is the value itself
            stripOffsets[0] = tiffOffset;
            return 1;
        }
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    const std::uint32_t entries = std::uint32_t(nStrips < 1 ? 1 : nStrips);
    const tiff::TagEntry& entry = reader.directory()[tiff::kTagStripOffsets];
    std::vector<std::uint32_t> table;  // this function's own, whole
    if (entry.present && std::int32_t(entry.value) == tiffOffset) {
        if (!readWholeTable(reader, entry, entries, table)) return -2;
    } else if (entries == 1) {
        table.assign(1, std::uint32_t(tiffOffset));
    } else {  // a table the scan did not meet: LONG offsets at tiffOffset
        tiff::TagEntry longTable;
        longTable.type = tiff::kTypeLong;
        longTable.count = entries;
        longTable.value = std::uint32_t(tiffOffset);
        if (!readWholeTable(reader, longTable, entries, table)) return -2;
    }
    const tiff::TagEntry& counts = reader.directory()[tiff::kTagStripByteCounts];
    std::vector<std::uint32_t> byteCounts;
    if (counts.present && !readWholeTable(reader, counts, entries, byteCounts)) return -2;
    for (std::uint32_t i = 0; i < entries; ++i) stripOffsets[i] = std::int32_t(table[i]);
    return int(entries);
}

int read_strip_tif(const char* path, int chunkIndex, int linesPerStrip, int width, int hStrip,
                   int spp, int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
                   int endianOrder, unsigned char* buffer) {
    const ChunkRequest r{chunkIndex, linesPerStrip, width,  hStrip,       spp,
                         bps,        rowsPerStrip,  height, stripOffsets, endianOrder};
    tiff::printChunkEntryLine(chunkIndex, width, hStrip, height, linesPerStrip, rowsPerStrip);
    tiff::Reader reader;
    if (!reader.openUnscanned(path)) {
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    return readChunk(reader, r, buffer);
}
