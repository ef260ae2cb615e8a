// The reader context: the scan of directory 0, its strip tables and the chunk reader.
#include "tiff/tiff_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_set>

#include "platform/files.h"
#include "platform/portable.h"
#include "tiff/byte_order.h"
#include "tiff/codecs/strip_decoder.h"
#include "tiff/codecs/strip_workers.h"
#include "tiff/debug_switches.h"
#include "tiff/diagnostic_line.h"

using namespace tiff_debug;

namespace tiff {

namespace {

constexpr int kEntryBytes = 12;
constexpr std::size_t kSliceBytes = 1 << 20;  // samples decoded and converted at a time
constexpr std::uint32_t kMaxListedValues = 16;

TagEntry decodeEntry(const unsigned char* e) {
    TagEntry entry;
    entry.present = true;
    entry.type = get2(e + 2);
    entry.count = std::uint32_t(get4(e + 4));
    std::memcpy(entry.field, e + 8, 4);
    entry.value =
        (entry.type == kTypeShort && entry.count <= 2) ? get2(e + 8) : std::uint32_t(get4(e + 8));
    return entry;
}

bool inlineShort(const TagEntry& e) {
    return e.type == kTypeShort && e.count <= 2;
}

std::uint16_t shortAt(std::FILE* f, std::uint32_t offset) {
    if (!platform::seekTo(f, offset)) return 0;
    return fget2(f);
}

void setIfOpen(TiffInfo& info, int slot, std::int32_t value) {
    if (info[slot] == 0) info[slot] = value;
}

// Whole units of a RATIONAL; 0 (slot left open) when it cannot be represented.
std::int32_t resolutionAt(std::FILE* f, std::uint32_t offset) {
    if (!platform::seekTo(f, offset)) return 0;
    float numerator = float(fget4(f));
    float denominator = float(fget4(f));
    if (!(denominator > 0)) return 0;
    float quotient = std::trunc(numerator / denominator);
    if (quotient < -2147483648.0f || quotient >= 2147483648.0f) return 0;
    return std::int32_t(quotient);
}

// The first few values of a SHORT or LONG list, inline or at the entry's offset.
std::vector<std::uint16_t> listedValues(std::FILE* f, const TagEntry& e) {
    std::vector<std::uint16_t> values;
    const std::uint32_t n = std::min(e.count, kMaxListedValues);
    const int size = e.type == kTypeLong ? 4 : 2;
    if (std::uint64_t(n) * size <= 4) {
        for (std::uint32_t i = 0; i < n; ++i)
            values.push_back(size == 2 ? get2(e.field + 2 * i) : std::uint16_t(get4(e.field)));
        return values;
    }
    if (!platform::seekTo(f, e.value)) return values;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t v = size == 2 ? fget2(f) : std::uint32_t(fget4(f));
        if (std::feof(f)) break;
        values.push_back(std::uint16_t(v));
    }
    return values;
}

// The first value of an entry of whole numbers, or -1, for the tags that describe the picture:
// the value field of a longer list is an offset and not a value. With `single`, an entry of
// several values holds none, as TIFF 6.0 gives these tags one; a negative value holds none.
std::int64_t firstValue(std::FILE* f, const TagEntry& e, bool single) {
    enum : std::uint16_t { kSignedByte = 6, kSignedShort = 8, kSignedLong = 9 };
    if (e.count == 0 || (single && e.count != 1)) return -1;
    std::int64_t v;
    switch (e.type) {
        case kTypeByte:
        case kSignedByte:
            v = e.type == kSignedByte ? std::int8_t(e.field[0]) : e.field[0];
            return e.count <= 4 && v >= 0 ? v : -1;
        case kTypeShort:
        case kSignedShort:
            if (e.count <= 2) {
                v = get2(e.field);
            } else {
                if (!platform::seekTo(f, e.value)) return -1;
                v = fget2(f);
                if (std::feof(f) || std::ferror(f)) return -1;
            }
            return e.type == kSignedShort && v >= 0x8000 ? -1 : v;
        case kTypeLong:
        case kSignedLong:
            if (e.count == 1) {
                v = std::uint32_t(get4(e.field));
            } else {
                if (!platform::seekTo(f, e.value)) return -1;
                v = std::uint32_t(fget4(f));
                if (std::feof(f) || std::ferror(f)) return -1;
            }
            return e.type == kSignedLong && v >= 0x80000000ll ? -1 : v;
        default:
            return -1;
    }
}

TagEntry withFirstValue(std::FILE* f, TagEntry e, bool single = true) {
    e.first = firstValue(f, e, single);
    return e;
}

// A tag met again in directory 0 replaces an earlier one only while that one held 0, as the
// record's slots do.
void keep(TagEntry& slot, const TagEntry& e) {
    if (!slot.present || slot.value == 0) slot = e;
}

// The tags without a slot keep their first entry: 0 is a value of theirs (WhiteIsZero), not a
// gap.
void keepFirst(TagEntry& slot, const TagEntry& e) {
    if (!slot.present) slot = e;
}

void handleEntry(std::FILE* f, int tag, const TagEntry& e, TiffInfo& info, Directory& dir) {
    if (_debug)
        std::fprintf(stderr, "GetTiffInfo tag:%x  type:%d  len:%d  val:%d  valx %x\n", tag, e.type,
                     std::int32_t(e.count), std::int32_t(e.value), e.value);
    const std::int32_t value = std::int32_t(e.value);
    switch (tag) {
        case kTagImageWidth:
            keep(dir.width, e);
            setIfOpen(info, kImageWidth, value);
            break;
        case kTagImageLength:
            keep(dir.height, e);
            setIfOpen(info, kImageLength, value);
            break;
        case kTagCompression:
            keep(dir.compression, withFirstValue(f, e, false));
            setIfOpen(info, kCompression, value);
            break;
        case kTagStripOffsets:
            keep(dir.stripOffsets, e);
            setIfOpen(info, kStripOffsets, value);
            break;
        case kTagOrientation:
            keepFirst(dir.orientation, withFirstValue(f, e));
            setIfOpen(info, kOrientation, value);
            break;
        case kTagRowsPerStrip:
            keep(dir.rowsPerStrip, e);
            setIfOpen(info, kRowsPerStrip, value);
            break;
        case kTagStripByteCounts:
            keep(dir.stripByteCounts, e);
            setIfOpen(info, kStripByteCounts, value);
            break;
        case kTagPlanarConfiguration:
            keep(dir.planarConfiguration, e);
            setIfOpen(info, kPlanarConfiguration, value);
            break;
        case kTagSamplesPerPixel:
            keep(dir.samplesPerPixel, e);
            setIfOpen(info, kSamplesPerPixel, value);
            if (_debug)
                std::fprintf(stderr, "getTiffInfo - spp type:%d  len:%d  val:%d  \n", e.type,
                             std::int32_t(e.count), value);
            break;
        case kTagBitsPerSample:
            if (info[kBitsPerSample] != 0) break;
            dir.bitsPerSample = e;
            dir.bitsPerSampleValues = listedValues(f, e);
            if (e.count >= 3)
                info[kBitsPerSample] = shortAt(f, e.value);  // the first sample's depth
            else
                info[kBitsPerSample] = value;
            if (_debug5) std::fprintf(stderr, "BitsPerSample:  %d\n", info[kBitsPerSample]);
            break;
        case kTagXResolution:
            if (info[kXResolution] == 0) info[kXResolution] = resolutionAt(f, e.value);
            break;
        case kTagSampleFormat:
            if (info[kSampleFormat] == 0) {
                dir.sampleFormat = e;
                dir.sampleFormatValues = listedValues(f, e);
                info[kSampleFormat] = inlineShort(e) ? value : shortAt(f, e.value);
            }
            if (_debug5) std::fprintf(stderr, "SampleFormat:  %d\n", info[kSampleFormat]);
            break;
        case kTagIccProfile:
            if (_debug)
                std::fprintf(stderr, "getTiffInfo - ICC Profile type:%d  len:%d  val:%d  valx:%x\n",
                             e.type, std::int32_t(e.count), value, e.value);
            setIfOpen(info, kIccProfileLength, std::int32_t(e.count));
            break;
        case kTagPhotometric:
            keepFirst(dir.photometric, withFirstValue(f, e));
            break;
        case kTagFillOrder:
            keepFirst(dir.fillOrder, withFirstValue(f, e));
            break;
        case kTagPredictor:
            keepFirst(dir.predictor, withFirstValue(f, e));
            break;
        case kTagColorMap:
            keepFirst(dir.colorMap, e);
            break;
        case kTagTileWidth:
            keepFirst(dir.tileWidth, e);
            break;
        case kTagTileOffsets:
            keepFirst(dir.tileOffsets, e);
            break;
        case kTagExtraSamples:
            keepFirst(dir.extraSamples, e);
            break;
        default:
            break;
    }
}

// Follows the directory chain from the header; only directory 0 describes the image. Stops at
// offset 0, and on damaged files when the chain leaves the file, loops, or its directories
// would hold more bytes than the file.
void walkDirectories(std::FILE* f, TiffInfo& info, Directory& dir) {
    const std::int64_t size = platform::sizeOf(f);
    std::unordered_set<std::uint32_t> seen;
    std::int64_t bytesInDirectories = 0;
    std::vector<unsigned char> block;

    std::uint32_t offset = std::uint32_t(fget4(f));
    if (std::feof(f)) return;  // the file ends inside the header's offset
    for (int index = 0; offset != 0; ++index) {
        if (std::int64_t(offset) + 2 > size || !seen.insert(offset).second) return;
        if (!platform::seekTo(f, offset)) return;
        const int entries = fget2(f);
        if (_debug)
            std::fprintf(stderr, "entree dans boucle IFDs - doff: %d  entries: %d\n",
                         std::int32_t(offset), entries);

        const std::size_t bytes = std::size_t(entries) * kEntryBytes + 4;
        bytesInDirectories += 2 + std::int64_t(bytes);
        if (bytesInDirectories > size) return;

        block.resize(bytes);
        const std::size_t got = std::fread(block.data(), 1, bytes, f);
        const std::size_t whole = std::min<std::size_t>(entries, got / kEntryBytes);
        for (std::size_t i = 0; i < whole; ++i) {
            const unsigned char* e = &block[i * kEntryBytes];
            const TagEntry entry = decodeEntry(e);
            if (index == 0) {
                handleEntry(f, get2(e), entry, info, dir);
            } else if (_debug) {
                std::fprintf(stderr, "GetTiffInfo tag:%x  type:%d  len:%d  val:%d  valx %x\n",
                             get2(e), entry.type, std::int32_t(entry.count),
                             std::int32_t(entry.value), entry.value);
            }
        }
        if (got < bytes) return;  // the file ends inside this directory
        offset = std::uint32_t(get4(&block[bytes - 4]));
    }
}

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

}  // namespace

