// Byte order, signature and the walk over every image file directory (TIFF 6.0, section 2).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "tiff/byte_order.h"
#include "tiff/debug_switches.h"
#include "tiff/strip_offsets_entry.h"
#include "tiff/tiff_reader.h"

using namespace tiff_debug;

// Holds the StripOffsets entry that filled info[kStripOffsets] in the latest scan, so the two
// describe the same directory entry. getTiffInfo clears it once the file is open; a failed open
// leaves the earlier one in place.
StripOffsetsEntry stripOffsetsEntry;

namespace {

constexpr int kEntryBytes = 12;
constexpr int kTypeShort = 3;

struct Entry {
    int tag;
    int type;
    std::int32_t count;
    std::int32_t value;          // inline value, or the offset of values that do not fit
    // Points into the caller's directory block, so it is valid only until that block is refilled
    // for the next directory; whoever needs the bytes longer copies them.
    const unsigned char* field;  // the 4-byte value field
};

Entry decodeEntry(const unsigned char* e) {
    Entry entry{get2(e), get2(e + 2), get4(e + 4), 0, e + 8};
    // A SHORT sits in the first two bytes of the value field, so reading four would shift it in a
    // big-endian file: 3 is stored as 00 03 00 00, which get4 would turn into 196608. Of two
    // inline SHORTs only the first is kept.
    entry.value = (entry.type == kTypeShort && entry.count <= 2) ? get2(e + 8) : get4(e + 8);
    return entry;
}

bool inlineShort(const Entry& e) {
    return e.type == kTypeShort && e.count <= 2;
}

std::uint16_t shortAt(std::FILE* f, std::int32_t offset) {
    if (!seekTo(f, std::uint32_t(offset))) return 0;
    return fget2(f);
}

// Zero marks an open slot, so the first nonzero value in the chain wins: widths 0, 640 and 320 in
// successive directories leave 640.
void setIfOpen(TiffInfo& info, int slot, std::int32_t value) {
    if (info[slot] == 0) info[slot] = value;
}

// Whole units of a RATIONAL; 0 (slot left open) when it cannot be represented.
std::int32_t resolutionAt(std::FILE* f, std::int32_t offset) {
    if (!seekTo(f, std::uint32_t(offset))) return 0;
    float numerator = float(fget4(f));
    float denominator = float(fget4(f));
    // Written as a negation so that a zero or negative denominator ends here, before the division.
    if (!(denominator > 0)) return 0;
    // The fraction is dropped, not rounded: 7299/100 gives 72.
    float quotient = std::trunc(numerator / denominator);
    // Converting a float outside the int32 range is undefined. The upper test is >= because
    // 2147483647 has no exact float, while 2147483648 has.
    if (quotient < -2147483648.0f || quotient >= 2147483648.0f) return 0;
    return std::int32_t(quotient);
}

void handleEntry(std::FILE* f, const Entry& e, TiffInfo& info) {
    if (_debug)
        std::fprintf(stderr, "GetTiffInfo tag:%x  type:%d  len:%d  val:%d  valx %x\n", e.tag,
                     e.type, e.count, e.value, unsigned(e.value));
    switch (e.tag) {
        case 256:
            setIfOpen(info, kImageWidth, e.value);
            break;
        case 257:
            setIfOpen(info, kImageLength, e.value);
            break;
        case 259:
            setIfOpen(info, kCompression, e.value);
            break;
        case 273:
            if (info[kStripOffsets] == 0 && e.value != 0) {
                info[kStripOffsets] = e.value;
                // Stored together with the slot, under the same condition, so a later directory
                // cannot replace one without the other.
                stripOffsetsEntry = {true, e.type, std::uint32_t(e.count), e.value, {}};
                std::memcpy(stripOffsetsEntry.field, e.field, 4);
            }
            break;
        case 274:
            setIfOpen(info, kOrientation, e.value);
            break;
        case 278:
            setIfOpen(info, kRowsPerStrip, e.value);
            break;
        case 279:
            setIfOpen(info, kStripByteCounts, e.value);
            break;
        case 284:
            setIfOpen(info, kPlanarConfiguration, e.value);
            break;
        case 277:
            setIfOpen(info, kSamplesPerPixel, e.value);
            if (_debug)
                std::fprintf(stderr, "getTiffInfo - spp type:%d  len:%d  val:%d  \n", e.type,
                             e.count, e.value);
            break;
        case 258:
            if (info[kBitsPerSample] != 0) break;
            // Three SHORTs take 6 bytes and do not fit the 4-byte field, so the value is then an
            // offset to them; with one or two it is already the depth.
            if (e.count >= 3)
                info[kBitsPerSample] = shortAt(f, e.value);  // the first sample's depth
            else
                info[kBitsPerSample] = e.value;
            if (_debug5) std::fprintf(stderr, "BitsPerSample:  %d\n", info[kBitsPerSample]);
            break;
        case 282:
            if (info[kXResolution] == 0) info[kXResolution] = resolutionAt(f, e.value);
            break;
        case 339:
            if (info[kSampleFormat] == 0)
                info[kSampleFormat] = inlineShort(e) ? e.value : shortAt(f, e.value);
            if (_debug5) std::fprintf(stderr, "SampleFormat:  %d\n", info[kSampleFormat]);
            break;
        case 34675:
            if (_debug)
                std::fprintf(stderr, "getTiffInfo - ICC Profile type:%d  len:%d  val:%d  valx:%x\n",
                             e.type, e.count, e.value, unsigned(e.value));
            // The slot takes the entry's count, which is the profile's length, and not its value,
            // which is where the profile lies.
            setIfOpen(info, kIccProfileLength, e.count);
            break;
        default:
            break;
    }
}

// Follows the directory chain from the header. Stops at offset 0, and on damaged files when
// the chain leaves the file, loops, or its directories would hold more bytes than the file.
void walkDirectories(std::FILE* f, TiffInfo& info) {
    const std::int64_t size = fileSize(f);
    std::unordered_set<std::uint32_t> seen;
    std::int64_t bytesInDirectories = 0;
    std::vector<unsigned char> block;

    std::uint32_t offset = std::uint32_t(fget4(f));
    if (std::feof(f)) return;  // the file ends inside the header's offset
    while (offset != 0) {
        // The sum is made in 64 bits, so an offset near 4 GiB cannot wrap round and pass. The 2
        // bytes are the directory's entry count.
        if (std::int64_t(offset) + 2 > size || !seen.insert(offset).second) return;
        if (!seekTo(f, offset)) return;
        const int entries = fget2(f);
        if (_debug)
            std::fprintf(stderr, "entree dans boucle IFDs - doff: %d  entries: %d\n",
                         std::int32_t(offset), entries);

        // The entries and the 4-byte link to the next directory: 10 entries make 124 bytes, or 126
        // with the count already read.
        const std::size_t bytes = std::size_t(entries) * kEntryBytes + 4;
        bytesInDirectories += 2 + std::int64_t(bytes);
        // Distinct offsets may still overlap, which the set of seen offsets does not catch; this
        // total bounds the reading. A directory that breaks the limit is dropped before its
        // entries are handled.
        if (bytesInDirectories > size) return;

        block.resize(bytes);
        // The directory is read whole because handleEntry may seek elsewhere for a value; the link
        // is then taken from memory, whatever the file position.
        const std::size_t got = std::fread(block.data(), 1, bytes, f);
        // Only complete entries are decoded: 30 bytes read of a 3-entry directory give 2. After a
        // full read the link's 4 bytes add nothing to the quotient.
        const std::size_t whole = std::min<std::size_t>(entries, got / kEntryBytes);
        for (std::size_t i = 0; i < whole; ++i)
            handleEntry(f, decodeEntry(&block[i * kEntryBytes]), info);
        if (got < bytes) return;  // the file ends inside this directory
        offset = std::uint32_t(get4(&block[bytes - 4]));
    }
}

}  // namespace

