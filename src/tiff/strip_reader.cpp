// Strip-offset table and chunk reader for uncompressed, interleaved strips.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tiff/byte_order.h"
#include "tiff/debug_switches.h"
#include "tiff/diagnostic_line.h"
#include "tiff/strip_offsets_entry.h"
#include "tiff/tiff_reader.h"

using namespace tiff_debug;

namespace {

bool hostIsLittleEndian() {
    const std::uint16_t probe = 1;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

bool mulFits(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    return !__builtin_mul_overflow(a, b, &product);
}

// Where a chunk lies in the strips; every row count is already clamped to the image.
struct ChunkLayout {
    std::int64_t nSubStrips = 0;
    std::int64_t iOffset = 0;
    std::uint64_t posit = 0;  // byte position of the first row inside the first sub-strip
    std::int64_t hProc = 0;   // rows per sub-strip before the last one is clamped
};

struct ChunkRequest {
    std::int64_t chunkIndex, linesPerStrip, hStrip, rowsPerStrip, height;
    std::uint64_t rowBytes;
    std::int64_t firstRow() const { return chunkIndex * linesPerStrip; }
};

// Rows left in the image from sub-strip `subStrip` of the chunk; only the last one is clamped.
std::int64_t rowsToEnd(const ChunkRequest& r, std::int64_t subStrip) {
    return r.height - (r.firstRow() + subStrip * r.rowsPerStrip);
}

std::int64_t lastSubStripRows(const ChunkRequest& r, const ChunkLayout& c) {
    std::int64_t diff = rowsToEnd(r, c.nSubStrips - 1);
    return diff < c.hProc ? diff : c.hProc;
}

// The three ways a chunk can lie in the strips. Fails for geometry the caller must not produce:
// chunks that do not fit the strips, rows beyond the image, or strips beyond the table.
bool locateChunk(const ChunkRequest& r, ChunkLayout& c) {
    const std::int64_t firstRow = r.firstRow();
    if (r.chunkIndex < 0 || r.linesPerStrip < 0 || r.hStrip < 0 || r.hStrip > r.linesPerStrip ||
        firstRow + r.hStrip > r.height)
        return false;
    if (r.rowsPerStrip == r.height) {  // A: one strip holds the image
        c.nSubStrips = 1;
        c.iOffset = 0;
        if (!mulFits(std::uint64_t(firstRow), r.rowBytes, c.posit)) return false;
        c.hProc = r.hStrip;
        return true;
    }
    if (r.rowsPerStrip <= 0) return false;
    const std::int64_t rps = r.rowsPerStrip;
    const std::int64_t nStrips = (r.height + rps - 1) / rps;
    if (r.linesPerStrip >= rps) {  // B: one or more whole strips
        if (r.linesPerStrip % rps != 0) return false;
        c.nSubStrips = r.hStrip / rps + (r.hStrip % rps > 0 ? 1 : 0);
        c.iOffset = r.hStrip >= r.linesPerStrip ? r.chunkIndex * c.nSubStrips
                                                : r.chunkIndex * (r.linesPerStrip / rps);
        c.hProc = r.hStrip < rps ? r.hStrip : rps;
        c.posit = 0;
        if (c.nSubStrips > 0 && (c.nSubStrips - 1) * rps + lastSubStripRows(r, c) > r.hStrip)
            return false;
    } else {  // C: part of one strip
        if (r.linesPerStrip == 0 || rps % r.linesPerStrip != 0) return false;
        c.nSubStrips = 1;
        c.iOffset = firstRow / rps;
        const std::int64_t rowInStrip = firstRow - c.iOffset * rps;
        c.hProc = r.hStrip + rowInStrip >= rps ? rps - rowInStrip : r.hStrip;
        c.posit = std::uint64_t(rowInStrip) * r.rowBytes;
    }
    return c.iOffset + c.nSubStrips <= nStrips;
}

void swapWords(unsigned char* p, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) {
        std::uint16_t v;
        std::memcpy(&v, p + 2 * i, 2);
        v = std::uint16_t(v << 8 | v >> 8);
        std::memcpy(p + 2 * i, &v, 2);
    }
}

// Reads `rows` whole rows with one block read; 16-bit samples end in host order. Returns the
// rows read, or minus the rows read before the one that could not be read whole (-1 for none).
std::int64_t readRows(std::FILE* f, unsigned char* dst, std::int64_t rows, std::uint64_t rowBytes,
                      int bps, int endianOrder) {
    std::uint64_t want;
    if (!mulFits(std::uint64_t(rows), rowBytes, want)) return -1;
    const std::uint64_t got = std::fread(dst, 1, want, f);
    if (got < want) {
        const std::int64_t row = std::int64_t(got / rowBytes);
        std::fprintf(stderr, "fread failed for row: %d\n", int(row));
        return row == 0 ? -1 : -row;
    }
    if (bps == 16 && (endianOrder == kLittleEndian) != hostIsLittleEndian())
        swapWords(dst, want / 2);
    return rows;
}

bool readsSamples(int bps, int endianOrder) {
    return bps == 8 || (bps == 16 && (endianOrder == kBigEndian || endianOrder == kLittleEndian));
}

}  // namespace

