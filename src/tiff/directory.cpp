// The directory chain, walked once; the tags of directory 0 read by the rules of one table.
#include "tiff/directory.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "tiff/byte_order.h"
#include "tiff/debug_switches.h"

using namespace tiff_debug;

namespace tiff {

namespace {

constexpr int kEntryBytes = 12;
constexpr std::uint32_t kMaxListedValues = 16;

// What a tag's slot of the TiffInfo record takes from an entry.
enum class SlotValue {
    Field,       // the entry's value
    FirstDepth,  // BitsPerSample: the first of three or more at the offset, else the value
    FirstShort,  // SampleFormat: an inline SHORT's value, else the first SHORT at the offset
    Count,       // the ICC profile's length
    Rational,    // XResolution: the RATIONAL at the offset, in whole units
};

// Which entry of a tag met twice in directory 0 stays.
enum class Repeat {
    WhileSlotOpen,  // a later one replaces it while the record's slot holds 0, as slots fill
    First,          // the first: 0 is a value of these tags (WhiteIsZero), not a gap
};

// What the picture's description reads from the entry beyond its value field.
enum class Values {
    None,
    Single,  // one whole number (BYTE, SHORT, LONG or a signed kind): a longer list holds none
    Any,     // the first whole number of any count
    List,    // up to 16 values, LONG as such and any other type as SHORT
};

struct TagRule {
    Tag tag;
    int slot;  // -1: no slot in the record
    SlotValue slotValue;
    Repeat repeat;
    Values values;
};

constexpr TagRule kTagRules[] = {
    {kTagImageWidth, kImageWidth, SlotValue::Field, Repeat::WhileSlotOpen, Values::None},
    {kTagImageLength, kImageLength, SlotValue::Field, Repeat::WhileSlotOpen, Values::None},
    {kTagBitsPerSample, kBitsPerSample, SlotValue::FirstDepth, Repeat::WhileSlotOpen, Values::List},
    {kTagCompression, kCompression, SlotValue::Field, Repeat::WhileSlotOpen, Values::Any},
    {kTagPhotometric, -1, SlotValue::Field, Repeat::First, Values::Single},
    {kTagFillOrder, -1, SlotValue::Field, Repeat::First, Values::Single},
    {kTagStripOffsets, kStripOffsets, SlotValue::Field, Repeat::WhileSlotOpen, Values::None},
    {kTagOrientation, kOrientation, SlotValue::Field, Repeat::First, Values::Single},
    {kTagSamplesPerPixel, kSamplesPerPixel, SlotValue::Field, Repeat::WhileSlotOpen, Values::None},
    {kTagRowsPerStrip, kRowsPerStrip, SlotValue::Field, Repeat::WhileSlotOpen, Values::None},
    {kTagStripByteCounts, kStripByteCounts, SlotValue::Field, Repeat::WhileSlotOpen, Values::None},
    {kTagXResolution, kXResolution, SlotValue::Rational, Repeat::WhileSlotOpen, Values::None},
    {kTagPlanarConfiguration, kPlanarConfiguration, SlotValue::Field, Repeat::WhileSlotOpen,
     Values::None},
    {kTagPredictor, -1, SlotValue::Field, Repeat::First, Values::Single},
    {kTagColorMap, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagTileWidth, -1, SlotValue::Field, Repeat::First, Values::Single},
    {kTagTileLength, -1, SlotValue::Field, Repeat::First, Values::Single},
    {kTagTileOffsets, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagTileByteCounts, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagExtraSamples, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagSampleFormat, kSampleFormat, SlotValue::FirstShort, Repeat::WhileSlotOpen, Values::List},
    {kTagJpegTables, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagYCbCrCoefficients, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagYCbCrSubSampling, -1, SlotValue::Field, Repeat::First, Values::List},
    {kTagYCbCrPositioning, -1, SlotValue::Field, Repeat::First, Values::Single},
    {kTagReferenceBlackWhite, -1, SlotValue::Field, Repeat::First, Values::None},
    {kTagIccProfile, kIccProfileLength, SlotValue::Count, Repeat::WhileSlotOpen, Values::None},
};
constexpr std::size_t kTagCount = sizeof kTagRules / sizeof kTagRules[0];
static_assert(kTagCount == Directory::kTags, "one entry of the directory for each tag");

int indexOf(std::uint16_t tag) {
    for (std::size_t i = 0; i < kTagCount; ++i)
        if (kTagRules[i].tag == tag) return int(i);
    return -1;
}

// The file being scanned, and its byte order.
struct File {
    ByteSource& source;
    bool little;
    std::uint16_t get2(const unsigned char* b) const { return ::get2(b, little); }
    std::int32_t get4(const unsigned char* b) const { return ::get4(b, little); }
};

// Bytes at an offset as the value readers take them: those past the end of the file read as 0.
struct Read {
    unsigned char b[8] = {};
    std::size_t got = 0;
};
Read readBytes(ByteSource& source, std::uint32_t at, std::size_t n) {
    Read r;
    r.got = source.readAt(at, r.b, n);
    return r;
}

TagEntry decodeEntry(const File& f, const unsigned char* e) {
    TagEntry entry;
    entry.present = true;
    entry.type = f.get2(e + 2);
    entry.count = std::uint32_t(f.get4(e + 4));
    std::memcpy(entry.field, e + 8, 4);
    entry.value = (entry.type == kTypeShort && entry.count <= 2) ? f.get2(e + 8)
                                                                 : std::uint32_t(f.get4(e + 8));
    return entry;
}

// Whole units of a RATIONAL; 0 (slot left open) when it cannot be represented.
std::int32_t resolutionAt(const File& f, std::uint32_t offset) {
    const Read r = readBytes(f.source, offset, 8);
    const float numerator = float(f.get4(r.b));
    const float denominator = float(f.get4(r.b + 4));
    if (!(denominator > 0)) return 0;
    const float quotient = std::trunc(numerator / denominator);
    if (quotient < -2147483648.0f || quotient >= 2147483648.0f) return 0;
    return std::int32_t(quotient);
}

std::int32_t slotValueOf(const File& f, const TagRule& rule, const TagEntry& e) {
    switch (rule.slotValue) {
        case SlotValue::Field:
            return std::int32_t(e.value);
        case SlotValue::FirstDepth:
            return e.count >= 3 ? f.get2(readBytes(f.source, e.value, 2).b) : std::int32_t(e.value);
        case SlotValue::FirstShort:
            return e.type == kTypeShort && e.count <= 2 ? std::int32_t(e.value)
                                                        : f.get2(readBytes(f.source, e.value, 2).b);
        case SlotValue::Count:
            return std::int32_t(e.count);
        case SlotValue::Rational:
            return resolutionAt(f, e.value);
    }
    return 0;
}

// The first values of a list, inline or at the entry's offset, as far as the file holds them.
std::vector<std::uint16_t> listedValues(const File& f, const TagEntry& e) {
    std::vector<std::uint16_t> values;
    const std::uint32_t n = std::min(e.count, kMaxListedValues);
    const std::size_t size = e.type == kTypeLong ? 4 : 2;
    if (std::uint64_t(n) * size <= 4) {
        for (std::uint32_t i = 0; i < n; ++i)
            values.push_back(size == 2 ? f.get2(e.field + 2 * i) : std::uint16_t(f.get4(e.field)));
        return values;
    }
    unsigned char raw[kMaxListedValues * 4];
    const std::size_t got = f.source.readAt(e.value, raw, n * size);
    for (std::size_t i = 0; i < n && (i + 1) * size <= got; ++i)
        values.push_back(size == 2 ? f.get2(raw + 2 * i) : std::uint16_t(f.get4(raw + 4 * i)));
    return values;
}

// The first value of an entry of whole numbers, or -1: the value field of a longer list is an
// offset and not a value. With `single`, an entry of several values holds none, as TIFF 6.0
// gives these tags one; a negative value holds none.
std::int64_t firstValue(const File& f, const TagEntry& e, bool single) {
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
                v = f.get2(e.field);
            } else {
                const Read r = readBytes(f.source, e.value, 2);
                if (r.got < 2) return -1;
                v = f.get2(r.b);
            }
            return e.type == kSignedShort && v >= 0x8000 ? -1 : v;
        case kTypeLong:
        case kSignedLong:
            if (e.count == 1) {
                v = std::uint32_t(f.get4(e.field));
            } else {
                const Read r = readBytes(f.source, e.value, 4);
                if (r.got < 4) return -1;
                v = std::uint32_t(f.get4(r.b));
            }
            return e.type == kSignedLong && v >= 0x80000000ll ? -1 : v;
        default:
            return -1;
    }
}

