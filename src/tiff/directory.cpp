// The directory chain, walked once; the tags of directory 0 read by the rules of one table.
#include "tiff/directory.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "platform/checked_size.h"
#include "tiff/byte_order.h"

namespace tiff {

namespace {

constexpr std::uint32_t kMaxListedValues = 16;
// Directory entries read at a time.
constexpr std::uint64_t kEntriesAtATime = 4096;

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

// The file being scanned, its byte order and its kind (classic or BigTIFF).
struct File {
    ByteSource& source;
    bool little;
    bool big = false;
    std::uint16_t get2(const unsigned char* b) const { return ::get2(b, little); }
    std::int32_t get4(const unsigned char* b) const { return ::get4(b, little); }
    std::uint64_t get8(const unsigned char* b) const { return ::get8(b, little); }
    // An offset as the file holds them: 4 bytes, or 8 in BigTIFF.
    std::uint64_t offset(const unsigned char* b) const {
        return big ? get8(b) : std::uint32_t(get4(b));
    }
    int offsetBytes() const { return big ? 8 : 4; }
    int entryBytes() const { return big ? 20 : 12; }
};

enum : std::uint16_t { kTypeSignedLong8 = 17, kTypeIfd8 = 18 };

bool isLong8(std::uint16_t type) {
    return type == kTypeLong8 || type == kTypeSignedLong8 || type == kTypeIfd8;
}

// Bytes of one value of a type; 0 for a type TIFF does not define.
std::uint64_t typeBytes(std::uint16_t type) {
    static const unsigned char kBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < sizeof kBytes ? kBytes[type] : 0;
}

// A value in a slot of the record: one that does not fit in 32 bits (BigTIFF's) reads -1.
std::int32_t slotOf(std::uint64_t v) {
    return v > 0xFFFFFFFFu ? -1 : std::int32_t(std::uint32_t(v));
}

// Bytes at an offset as the value readers take them: those past the end of the file read as 0.
struct Read {
    unsigned char b[8] = {};
    std::size_t got = 0;
};
Read readBytes(ByteSource& source, std::uint64_t at, std::size_t n) {
    Read r;
    r.got = source.readAt(at, r.b, n);
    return r;
}

// `fieldAt`: where the entry's value field lies in the file.
TagEntry decodeEntry(const File& f, const unsigned char* e, std::uint64_t fieldAt) {
    TagEntry entry;
    entry.present = true;
    entry.type = f.get2(e + 2);
    if (!f.big) {
        entry.count = std::uint32_t(f.get4(e + 4));
        std::memcpy(entry.field, e + 8, 4);
        entry.value = (entry.type == kTypeShort && entry.count <= 2) ? f.get2(e + 8)
                                                                     : std::uint32_t(f.get4(e + 8));
        // A LONG8 is no type of a classic file, but libtiff reads one there as BigTIFF's: its
        // value at the field's offset, never the offset for the value.
        if (isLong8(entry.type) && entry.count == 1)
            entry.value = f.get8(readBytes(f.source, entry.value, 8).b);
        return entry;
    }
    entry.big = true;
    const std::uint64_t count = f.get8(e + 4);
    entry.count = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(count);
    const unsigned char* field = e + 12;
    std::memcpy(entry.field, field, 4);
    const std::uint64_t size = typeBytes(entry.type);
    if (size == 0 || isLong8(entry.type))  // a LONG8's value itself, or the offset of several
        entry.value = f.get8(field);
    else if (count * size <= 4)  // as a classic entry holds them
        entry.value =
            entry.type == kTypeShort && count <= 2 ? f.get2(field) : std::uint32_t(f.get4(field));
    else if (count <= 8 / size)
        entry.value = fieldAt;
    else
        entry.value = f.get8(field);
    return entry;
}

// Whole units of a RATIONAL; 0 (slot left open) when it cannot be represented.
std::int32_t resolutionAt(const File& f, std::uint64_t offset) {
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
            return slotOf(e.value);
        case SlotValue::FirstDepth:
            return e.count >= 3 ? f.get2(readBytes(f.source, e.value, 2).b) : slotOf(e.value);
        case SlotValue::FirstShort:
            return e.type == kTypeShort && e.count <= 2 ? slotOf(e.value)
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
    if (e.type == kTypeLong8) {  // only one stands in the entry, even a BigTIFF's
        unsigned char raw[kMaxListedValues * 8];
        const std::size_t got = n == 1 ? 0 : f.source.readAt(e.value, raw, n * 8);
        if (n == 1) values.push_back(std::uint16_t(e.value));
        for (std::size_t i = 0; n > 1 && i < n && (i + 1) * 8 <= got; ++i)
            values.push_back(std::uint16_t(f.get8(raw + 8 * i)));
        return values;
    }
    // BYTE lists (BitsPerSample as libtiff also takes it), SHORT and LONG ones.
    const std::size_t size = e.type == kTypeLong ? 4 : e.type == kTypeByte ? 1 : 2;
    auto valueAt = [&](const unsigned char* at) {
        return size == 1 ? std::uint16_t(*at) : size == 2 ? f.get2(at) : std::uint16_t(f.get4(at));
    };
    if (std::uint64_t(n) * size <= 4) {
        for (std::uint32_t i = 0; i < n; ++i) values.push_back(valueAt(e.field + size * i));
        return values;
    }
    unsigned char raw[kMaxListedValues * 4];
    const std::size_t got = f.source.readAt(e.value, raw, n * size);
    for (std::size_t i = 0; i < n && (i + 1) * size <= got; ++i)
        values.push_back(valueAt(raw + size * i));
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
        case kTypeLong8:
        case kTypeSignedLong8: {
            std::uint64_t u = e.value;
            if (e.count != 1) {
                const Read r = readBytes(f.source, e.value, 8);
                if (r.got < 8) return -1;
                u = f.get8(r.b);
            }
            return u >= 0x8000000000000000ull ? -1 : std::int64_t(u);
        }
        default:
            return -1;
    }
}

// An entry of directory 0: its slot, and the directory's entry by the tag's rule.
void handleEntry(const File& f, int tag, TagEntry e, TiffInfo& info, Directory& dir,
                 ScanObserver* observer) {
    if (observer) observer->entry(tag, e, true);
    const int index = indexOf(std::uint16_t(tag));
    if (index < 0) return;
    const TagRule& rule = kTagRules[index];
    const bool slotOpen = rule.slot >= 0 && info[rule.slot] == 0;
    if (slotOpen) info[rule.slot] = slotValueOf(f, rule, e);
    TagEntry& kept = dir.entry(rule.tag);
    if (rule.repeat == Repeat::First ? !kept.present : slotOpen) {
        if (rule.values == Values::Single || rule.values == Values::Any)
            e.first = firstValue(f, e, rule.values == Values::Single);
        if (rule.values == Values::List) e.list = listedValues(f, e);
        kept = std::move(e);
    }
    if (observer) observer->entryRead(tag, info, slotOpen);
}

// Follows the directory chain from the header; only directory 0 describes the image. Stops at
// offset 0, and on damaged files when the chain leaves the file, loops, or its directories
// would hold more bytes than the file. A BigTIFF's directories count their entries in 8 bytes,
// each entry 20 bytes long, and end in an 8-byte offset.
void walkDirectories(const File& f, TiffInfo& info, Directory& dir, ScanObserver* observer) {
    ByteSource& source = f.source;
    const std::int64_t size = source.size();
    std::unordered_set<std::uint64_t> seen;
    std::int64_t bytesInDirectories = 0;
    std::vector<unsigned char> block;
    const std::size_t countBytes = f.big ? 8 : 2;
    const std::size_t entryBytes = std::size_t(f.entryBytes());
    const std::size_t offsetBytes = std::size_t(f.offsetBytes());

    const Read header = readBytes(source, f.big ? 8 : 4, offsetBytes);
    if (header.got < offsetBytes) return;  // the file ends inside the header's offset
    std::uint64_t offset = f.offset(header.b);
    for (int index = 0; offset != 0; ++index) {
        if (offset > std::uint64_t(size) || std::int64_t(offset + countBytes) > size ||
            !seen.insert(offset).second)
            return;
        const Read count = readBytes(source, offset, countBytes);
        const std::uint64_t entries = f.big ? f.get8(count.b) : f.get2(count.b);
        if (observer) observer->directoryAt(offset, entries);
        if (entries > std::uint64_t(size) / entryBytes) return;  // more than the file holds

        // Bounded by the file's size above, which a sparse file may make huge: the entries are
        // read a window at a time, never as one buffer of the count the file declares.
        const platform::CheckedSize bytes =
            platform::CheckedSize(entries) * entryBytes + offsetBytes;
        bytesInDirectories = std::int64_t(
            (platform::CheckedSize(std::uint64_t(bytesInDirectories)) + countBytes + bytes)
                .value());
        if (!bytes.valid() || bytesInDirectories < 0 || bytesInDirectories > size) return;

        const std::uint64_t first = offset + countBytes;
        for (std::uint64_t i = 0; i < entries;) {
            const std::size_t window =
                std::size_t(std::min<std::uint64_t>(kEntriesAtATime, entries - i));
            block.resize(window * entryBytes);
            const std::uint64_t at = first + i * entryBytes;
            const std::size_t got = source.readAt(at, block.data(), block.size());
            const std::size_t whole = std::min(window, got / entryBytes);
            for (std::size_t k = 0; k < whole; ++k) {
                const unsigned char* e = &block[k * entryBytes];
                const std::uint64_t fieldAt = at + k * entryBytes + (f.big ? 12 : 8);
                if (index == 0)
                    handleEntry(f, f.get2(e), decodeEntry(f, e, fieldAt), info, dir, observer);
                else if (observer)
                    observer->entry(f.get2(e), decodeEntry(f, e, fieldAt), false);
            }
            if (whole < window) return;  // the file ends inside this directory
            i += window;
        }
        unsigned char next[8];
        if (source.readAt(first + entries * entryBytes, next, offsetBytes) < offsetBytes) return;
        offset = f.offset(next);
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

int scanDirectories(ByteSource& source, const char* path, ScanObserver* observer, TiffInfo& info,
                    Directory& dir) {
    if (observer) observer->opening(path);
    if (!source.open(path)) {
        if (observer) observer->cannotOpen(path);
        return -1;
    }
    const Read mark = readBytes(source, 0, 8);
    order = std::int16_t(get2(mark.b));  // in the order of the file scanned before
    File file{source, littleEndianFile()};
    dir.littleEndian = file.little;
    if (observer) observer->byteOrder(order);

    const int result = order == 0x4949 ? kLittleEndian : order == 0x4D4D ? kBigEndian : -2;
    if (result > 0) {
        // BigTIFF: 43, then the size of its offsets, 8, and 0.
        const std::uint16_t version = file.get2(mark.b + 2);
        file.big = version == 43 && file.get2(mark.b + 4) == 8 && file.get2(mark.b + 6) == 0;
        if (version != 42 && !file.big) return -3;
        dir.bigTiff = file.big;
        walkDirectories(file, info, dir, observer);
    }
    if (observer) observer->scanned(info);
    return result;
}

}  // namespace tiff