int arr_from_tiffOffset(const char* path, int nStrips, int tiffOffset, std::int32_t* stripOffsets) {
    // What the scan saw of this entry, if it scanned it: a table with fewer offsets than
    // strips cannot place the image, and a SHORT table has two bytes an entry.
    const StripOffsetsEntry& entry = stripOffsetsEntry;
    const bool known = entry.seen && entry.value == tiffOffset;
    const bool isShort = known && entry.type == 3;
    const int entries = nStrips < 1 ? 1 : nStrips;
    if (known && std::int64_t(entry.count) < entries) return -2;
    if (known && isShort && entry.count <= 2) {  // both values stand in the entry itself
        for (int i = 0; i < entries; ++i) stripOffsets[i] = get2(entry.field + 2 * i);
        return entries;
    }
    if (entries == 1 && !(known && entry.count > 1)) {
        stripOffsets[0] = tiffOffset;
        return 1;
    }
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    // The table is read in one block, in the file's byte order.
    const std::uint64_t entryBytes = isShort ? 2 : 4;
    const std::uint64_t start = std::uint32_t(tiffOffset);
    const std::uint64_t bytes = std::uint64_t(entries) * entryBytes;
    const std::int64_t size = fileSize(f);
    bool whole = size >= 0 && start + bytes <= std::uint64_t(size) && seekTo(f, start) &&
                 std::fread(stripOffsets, 1, bytes, f) == bytes;
    std::fclose(f);
    if (!whole) return -2;
    // Decode in place; from the back when entries widen from two bytes to four.
    auto* raw = reinterpret_cast<unsigned char*>(stripOffsets);
    for (int i = entries; i-- > 0;) {
        unsigned char e[4];
        std::memcpy(e, raw + entryBytes * std::size_t(i), entryBytes);
        stripOffsets[i] = isShort ? get2(e) : get4(e);
    }
    return entries;
}