void printChunkEntryLine(const ChunkRequest& r) {
    if (_debugStrip)  // "read_strip_tif%d  %d x %d  from %d   -   linesPerStrip: %d   - ..."
        (DiagnosticLine() << "read_strip_tif" << r.chunkIndex << "  " << r.width << " x "
                          << r.hStrip << "  from " << r.height << "   -   linesPerStrip: "
                          << r.linesPerStrip << "   - rowsPerStrip:  " << r.rowsPerStrip << "\n")
            .print(stderr);
}

TiffFile::TiffFile() = default;

TiffFile::~TiffFile() {
    workers.reset();
    if (file && ownsFile) std::fclose(file);
}

int TiffFile::open(const char* path, TiffInfo& info) {
    return scan(path, info, true);
}

int TiffFile::openQuietly(const char* path, TiffInfo& info) {
    return scan(path, info, false);
}

void TiffFile::attach(std::FILE* input) {
    file = input;
    ownsFile = false;
}

int TiffFile::scan(const char* path, TiffInfo& info, bool lines) {
    if (_debugStrip && lines) std::fprintf(stderr, "getTiffInfo - filename: %s  \n", path);
    file = platform::openForReading(path);
    ownsFile = true;
    if (!file) {
        if (lines) std::fprintf(stderr, "getTiffInfo could not open: %s  \n", path);
        return -1;
    }
    order = std::int16_t(fget2(file));
    if ((_debug | _debugStrip) != 0 && lines)
        std::fprintf(stderr, "Endian order: %x  \n", unsigned(int(order)));

    int result = order == 0x4949 ? kLittleEndian : order == 0x4D4D ? kBigEndian : -2;
    if (result > 0) {
        if (fget2(file) != 42) return -3;
        walkDirectories(file, info, dir);
    }
    if (_debug)
        for (int slot = 0; slot < int(info.size()); ++slot)
            std::fprintf(stderr, "%d  tiffInfo: %d  \n", slot, info[slot]);
    byteOrder = result;
    return result;
}

