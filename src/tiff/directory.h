#pragma once

// The directory: what directory 0 of a TIFF says, read by one walk of the directory chain that
// also fills the TiffInfo record and tells an observer of what it meets. Each tag the reader uses
// is read by the rule that the table in directory.cpp gives it.

#include <array>
#include <cstdint>
#include <vector>

#include "tiff/byte_source.h"
#include "tiff/tiff_reader.h"

namespace tiff {

// Tag numbers of TIFF 6.0 that the reader looks at.
enum Tag : std::uint16_t {
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagFillOrder = 266,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagXResolution = 282,
    kTagPlanarConfiguration = 284,
    kTagPredictor = 317,
    kTagColorMap = 320,
    kTagTileWidth = 322,
    kTagTileLength = 323,
    kTagTileOffsets = 324,
    kTagTileByteCounts = 325,
    kTagExtraSamples = 338,
    kTagSampleFormat = 339,
    kTagJpegTables = 347,
    kTagYCbCrCoefficients = 529,
    kTagYCbCrSubSampling = 530,
    kTagYCbCrPositioning = 531,
    kTagReferenceBlackWhite = 532,
    kTagIccProfile = 34675,
};

enum FieldType : std::uint16_t {
    kTypeByte = 1,
    kTypeShort = 3,
    kTypeLong = 4,
    kTypeRational = 5,
    kTypeLong8 = 16,  // BigTIFF's
};

// One entry of directory 0 as stored, with what its tag's rule read from it. A BigTIFF entry
// reads as a classic one would: values that fit in 4 bytes stand in the field, values that
// fit in its 8 bytes are found at the field's place in the file, as if it were their offset.
struct TagEntry {
    bool present = false;
    std::uint16_t type = 0;
    std::uint32_t count = 0;  // a BigTIFF count of 2^32 or more reads 2^32 - 1
    // Inline SHORT (count <= 2): the first; otherwise the whole field: a value (a LONG8's in
    // BigTIFF) or the values' offset.
    std::uint64_t value = 0;
    unsigned char field[4] = {};
    bool big = false;  // of a BigTIFF, whose LONG8 values only are read
    // The first whole number, inline or at its offset, for the tags that describe the
    // picture; -1 when the entry holds none.
    std::int64_t first = -1;
    std::vector<std::uint16_t> list;  // the first values of a list (at most 16)
};

class Directory {
  public:
    // The kept entry of a tag of the enum above; an absent one for any other.
    const TagEntry& operator[](Tag tag) const;
    TagEntry& entry(Tag tag);

    static constexpr std::size_t kTags = 27;  // the tags of the table in directory.cpp
    bool littleEndian = false;                // the file's byte order, as the scan set it
    bool bigTiff = false;                     // version 43: 8-byte offsets and counts

  private:
    std::array<TagEntry, kTags> entries;
    TagEntry none;
};

// The tables of a tiled picture: TileOffsets and TileByteCounts, or where one is missing,
// StripOffsets or StripByteCounts in its place, as some early writers kept them (libtiff reads
// either tag into the same table).
inline const TagEntry& tileOffsets(const Directory& dir) {
    return dir[dir[kTagTileOffsets].present ? kTagTileOffsets : kTagStripOffsets];
}
inline const TagEntry& tileByteCounts(const Directory& dir) {
    return dir[dir[kTagTileByteCounts].present ? kTagTileByteCounts : kTagStripByteCounts];
}

// What the scan tells as it goes (the scan's lines, printed by scan_lines.h); the scan itself
// prints nothing.
class ScanObserver {
  public:
    virtual ~ScanObserver() = default;
    virtual void opening(const char* path) = 0;
    virtual void cannotOpen(const char* path) = 0;
    virtual void byteOrder(int mark) = 0;  // the first two bytes, as read in the host's order
    virtual void directoryAt(std::uint64_t offset, std::uint64_t entries) = 0;
    // An entry met, in directory 0 (`first`) or another; and, in directory 0, after its slot
    // of the record was filled (`filledNow`: by this entry).
    virtual void entry(int tag, const TagEntry& e, bool first) = 0;
    virtual void entryRead(int tag, const TiffInfo& info, bool filledNow) = 0;
    virtual void scanned(const TiffInfo& info) = 0;
};

// Opens the file into `source` and walks its directories, filling `info` (each slot with the
// first non-zero value met in directory 0) and `dir`, telling `observer` (where not null).
// Sets `order`. Returns kBigEndian or kLittleEndian; -1 unreadable, -2 bad byte-order mark, -3
// neither 42 nor a BigTIFF's 43 (with offsets of 8 bytes).
int scanDirectories(ByteSource& source, const char* path, ScanObserver* observer, TiffInfo& info,
                    Directory& dir);

}  // namespace tiff