void printEntryLine(int tag, const TagEntry& e) {
    if (_debug)
        std::fprintf(stderr, "GetTiffInfo tag:%x  type:%d  len:%d  val:%d  valx %x\n", tag, e.type,
                     std::int32_t(e.count), std::int32_t(e.value), e.value);
}

// An entry of directory 0: its slot, and the directory's entry by the tag's rule.
void handleEntry(const File& f, int tag, TagEntry e, TiffInfo& info, Directory& dir) {
    printEntryLine(tag, e);
    const int index = indexOf(std::uint16_t(tag));
    if (index < 0) return;
    const TagRule& rule = kTagRules[index];
    if (tag == kTagIccProfile && _debug)
        std::fprintf(stderr, "getTiffInfo - ICC Profile type:%d  len:%d  val:%d  valx:%x\n", e.type,
                     std::int32_t(e.count), std::int32_t(e.value), e.value);

    if (tag == kTagSamplesPerPixel && _debug)
        std::fprintf(stderr, "getTiffInfo - spp type:%d  len:%d  val:%d  \n", e.type,
                     std::int32_t(e.count), std::int32_t(e.value));

    const bool slotOpen = rule.slot >= 0 && info[rule.slot] == 0;
    if (slotOpen) info[rule.slot] = slotValueOf(f, rule, e);
    TagEntry& kept = dir.entry(rule.tag);
    if (rule.repeat == Repeat::First ? !kept.present : slotOpen) {
        if (rule.values == Values::Single || rule.values == Values::Any)
            e.first = firstValue(f, e, rule.values == Values::Single);
        if (rule.values == Values::List) e.list = listedValues(f, e);
        kept = std::move(e);
    }
    if (tag == kTagBitsPerSample && slotOpen && _debug5)
        std::fprintf(stderr, "BitsPerSample:  %d\n", info[kBitsPerSample]);
    if (tag == kTagSampleFormat && _debug5)
        std::fprintf(stderr, "SampleFormat:  %d\n", info[kSampleFormat]);
}