bool TiffFile::readTable(const TagEntry& entry, std::uint32_t entries,
                         std::vector<std::uint32_t>& out) {
    if (entry.type != kTypeShort && entry.type != kTypeLong) return false;
    if (entry.count < entries) return false;
    const std::uint64_t entryBytes = entry.type == kTypeShort ? 2 : 4;
    out.clear();
    if (std::uint64_t(entry.count) * entryBytes <= 4) {  // the values stand in the entry
        for (std::uint32_t i = 0; i < entries; ++i)
            out.push_back(entryBytes == 2 ? get2(entry.field + 2 * i)
                                          : std::uint32_t(get4(entry.field)));
        return true;
    }
    // The table must lie in the file before anything is allocated for it.
    const std::uint64_t bytes = std::uint64_t(entries) * entryBytes;
    const std::int64_t size = platform::sizeOf(file);
    if (size < 0 || std::uint64_t(entry.value) + bytes > std::uint64_t(size)) return false;
    if (!platform::seekTo(file, entry.value)) return false;
    out.resize(entries);
    unsigned char block[4096];
    for (std::uint32_t done = 0; done < entries;) {
        const std::uint32_t n = std::min<std::uint32_t>(entries - done, sizeof block / 4);
        if (std::fread(block, 1, n * entryBytes, file) != n * entryBytes) return false;
        for (std::uint32_t i = 0; i < n; ++i)
            out[done + i] =
                entryBytes == 2 ? get2(block + 2 * i) : std::uint32_t(get4(block + 4 * i));
        done += n;
    }
    return true;
}