// Returns the positive byte order constant, or -1 when the file does not open, -2 for an unknown
// byte order mark and -3 when 42 does not follow it. A chain that breaks off still returns the
// byte order, with the slots filled so far. Slots are not cleared here, so info must come in
// zeroed for the file's own values to be taken.
int getTiffInfo(const char* path, TiffInfo& info) {
    if (_debugStrip) std::fprintf(stderr, "getTiffInfo - filename: %s  \n", path);
    std::FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "getTiffInfo could not open: %s  \n", path);
        return -1;
    }
    // Both marks consist of two equal bytes, so this read gives the same number in either byte
    // order.
    order = std::int16_t(fget2(f));
    stripOffsetsEntry = {};
    if ((_debug | _debugStrip) != 0)
        std::fprintf(stderr, "Endian order: %x  \n", unsigned(int(order)));

    int result = order == 0x4949 ? kLittleEndian : order == 0x4D4D ? kBigEndian : -2;
    if (result > 0) {
        if (fget2(f) != 42) {
            std::fclose(f);
            return -3;
        }
        // The walk starts by reading the first directory's offset at the current position, so it
        // must directly follow the read of 42.
        walkDirectories(f, info);
    }
    if (_debug)
        for (int slot = 0; slot < int(info.size()); ++slot)
            std::fprintf(stderr, "%d  tiffInfo: %d  \n", slot, info[slot]);
    std::fclose(f);
    return result;
}