namespace {

// Everything of a chunk read after the entry line and the open; closes nothing.
int readChunk(std::FILE* f, int chunkIndex, int linesPerStrip, int width, int hStrip, int spp,
              int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
              int endianOrder, unsigned char* buffer) {
    const std::uint64_t rowSamples = std::uint64_t(width < 0 ? 0 : width) * (spp < 0 ? 0 : spp);
    const ChunkRequest request{chunkIndex, linesPerStrip,
                               hStrip,     rowsPerStrip,
                               height,     rowSamples * std::uint64_t(bps < 0 ? 0 : bps >> 3)};
    ChunkLayout c;
    if (!locateChunk(request, c)) return -1;

    std::int64_t rowsRead = 0;
    std::uint64_t stored = 0;  // bytes of the buffer filled by earlier sub-strips
    for (std::int64_t subStrip = 0; subStrip < c.nSubStrips; ++subStrip) {
        const std::int32_t offset = stripOffsets[c.iOffset + subStrip];
        if (!seekTo(f, std::uint64_t(std::uint32_t(offset)) + c.posit)) return -1;
        if (_debug2 && subStrip % 20 == 0)
            std::fprintf(stderr,
                         "read_strip_tif%d  endianOrder=%d  strip: %d x %d  offset=%d  "
                         "posit=%llu\n",
                         chunkIndex, endianOrder, width, hStrip, offset,
                         (unsigned long long)c.posit);
        std::int64_t diff = 0;
        std::int64_t hProc = c.hProc;
        if (subStrip == c.nSubStrips - 1) {
            diff = rowsToEnd(request, subStrip);
            if (diff < hProc) hProc = diff;
        }
        if (_debugStrip)  // "  subStrip%d  iOffset: %d   -  offset=%d  -  diff:  %d  - ..."
            (DiagnosticLine() << "  subStrip" << int(subStrip) << "  iOffset: " << int(c.iOffset)
                              << "   -  offset=" << offset << "  -  diff:  " << int(diff)
                              << "  - hProc:  " << int(hProc) << "  (for hStrip: " << hStrip
                              << "  of " << height << ")\n")
                .print(stderr);
        rowsRead = 0;
        if (!readsSamples(bps, endianOrder)) continue;
        rowsRead = readRows(f, buffer + stored, hProc, request.rowBytes, bps, endianOrder);
        if (rowsRead < 0) return int(rowsRead);
        if (_debug2 && bps == 16 && endianOrder == kLittleEndian && subStrip % 20 == 0 &&
            hStrip / 2 < hProc && rowSamples > 300) {
            const std::int64_t row = hStrip / 2;
            std::uint16_t pix[3];
            std::memcpy(pix, buffer + stored + row * request.rowBytes + 2 * 297, sizeof pix);
            std::fprintf(stderr, "%d,%d  pix: %d  %d  %d\n", int(row), 300, pix[0], pix[1], pix[2]);
        }
        stored += std::uint64_t(hProc) * request.rowBytes;
    }
    return int(rowsRead);
}

void entryLine(int chunkIndex, int width, int hStrip, int height, int linesPerStrip,
               int rowsPerStrip) {
    if (_debugStrip)  // "read_strip_tif%d  %d x %d  from %d   -   linesPerStrip: %d   - ..."
        (DiagnosticLine() << "read_strip_tif" << chunkIndex << "  " << width << " x " << hStrip
                          << "  from " << height << "   -   linesPerStrip: " << linesPerStrip
                          << "   - rowsPerStrip:  " << rowsPerStrip << "\n")
            .print(stderr);
}

}  // namespace

int read_strip_tif(const char* path, int chunkIndex, int linesPerStrip, int width, int hStrip,
                   int spp, int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
                   int endianOrder, unsigned char* buffer) {
    entryLine(chunkIndex, width, hStrip, height, linesPerStrip, rowsPerStrip);
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    const int result = readChunk(f, chunkIndex, linesPerStrip, width, hStrip, spp, bps,
                                 rowsPerStrip, height, stripOffsets, endianOrder, buffer);
    std::fclose(f);
    return result;
}

int read_strip_tif(std::FILE* input, int chunkIndex, int linesPerStrip, int width, int hStrip,
                   int spp, int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
                   int endianOrder, unsigned char* buffer) {
    entryLine(chunkIndex, width, hStrip, height, linesPerStrip, rowsPerStrip);
    return readChunk(input, chunkIndex, linesPerStrip, width, hStrip, spp, bps, rowsPerStrip,
                     height, stripOffsets, endianOrder, buffer);
}