int TiffFile::loadStripOffsets(int nStrips, int tiffOffset) {
    const int entries = nStrips < 1 ? 1 : nStrips;
    const TagEntry& entry = dir.stripOffsets;
    std::vector<std::uint32_t> table;
    if (entry.present && std::int32_t(entry.value) == tiffOffset) {
        if (!readTable(entry, std::uint32_t(entries), table)) return -2;
    } else if (entries == 1) {
        table.assign(1, std::uint32_t(tiffOffset));
    } else {  // a table the scan did not meet: LONG offsets at tiffOffset
        TagEntry longTable;
        longTable.type = kTypeLong;
        longTable.count = std::uint32_t(entries);
        longTable.value = std::uint32_t(tiffOffset);
        if (!readTable(longTable, std::uint32_t(entries), table)) return -2;
    }
    offsets.assign(table.begin(), table.end());
    byteCounts.clear();
    if (dir.stripByteCounts.present &&
        !readTable(dir.stripByteCounts, std::uint32_t(entries), byteCounts))
        return -2;
    return entries;
}

bool TiffFile::readColorMap(int bits, std::vector<std::uint16_t>& map) {
    const TagEntry& e = dir.colorMap;
    const std::uint32_t values = 3u << bits;
    // Another length is not a map of these indices; readers differ on what it means.
    if (!e.present || e.type != kTypeShort || e.count != values) return false;
    const std::int64_t size = platform::sizeOf(file);
    if (size < 0 || std::uint64_t(e.value) + 2ull * values > std::uint64_t(size) ||
        !platform::seekTo(file, e.value))
        return false;
    std::vector<unsigned char> raw(2u * values);
    if (std::fread(raw.data(), 1, raw.size(), file) != raw.size()) return false;
    map.resize(values);
    for (std::uint32_t i = 0; i < values; ++i) map[i] = get2(&raw[2 * i]);
    return true;
}

bool TiffFile::firstStripBytes(unsigned char bytes[2]) {
    const TagEntry& e = dir.stripOffsets;
    std::uint32_t offset = e.value;
    if (e.count > 1 || (e.type == kTypeShort && e.count > 2)) {
        std::vector<std::uint32_t> table;
        if (!readTable(e, 1, table)) return false;
        offset = table[0];
    }
    return platform::seekTo(file, offset) && std::fread(bytes, 1, 2, file) == 2;
}