// Follows the directory chain from the header; only directory 0 describes the image. Stops at
// offset 0, and on damaged files when the chain leaves the file, loops, or its directories
// would hold more bytes than the file.
void walkDirectories(const File& f, TiffInfo& info, Directory& dir) {
    ByteSource& source = f.source;
    const std::int64_t size = source.size();
    std::unordered_set<std::uint32_t> seen;
    std::int64_t bytesInDirectories = 0;
    std::vector<unsigned char> block;

    const Read header = readBytes(source, 4, 4);
    if (header.got < 4) return;  // the file ends inside the header's offset
    std::uint32_t offset = std::uint32_t(f.get4(header.b));
    for (int index = 0; offset != 0; ++index) {
        if (std::int64_t(offset) + 2 > size || !seen.insert(offset).second) return;
        const int entries = f.get2(readBytes(source, offset, 2).b);
        if (_debug)
            std::fprintf(stderr, "entree dans boucle IFDs - doff: %d  entries: %d\n",
                         std::int32_t(offset), entries);

        const std::size_t bytes = std::size_t(entries) * kEntryBytes + 4;
        bytesInDirectories += 2 + std::int64_t(bytes);
        if (bytesInDirectories > size) return;

        block.resize(bytes);
        const std::size_t got = source.readAt(std::uint64_t(offset) + 2, block.data(), bytes);
        const std::size_t whole = std::min<std::size_t>(entries, got / kEntryBytes);
        for (std::size_t i = 0; i < whole; ++i) {
            const unsigned char* e = &block[i * kEntryBytes];
            if (index == 0)
                handleEntry(f, f.get2(e), decodeEntry(f, e), info, dir);
            else
                printEntryLine(f.get2(e), decodeEntry(f, e));
        }
        if (got < bytes) return;  // the file ends inside this directory
        offset = std::uint32_t(f.get4(&block[bytes - 4]));
    }
}

}  // namespace

const TagEntry& Directory::operator[](Tag tag) const {
    const int index = indexOf(tag);
    return index < 0 ? none : entries[std::size_t(index)];
}

TagEntry& Directory::entry(Tag tag) {
    const int index = indexOf(tag);
    return index < 0 ? none : entries[std::size_t(index)];
}

int scanDirectories(ByteSource& source, const char* path, bool lines, TiffInfo& info,
                    Directory& dir) {
    if (_debugStrip && lines) std::fprintf(stderr, "getTiffInfo - filename: %s  \n", path);
    if (!source.open(path)) {
        if (lines) std::fprintf(stderr, "getTiffInfo could not open: %s  \n", path);
        return -1;
    }
    const Read mark = readBytes(source, 0, 4);
    order = std::int16_t(get2(mark.b));  // in the order of the file scanned before
    const File file{source, littleEndianFile()};
    dir.littleEndian = file.little;
    if ((_debug | _debugStrip) != 0 && lines)
        std::fprintf(stderr, "Endian order: %x  \n", unsigned(int(order)));

    const int result = order == 0x4949 ? kLittleEndian : order == 0x4D4D ? kBigEndian : -2;
    if (result > 0) {
        if (file.get2(mark.b + 2) != 42) return -3;
        walkDirectories(file, info, dir);
    }
    if (_debug)
        for (int slot = 0; slot < int(info.size()); ++slot)
            std::fprintf(stderr, "%d  tiffInfo: %d  \n", slot, info[slot]);
    return result;
}

}  // namespace tiff
