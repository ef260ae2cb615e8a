#pragma once

// A small TIFF writer for test fixtures: either byte order, classic or BigTIFF, any tags with
// any type and count, several directories, chains that loop, strips of any height, 8- and
// 16-bit samples.
// Damage is applied to the bytes it returns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

using Bytes = std::vector<std::uint8_t>;

enum Type : std::uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    UNDEFINED = 7,
    LONG8 = 16,  // BigTIFF's
};

// A tag value: a number, or the file offset of data block `block` (resolved when built).
struct Value {
    std::uint64_t number = 0;
    int block = -1;
};
Value blockOffset(int block);

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::vector<Value> values;           // RATIONAL: numerator, denominator pairs
    std::optional<std::uint32_t> count;  // overrides the count derived from the values
};

class TiffBuilder {
  public:
    explicit TiffBuilder(bool littleEndian = true) : little(littleEndian) {}

    // Adds an entry to the current directory, replacing one with the same tag.
    TiffBuilder& set(std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values);
    TiffBuilder& set(Entry entry);
    TiffBuilder& remove(std::uint16_t tag);
    // Gives the entry of tag `from` the number `to`, the entries kept in ascending order.
    TiffBuilder& retag(std::uint16_t from, std::uint16_t to);
    // Adds an entry without replacing any: for repeated tags and huge directories.
    TiffBuilder& append(Entry entry) {
        directories.back().push_back(std::move(entry));
        return *this;
    }
    // Starts a new directory, linked from the previous one.
    TiffBuilder& nextDirectory();
    // Makes the last directory's next-directory offset point at directory `index`.
    TiffBuilder& loopTo(int index) {
        loopTarget = index;
        return *this;
    }
    // Overrides the header's first-directory offset.
    TiffBuilder& firstDirectoryOffset(std::uint64_t offset) {
        firstOffset = offset;
        return *this;
    }

    // Makes directory 0 declare `n` entries, whatever it holds: a count that runs past the
    // file, or into bytes that are not entries.
    TiffBuilder& declareEntries(std::uint64_t n) {
        declaredEntries = n;
        return *this;
    }

    // Writes a BigTIFF (version 43): 8-byte offsets and counts, 20-byte entries whose values
    // stand in them up to 8 bytes.
    TiffBuilder& bigTiff() {
        big = true;
        return *this;
    }

    // Places the directories before the data blocks, so that cutting the file cuts the data.
    TiffBuilder& directoriesFirst() {
        dirsFirst = true;
        return *this;
    }

    // Appends a data block (strip data, say); returns its number.
    int addBlock(Bytes bytes);
    bool littleEndian() const { return little; }

    Bytes build() const;

  private:
    struct Layout {
        std::vector<std::uint64_t> directoryAt;
        std::vector<std::size_t> nextFieldAt;  // positions within the directory area
    };
    Bytes directoryArea(std::uint64_t base, const std::vector<std::uint64_t>& blockAt,
                        Layout& layout) const;
    Bytes blockArea(std::uint64_t base, std::vector<std::uint64_t>& blockAt) const;

    bool big = false;
    bool dirsFirst = false;
    bool little;
    std::vector<Bytes> blocks;
    std::vector<std::vector<Entry>> directories{1};
    std::optional<int> loopTarget;
    std::optional<std::uint64_t> firstOffset;
    std::optional<std::uint64_t> declaredEntries;
};

// With TIFF2DPX_COLLECT_FIXTURES=<dir>, each TIFF that the tests build or run the program on is
// saved there too, once per content, so that two builds of the program can be compared on all
// of them. Files over 64 MiB are left out.
void collectFixture(const Bytes& bytes);

// Appends `value` in `bytes` bytes in the given byte order.
void put(Bytes& out, std::uint64_t value, int bytes, bool littleEndian);

// An uncompressed image with sample value sample(i) for sample number i of the image.
struct Image {
    Image(int width = 12, int height = 11, int spp = 3, int bps = 8, int rowsPerStrip = 0,
          bool littleEndian = true)
        : width(width),
          height(height),
          spp(spp),
          bps(bps),
          rowsPerStrip(rowsPerStrip),
          littleEndian(littleEndian) {}
    int width, height, spp, bps;
    int rowsPerStrip;  // rows stored per strip; 0 puts the whole image in one strip
    bool littleEndian;
    std::vector<std::uint16_t> samples;  // pattern samples unless set before imageTiff
};

// Deterministic samples that use the full range of the depth.
std::vector<std::uint16_t> patternSamples(const Image& image);
// Gradients that differ by channel and row, which the compressors make small quickly: for large
// fixtures whose point is their size (pattern samples do not compress, and take seconds to).
std::vector<std::uint16_t> gradientSamples(const Image& image);

// A baseline TIFF of the image: dimensions, BitsPerSample, Compression 1, Photometric,
// StripOffsets, SamplesPerPixel, RowsPerStrip, StripByteCounts, PlanarConfiguration 1.
TiffBuilder imageTiff(Image& image);

// Strip data of the image as stored in the file.
Bytes stripBytes(const Image& image, int firstRow, int rows);

// The picture as TIFF 6.0 says to show it: stored row r, column c of a W x H image lands at
// shown row and column (y, x) for each Orientation; values outside 1 to 8 as 1.
void shownPosition(int orientation, int w, int h, int r, int c, int& y, int& x);

}  // namespace fixture