// Reads `rows` rows of strip `strip`, from row `skipRows` of the strip on, into the sink a slice
// at a time. Returns the rows read, or minus the rows read before the one that could not be
// read whole (-1 for none).
int TiffFile::readSubStrip(const ChunkRequest& r, std::uint32_t strip, std::uint64_t skipRows,
                           std::int64_t rows, std::uint64_t rowBytes, RowSink& sink,
                           bool& stopped) {
    const bool compressed = r.compression != 1;
    const std::uint64_t offset = std::uint32_t(r.stripOffsets[strip]);
    if (!byteCounts.empty() || compressed) {
        // A strip whose byte count cannot hold its rows would be filled from whatever follows.
        if (strip >= byteCounts.size()) return -1;
        const std::int64_t rps = r.rowsPerStrip;
        const std::int64_t stripRows =
            std::min<std::int64_t>(rps, r.height - std::int64_t(strip) * rps);
        std::uint64_t need;
        if (!compressed && (!platform::checkedMul(std::uint64_t(stripRows), rowBytes, need) ||
                            byteCounts[strip] < need))
            return -1;
    }

    const std::size_t sliceRows =
        std::size_t(std::max<std::uint64_t>(1, kSliceBytes / std::max<std::uint64_t>(rowBytes, 1)));
    std::uint64_t sliceBytes;
    if (!platform::checkedMul(sliceRows, rowBytes, sliceBytes) || sliceBytes > SIZE_MAX / 2)
        throw std::bad_alloc();
    tiff_codecs::RowFormat format;
    format.rowBytes = std::size_t(rowBytes);
    format.width = r.width;
    format.spp = r.spp;
    format.bps = r.bps;
    format.swapWords =
        r.bps == 16 && (r.endianOrder == kLittleEndian) != platform::kHostLittleEndian;
    format.predictor = compressed ? r.predictor : 1;  // TIFF 6.0 has it for LZW and Deflate
    if (compressed && skipRows == 0 && decodesAhead(r, rowBytes)) {
        const int result = readDecodedStrip(r, strip, rows, format, sliceRows, sink, stopped);
        if (result != kNotDecodedAhead) return result;
    }
    if (slice.size() < sliceBytes) slice.resize(std::size_t(sliceBytes));

    if (compressed) {
        if (!decoder || decoderCompression != r.compression) {
            decoder = tiff_codecs::makeDecoder(r.compression);
            decoderCompression = r.compression;
        }
        if (!decoder || !platform::seekTo(file, offset)) return -1;
        decoder->begin(file, byteCounts[strip]);
        for (std::uint64_t skipped = 0; skipped < skipRows;) {  // rows before the chunk
            const std::uint64_t n = std::min<std::uint64_t>(sliceRows, skipRows - skipped);
            if (decoder->fill(slice.data(), std::size_t(n * rowBytes)) !=
                tiff_codecs::DecodeStatus::Ok)
                return -1;
            skipped += n;
        }
    }
    std::uint64_t at = 0, readEnd = 0;  // uncompressed: the next row's position, and how far
                                        // the strips run on without a gap
    if (!compressed) {
        std::uint64_t posit;
        if (!platform::checkedMul(skipRows, rowBytes, posit)) return -1;
        at = offset + posit;
        readEnd = contiguousEnd(r, strip, rowBytes);
    }

    std::int64_t done = 0;
    while (done < rows) {
        const std::size_t n =
            std::size_t(std::min<std::int64_t>(std::int64_t(sliceRows), rows - done));
        const std::size_t want = n * std::size_t(rowBytes);
        std::size_t whole = n;
        unsigned char* samples = slice.data();
        if (compressed) {
            windowFill = 0;  // the slice holds decoded rows now, no longer the file's bytes
            if (decoder->fill(samples, want) != tiff_codecs::DecodeStatus::Ok) {
                std::fprintf(stderr, "decoding failed for row: %d\n", int(done));
                return done == 0 ? -1 : -int(done);
            }
        } else {
            const std::size_t got = readRowBytes(at, want, readEnd, samples);
            if (got < want) whole = got / std::size_t(rowBytes);
            at += got;
        }
        tiff_codecs::finishRows(samples, whole, format);
        if (whole > 0 && !sink.rows(samples, whole)) {
            stopped = true;
            return int(rows);
        }
        done += std::int64_t(whole);
        if (whole < n) {
            std::fprintf(stderr, "fread failed for row: %d\n", int(done));
            return done == 0 ? -1 : -int(done);
        }
    }
    return int(rows);
}

namespace {
constexpr std::size_t kAheadStripBytes = 1 << 20;       // strips decoded ahead are at most this ...
constexpr std::size_t kAheadCompressedBytes = 2 << 20;  // ... from at most this
constexpr std::size_t kAheadBudget = 3 << 20;  // bytes of strips queued or decoded, together
}  // namespace

// Whether this run's strips are decoded ahead on worker threads: LZW or Deflate (PackBits costs
// less than handing strips over), several strips, each small, chunks of whole strips, and a
// processor with more than one core.
bool TiffFile::decodesAhead(const ChunkRequest& r, std::uint64_t rowBytes) {
    if (aheadDecided) return workers != nullptr;
    aheadDecided = true;
    if (r.compression == tiff_codecs::kCompressionPackBits) return false;
    const std::int64_t rps = r.rowsPerStrip;
    if (rps <= 0 || rps >= r.height || r.linesPerStrip != rps) return false;
    const std::uint64_t stripBytes = std::uint64_t(rps) * rowBytes;
    const std::int64_t nStrips = (r.height + rps - 1) / rps;
    if (stripBytes > kAheadStripBytes || std::int64_t(byteCounts.size()) < nStrips) return false;
    std::uint64_t largest = 0;
    for (std::int64_t s = 0; s < nStrips; ++s)
        largest = std::max<std::uint64_t>(largest, byteCounts[std::size_t(s)]);
    if (largest > kAheadCompressedBytes) return false;
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 2) return false;
    const std::size_t inFlight =
        std::min<std::size_t>(cores, kAheadBudget / (stripBytes + largest));
    if (inFlight < 2) return false;
    workers = std::make_unique<tiff_codecs::StripWorkers>(
        r.compression, unsigned(std::min<std::size_t>(inFlight, 4)));
    if (!workers->running()) {
        workers.reset();
        return false;
    }
    aheadLimit = inFlight;
    nextAhead = 0;
    return true;
}

// The next strip's compressed bytes, read here in strip order and decoded by a worker.
void TiffFile::queueStrip(const ChunkRequest& r, const tiff_codecs::RowFormat& format,
                          std::size_t sliceRows) {
    const std::int64_t rps = r.rowsPerStrip;
    const std::uint32_t s = nextAhead++;
    std::unique_ptr<tiff_codecs::StripJob> job;
    if (spareJobs.empty()) {
        job = std::make_unique<tiff_codecs::StripJob>();
    } else {
        job = std::move(spareJobs.back());
        spareJobs.pop_back();
    }
    job->strip = s;
    job->rows = std::size_t(std::min<std::int64_t>(rps, r.height - std::int64_t(s) * rps));
    job->sliceRows = sliceRows;
    job->format = format;
    job->outOfMemory = false;
    job->compressed.resize(byteCounts[s]);
    std::size_t got = 0;
    if (platform::seekTo(file, std::uint32_t(r.stripOffsets[s])))
        got = std::fread(job->compressed.data(), 1, job->compressed.size(), file);
    job->compressed.resize(got);  // a cut file decodes short, as it would read short
    workers->submit(std::move(job));
}

// A strip decoded ahead, handed to the sink in the slices the reader would use; the same
// results and lines as decoding it here.
int TiffFile::readDecodedStrip(const ChunkRequest& r, std::uint32_t strip, std::int64_t rows,
                               const tiff_codecs::RowFormat& format, std::size_t sliceRows,
                               RowSink& sink, bool& stopped) {
    const std::int64_t nStrips = (r.height + r.rowsPerStrip - 1) / r.rowsPerStrip;
    while (std::int64_t(nextAhead) < nStrips && workers->queued() < aheadLimit &&
           nextAhead <= strip + aheadLimit)
        queueStrip(r, format, sliceRows);
    std::unique_ptr<tiff_codecs::StripJob> job = workers->next();
    if (!job || job->strip != strip || std::int64_t(job->rows) != rows) {
        workers.reset();  // asked out of order: decode here from now on
        return kNotDecodedAhead;
    }
    if (job->outOfMemory) throw std::bad_alloc();
    int result = int(rows);
    for (std::size_t done = 0; done < job->rowsDecoded;) {
        const std::size_t n = std::min(sliceRows, job->rowsDecoded - done);
        if (!sink.rows(job->decoded.data() + done * format.rowBytes, n)) {
            stopped = true;
            break;
        }
        done += n;
    }
    if (!stopped && job->failed) {
        std::fprintf(stderr, "decoding failed for row: %d\n", int(job->rowsDecoded));
        result = job->rowsDecoded == 0 ? -1 : -int(job->rowsDecoded);
    }
    spareJobs.push_back(std::move(job));
    return result;
}

// Where the run of strips that follow one another in the file from `strip` on ends: one read
// may take them together. Kept for the strips ahead, so the table is walked once.
std::uint64_t TiffFile::contiguousEnd(const ChunkRequest& r, std::uint32_t strip,
                                      std::uint64_t rowBytes) {
    if (runTable == r.stripOffsets && strip >= runFirst && strip <= runLast) return runEnd;
    const std::int64_t rps = r.rowsPerStrip;
    const std::int64_t nStrips = rps >= r.height || rps <= 0 ? 1 : (r.height + rps - 1) / rps;
    auto length = [&](std::int64_t s) -> std::uint64_t {
        if (!byteCounts.empty()) return byteCounts[std::size_t(s)];
        return std::uint64_t(std::min<std::int64_t>(rps, r.height - s * rps)) * rowBytes;
    };
    runTable = r.stripOffsets;
    runFirst = strip;
    runEnd = std::uint64_t(std::uint32_t(r.stripOffsets[strip])) + length(strip);
    std::int64_t s = std::int64_t(strip) + 1;
    for (; s < nStrips && s < std::int64_t(byteCounts.empty() ? s + 1 : byteCounts.size()) &&
           std::uint64_t(std::uint32_t(r.stripOffsets[s])) == runEnd;
         ++s)
        runEnd += length(s);
    runLast = std::uint32_t(s - 1);
    return runEnd;
}

// `want` bytes at file position `at`, from what the last read brought in when it holds them,
// else with one read of as much as the slice takes, up to `readEnd`. Returns how many bytes
// there are (fewer where the file ends) and where they are.
std::size_t TiffFile::readRowBytes(std::uint64_t at, std::size_t want, std::uint64_t readEnd,
                                   unsigned char*& data) {
    if (at == windowAt && windowFill - windowUsed >= want) {
        data = slice.data() + windowUsed;
        windowUsed += want;
        windowAt += want;
        return want;
    }
    windowFill = windowUsed = 0;
    data = slice.data();
    const std::uint64_t ahead = readEnd > at ? readEnd - at : 0;
    const std::size_t n =
        std::size_t(std::max<std::uint64_t>(want, std::min<std::uint64_t>(slice.size(), ahead)));
    if (!platform::seekTo(file, at)) return 0;
    windowFill = std::fread(slice.data(), 1, n, file);
    windowUsed = std::min(want, windowFill);
    windowAt = at + windowUsed;
    return windowUsed;
}

int TiffFile::readChunk(const ChunkRequest& r, RowSink& sink) {
    printChunkEntryLine(r);
    const std::uint64_t rowSamples =
        std::uint64_t(r.width < 0 ? 0 : r.width) * std::uint64_t(r.spp < 0 ? 0 : r.spp);
    const std::uint64_t rowBytes = rowSamples * std::uint64_t(r.bps < 0 ? 0 : r.bps >> 3);
    ChunkLayout c;
    if (!locateChunk(r, c)) return -1;

    int rowsRead = 0;
    for (std::int64_t subStrip = 0; subStrip < c.nSubStrips; ++subStrip) {
        const std::int32_t offset = r.stripOffsets[c.iOffset + subStrip];
        const std::uint64_t posit = std::uint64_t(subStrip == 0 ? c.rowInStrip : 0) * rowBytes;
        if (_debug2 && subStrip % 20 == 0)
            std::fprintf(stderr,
                         "read_strip_tif%d  endianOrder=%d  strip: %d x %d  offset=%d  "
                         "posit=%llu\n",
                         r.chunkIndex, r.endianOrder, r.width, r.hStrip, offset,
                         (unsigned long long)posit);
        std::int64_t diff = 0;
        std::int64_t hProc = c.hProc;
        if (subStrip == c.nSubStrips - 1) {
            diff = rowsToEnd(r, subStrip);
            if (diff < hProc) hProc = diff;
        }
        if (_debugStrip)  // "  subStrip%d  iOffset: %d   -  offset=%d  -  diff:  %d  - ..."
            (DiagnosticLine() << "  subStrip" << int(subStrip) << "  iOffset: " << int(c.iOffset)
                              << "   -  offset=" << offset << "  -  diff:  " << int(diff)
                              << "  - hProc:  " << int(hProc) << "  (for hStrip: " << r.hStrip
                              << "  of " << r.height << ")\n")
                .print(stderr);
        rowsRead = 0;
        if (!readsSamples(r.bps, r.endianOrder) || rowBytes == 0) continue;
        bool stopped = false;
        rowsRead = readSubStrip(r, std::uint32_t(c.iOffset + subStrip),
                                std::uint64_t(subStrip == 0 ? c.rowInStrip : 0), hProc, rowBytes,
                                sink, stopped);
        if (rowsRead < 0) return rowsRead;
        if (stopped) return int(lastSubStripRows(r, c));
    }
    return rowsRead;
}

}  // namespace tiff

// --- the reader's functions, over a context each ------------------------------------------

namespace {

// Copies slices into the caller's buffer, one after another.
class BufferSink : public tiff::RowSink {
  public:
    BufferSink(unsigned char* buffer, std::size_t rowBytes) : at(buffer), rowBytes(rowBytes) {}
    bool rows(unsigned char* samples, std::size_t rowCount) override {
        std::memcpy(at, samples, rowCount * rowBytes);
        at += rowCount * rowBytes;
        return true;
    }

  private:
    unsigned char* at;
    std::size_t rowBytes;
};

int readIntoBuffer(tiff::TiffFile& tiffFile, const tiff::ChunkRequest& r, unsigned char* buffer) {
    const std::size_t rowBytes = std::size_t(r.width < 0 ? 0 : r.width) *
                                 std::size_t(r.spp < 0 ? 0 : r.spp) *
                                 std::size_t(r.bps < 0 ? 0 : r.bps >> 3);
    BufferSink sink(buffer, rowBytes);
    return tiffFile.readChunk(r, sink);
}

}  // namespace

int getTiffInfo(const char* path, TiffInfo& info) {
    tiff::TiffFile tiffFile;
    return tiffFile.open(path, info);
}

int arr_from_tiffOffset(const char* path, int nStrips, int tiffOffset, std::int32_t* stripOffsets) {
    tiff::TiffFile tiffFile;
    TiffInfo info{};
    if (tiffFile.openQuietly(path, info) == -1) {
        if (nStrips <= 1) {  // a single strip's offset is the value itself
            stripOffsets[0] = tiffOffset;
            return 1;
        }
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    const int result = tiffFile.loadStripOffsets(nStrips, tiffOffset);
    if (result > 0)
        std::copy(tiffFile.stripOffsets().begin(), tiffFile.stripOffsets().end(), stripOffsets);
    return result;
}

namespace {
tiff::ChunkRequest requestOf(int chunkIndex, int linesPerStrip, int width, int hStrip, int spp,
                             int bps, int rowsPerStrip, int height,
                             const std::int32_t* stripOffsets, int endianOrder) {
    tiff::ChunkRequest r;
    r.chunkIndex = chunkIndex;
    r.linesPerStrip = linesPerStrip;
    r.width = width;
    r.hStrip = hStrip;
    r.spp = spp;
    r.bps = bps;
    r.rowsPerStrip = rowsPerStrip;
    r.height = height;
    r.stripOffsets = stripOffsets;
    r.endianOrder = endianOrder;
    return r;
}
}  // namespace

int read_strip_tif(const char* path, int chunkIndex, int linesPerStrip, int width, int hStrip,
                   int spp, int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
                   int endianOrder, unsigned char* buffer) {
    const tiff::ChunkRequest r = requestOf(chunkIndex, linesPerStrip, width, hStrip, spp, bps,
                                           rowsPerStrip, height, stripOffsets, endianOrder);
    std::FILE* f = platform::openForReading(path);
    if (!f) {
        tiff::printChunkEntryLine(r);
        std::fprintf(stderr, "can't open %s\n", path);
        return -1;
    }
    tiff::TiffFile tiffFile;
    tiffFile.attach(f);
    const int result = readIntoBuffer(tiffFile, r, buffer);
    std::fclose(f);
    return result;
}

int read_strip_tif(std::FILE* input, int chunkIndex, int linesPerStrip, int width, int hStrip,
                   int spp, int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
                   int endianOrder, unsigned char* buffer) {
    const tiff::ChunkRequest r = requestOf(chunkIndex, linesPerStrip, width, hStrip, spp, bps,
                                           rowsPerStrip, height, stripOffsets, endianOrder);
    tiff::TiffFile tiffFile;
    tiffFile.attach(input);
    return readIntoBuffer(tiffFile, r, buffer);
}
