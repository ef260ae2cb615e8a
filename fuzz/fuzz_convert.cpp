// libFuzzer harness: one input is one TIFF file, converted to DPX at 10, 12 and 16 bits. Every
// DPX the program writes (result 0) is compared with libtiff's reading of the file's first
// directory; a difference, or a file libtiff cannot read, is a finding and aborts.
//
// With TIFF2DPX_FUZZ_LOG=<dir> findings do not abort: the first input of each kind of finding
// is saved in <dir>, with a line in <dir>/index.txt, and the run goes on. Inputs that libtiff
// reads as a picture but the program refuses are listed there too ("refused"), for information.
// TIFF2DPX_FUZZ_DEBUG=1 shows each repair tried (below) and libtiff's reading after it.
//
// Where libtiff refuses a file that the program converts, libtiff reads it again with repairs
// that keep the picture the file describes, and the DPX is compared with that reading. Only
// these leniencies of the program are not findings (each seen in fuzzing):
//   - entries that take no part in the picture but that libtiff fails on, such as unknown tags
//     with a count of 0 or a MinSampleValue of the wrong type (the program ignores them);
//   - uncompressed strips without StripByteCounts (rows * row bytes each, as the program reads
//     them; libtiff refuses several strips without the tag);
//   - StripByteCounts beyond what an uncompressed strip's rows need, or past the end of the
//     file while the rows, or the compressed data that decode them, are in it (libtiff refuses
//     strips that pass the end, and replaces unequal first counts with its own estimate, which
//     is wrong when the strips do not divide the image evenly);
//   - StripOffsets or StripByteCounts with more values than strips, the extra ones past the end
//     of the file (the program reads one a strip);
//   - ImageWidth, ImageLength, SamplesPerPixel, RowsPerStrip and PlanarConfiguration of
//     another type or count: the program's scan takes the value field as one value (a SHORT's
//     first two bytes), SamplesPerPixel 0 as 1 and a PlanarConfiguration other than 2 as 1;
//     Compression as its first value, inline or at its offset; libtiff refuses or ignores such
//     entries;
//   - a tag of the scan's met twice in the directory: the program keeps the first entry unless
//     its value field holds 0, then the next; libtiff keeps the first;
//   - BitsPerSample of another type or count, or with values past the end of the file: the
//     program checks the values that are in the file (at most 16) and takes the first;
//   - a first directory that the file cuts short: the program reads its whole entries;
//   - TileLength or TileByteCounts without TileWidth and TileOffsets: the program reads the
//     strips, libtiff takes the file for tiled.
// A file that libtiff refuses, where every repair would change the bytes of a strip, ColorMap,
// BitsPerSample, SampleFormat or StripOffsets that lies over the header or the directory, cannot
// be compared; it is listed ("unverifiable") in
// TIFF2DPX_FUZZ_LOG and is not a finding. Directories after the first are read by neither. Other
// choices of the oracle: a file without Photometric is grey with one sample and RGB with three, as
// libtiff's RGBA reader has it; Deflate is decoded with zlib, which stops at the strip's last row
// as the program does.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "main/driver.h"
#include "tiff_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Images whose pixels would pass this size in 16-bit RGB are only scanned: their allocation
// paths are covered by the end-to-end tests, and here they would trip the fuzzer's malloc
// limit (and fill /tmp with DPX files) rather than find a fault.
constexpr std::uint64_t kMaxBufferBytes = 64u << 20;

bool smallEnough(std::uint64_t width, std::uint64_t height) {
    return width < (1u << 24) && height < (1u << 24) && width * height * 3 * 2 <= kMaxBufferBytes;
}

// Whether every reading of directory 0's ImageWidth and ImageLength entries (the value field as
// 16 or 32 bits, in the file's byte order) is small enough: the guard must not depend on how the
// program reads its tags.
bool inputSmallEnough(const std::uint8_t* f, std::size_t size) {
    if (size < 8 || (f[0] != 'I' && f[0] != 'M')) return true;
    const bool little = f[0] == 'I';
    auto get = [&](std::size_t at, int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= std::uint32_t(f[at + std::size_t(i)]) << (8 * (little ? i : bytes - 1 - i));
        return v;
    };
    const std::uint64_t ifd = get(4, 4);
    if (ifd + 2 > size) return true;
    std::uint64_t width = 0, height = 0;
    for (std::uint64_t i = 0, n = get(ifd, 2); i < n && ifd + 2 + 12 * i + 12 <= size; ++i) {
        const std::size_t e = std::size_t(ifd + 2 + 12 * i);
        const std::uint32_t tag = get(e, 2);
        const std::uint64_t value = std::max(get(e + 8, 4), get(e + 8, 2));
        if (tag == 256) width = std::max(width, value);
        if (tag == 257) height = std::max(height, value);
    }
    return smallEnough(width, height);
}

// ---- Reports

int reportFd = 2;  // a copy of standard error made before libFuzzer closes it
const char* logDir = nullptr;
bool debug = false;  // TIFF2DPX_FUZZ_DEBUG: every repair tried, on standard error
const std::uint8_t* currentInput = nullptr;
std::size_t currentSize = 0;

void say(const std::string& text) {
    const std::string line = text + "\n";
    const ssize_t written = write(reportFd, line.data(), line.size());
    (void)written;
}

// The kind of a finding: its text without numbers, so that one kind is saved once.
std::string kindOf(const std::string& text) {
    std::string kind;
    for (char ch : text) {
        if (ch >= '0' && ch <= '9') {
            if (kind.empty() || kind.back() != '#') kind += '#';
        } else {
            kind += ch;
        }
    }
    return kind;
}

void record(const std::string& text) {
    static std::map<std::string, int> seen;
    const std::string kind = kindOf(text);
    if (seen[kind]++ > 0) return;
    const std::string name =
        "finding-" + std::to_string(getpid()) + "-" + std::to_string(seen.size()) + ".tif";
    std::ofstream(std::string(logDir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(currentInput), std::streamsize(currentSize));
    std::ofstream(std::string(logDir) + "/index.txt", std::ios::app)
        << name << "\t" << text << "\n";
}

std::string inPath, outPath;  // this process's scratch files

void finding(const std::string& text) {
    if (logDir) {
        record(text);
        return;
    }
    say("differential finding: " + text);
    std::remove(inPath.c_str());
    std::remove(outPath.c_str());
    std::abort();
}

// ---- libtiff over the input bytes

struct Memory {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos;
};

tmsize_t memRead(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<Memory*>(h);
    if (n <= 0 || m->pos >= m->size) return 0;
    const std::uint64_t k = std::min<std::uint64_t>(m->size - m->pos, std::uint64_t(n));
    std::memcpy(buf, m->data + m->pos, std::size_t(k));
    m->pos += k;
    return tmsize_t(k);
}
tmsize_t memWrite(thandle_t, void*, tmsize_t) {
    return 0;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<Memory*>(h);
    const std::uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
    m->pos = base + off;  // negative offsets arrive wrapped
    return m->pos;
}
int memClose(thandle_t) {
    return 0;
}
toff_t memSize(thandle_t h) {
    return static_cast<Memory*>(h)->size;
}
int memMap(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<Memory*>(h);
    *base = const_cast<std::uint8_t*>(m->data);
    *size = m->size;
    return 1;
}
void memUnmap(thandle_t, void*, toff_t) {}

// Why the current reading failed: libtiff's last error, as earlier ones are often about
// entries it goes on without, and not its summary of a directory that failed.
std::string libtiffError;

void onError(const char*, const char* fmt, va_list ap) {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (libtiffError.empty() || std::strncmp(text, "Failed to read directory", 24) != 0)
        libtiffError = text;
}
void onWarning(const char*, const char*, va_list) {}

// Unverifiable: libtiff refuses the file, and every repair that might make it read the file
// would change bytes of a strip or of a list that makes the picture (which lie over the header
// or the directory).
enum class Reading { Picture, OtherKind, TooLarge, Unreadable, Unverifiable };

// libtiff's reading of the first directory: the stored picture as RGB samples of `bits` bits.
struct Picture {
    Reading reading = Reading::Unreadable;
    std::string why;  // Unreadable, OtherKind: what libtiff said or saw
    std::string kind;
    std::uint32_t width = 0, height = 0;
    int orientation = 1;
    int bits = 8;
    std::vector<std::uint16_t> rgb;  // stored order, three samples a pixel
};

struct Tiff {
    explicit Tiff(const Bytes& file) : memory{file.data(), file.size(), 0} {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        // A refusal rather than the fuzzer's malloc limit; far above what a small image needs.
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(512) << 20);
        tif = TIFFClientOpenExt("input", "r", &memory, memRead, memWrite, memSeek, memClose,
                                memSize, memMap, memUnmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~Tiff() {
        if (tif) TIFFClose(tif);
    }
    Memory memory;
    TIFF* tif;
};

bool decodable(std::uint16_t compression) {
    return compression == COMPRESSION_NONE || compression == COMPRESSION_LZW ||
           compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE ||
           compression == COMPRESSION_PACKBITS;
}

// `limit`: when not 0, the strips must lie in the first `limit` bytes (the file before a
// repair appended to it).
Picture readPicture(const Bytes& file, std::uint64_t limit) {
    Picture p;
    libtiffError.clear();
    Tiff t(file);
    TIFF* tif = t.tif;
    auto unreadable = [&](const char* what) {
        p.reading = Reading::Unreadable;
        p.why = libtiffError.empty() ? what : libtiffError;
        return p;
    };
    if (!tif) return unreadable("TIFFClientOpen failed");
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &p.width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &p.height))
        return unreadable("no dimensions");
    std::uint16_t bps = 1, spp = 1, photometric = 0xFFFF, planar = 1, format = 1, compression = 1;
    std::uint16_t orientation = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    // Without the tag, what libtiff's own RGBA reader assumes: grey for one sample, RGB for three.
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = spp == 1 ? PHOTOMETRIC_MINISBLACK : spp == 3 ? PHOTOMETRIC_RGB : 0xFFFF;
    std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    const bool colorMap = TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue) != 0;
    std::uint16_t extraSamples = 0;
    std::uint16_t* extraKinds = nullptr;
    TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extraSamples, &extraKinds);
    p.orientation = orientation >= 1 && orientation <= 8 ? orientation : 1;

    // An extra sample leaves fewer colour samples than the photometric needs.
    const bool colourOnly = extraSamples == 0;
    const bool grey =
        colourOnly && spp == 1 &&
        (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE);
    const bool rgb =
        colourOnly && photometric == PHOTOMETRIC_RGB && spp == 3 && planar == PLANARCONFIG_CONTIG;
    const bool palette =
        colourOnly && photometric == PHOTOMETRIC_PALETTE && spp == 1 && bps == 8 && colorMap;
    p.kind = std::string(palette ? "palette"
                         : rgb   ? "rgb"
                         : grey  ? "grey"
                                 : "other") +
             std::to_string(bps) + " photometric " + std::to_string(photometric) + " compression " +
             std::to_string(compression) + " orientation " + std::to_string(orientation);
    if (TIFFIsTiled(tif) || !decodable(compression) || format != SAMPLEFORMAT_UINT ||
        (bps != 8 && bps != 16) || !(grey || rgb || palette)) {
        p.reading = Reading::OtherKind;
        p.why = (TIFFIsTiled(tif) ? "tiled " : "") + p.kind + " spp " + std::to_string(spp) +
                " planar " + std::to_string(planar) + " format " + std::to_string(format) +
                " extra samples " + std::to_string(extraSamples);
        return p;
    }
    if (limit != 0)
        for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
            if (TIFFGetStrileOffset(tif, s) + TIFFGetStrileByteCount(tif, s) > limit) {
                libtiffError.clear();
                return unreadable("the repair put strip data in appended bytes");
            }
    if (!smallEnough(p.width, p.height)) {
        p.reading = Reading::TooLarge;
        return p;
    }

    // Strip by strip, as the program reads them: PackBits runs that cross rows are one stream.
    const std::size_t pixels = std::size_t(p.width) * p.height;
    const std::size_t rowSamples = std::size_t(p.width) * spp;
    const std::size_t rowBytes = rowSamples * (bps / 8);
    std::uint32_t rowsPerStrip = p.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0 || rowsPerStrip > p.height) rowsPerStrip = p.height;
    if (TIFFScanlineSize64(tif) != rowBytes) return unreadable("scanline size");
    // zlib rather than libdeflate: it stops, as the program does, once the strip's rows are
    // decoded, where libdeflate also wants the rest of the stream and its checksum.
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)
        TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(rowsPerStrip) * rowBytes);
    p.rgb.resize(pixels * 3);
    p.bits = palette ? 16 : bps;
    const std::uint32_t top = (1u << bps) - 1;
    for (std::uint32_t first = 0, s = 0; first < p.height; first += rowsPerStrip, ++s) {
        const std::uint32_t rows = std::min(rowsPerStrip, p.height - first);
        const tmsize_t want = tmsize_t(rows * rowBytes);
        if (TIFFReadEncodedStrip(tif, s, strip.data(), want) != want)
            return unreadable("TIFFReadEncodedStrip failed");
        for (std::size_t i = 0; i < rows * rowSamples; ++i) {
            std::uint32_t v;
            if (bps == 8) {
                v = strip[i];
            } else {
                std::uint16_t sample;
                std::memcpy(&sample, &strip[2 * i], 2);  // libtiff gives host order
                v = sample;
            }
            if (photometric == PHOTOMETRIC_MINISWHITE) v = top - v;
            std::uint16_t* out = &p.rgb[std::size_t(first) * p.width * 3];
            if (palette) {
                out[3 * i] = red[v];
                out[3 * i + 1] = green[v];
                out[3 * i + 2] = blue[v];
            } else if (spp == 1) {
                out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = std::uint16_t(v);
            } else {
                out[i] = std::uint16_t(v);
            }
        }
    }
    p.reading = Reading::Picture;
    return p;
}

// ---- Repairs that keep the picture the file describes, for files libtiff refuses

std::uint32_t rd(const Bytes& f, std::size_t at, int bytes, bool little) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const std::uint32_t b = f[at + std::size_t(i)];
        v |= little ? b << (8 * i) : b << (8 * (bytes - 1 - i));
    }
    return v;
}
void put(Bytes& f, std::size_t at, std::uint32_t v, int bytes, bool little) {
    for (int i = 0; i < bytes; ++i)
        f[at + std::size_t(i)] = std::uint8_t(v >> (8 * (little ? i : bytes - 1 - i)));
}

enum Repair : unsigned {
    kPictureTagsOnly = 1,     // entries that take no part in decoding the pixels dropped
    kComputedByteCounts = 2,  // missing StripByteCounts of uncompressed strips computed
    kTrimmedByteCounts = 4,   // StripByteCounts past the rows' end or the file's end cut there
    kCutStripTables = 8,      // values of StripOffsets and StripByteCounts beyond the strips cut
    kScanValues = 16,         // the scan's one-value tags rewritten as the values it reads
    kWholeEntries = 32,       // a directory cut by the end of the file: its whole entries
    kStrayTileTags = 64,      // TileLength and TileByteCounts without TileWidth and TileOffsets
};
constexpr unsigned kAllRepairs = 127;

std::string repairNames(unsigned repairs) {
    std::string s;
    if (repairs & kPictureTagsOnly) s += " picture-tags-only";
    if (repairs & kComputedByteCounts) s += " computed-byte-counts";
    if (repairs & kTrimmedByteCounts) s += " trimmed-byte-counts";
    if (repairs & kCutStripTables) s += " cut-strip-tables";
    if (repairs & kScanValues) s += " scan-values";
    if (repairs & kWholeEntries) s += " whole-entries";
    if (repairs & kStrayTileTags) s += " stray-tile-tags";
    return s.empty() ? " none" : s;
}

// Tags that libtiff's reading of strips and pixels depends on; the rest can go.
bool pictureTag(std::uint32_t tag) {
    static const std::uint32_t tags[] = {256, 257, 258, 259, 262, 266, 273, 274, 277, 278, 279,
                                         284, 317, 320, 322, 323, 324, 325, 338, 339, 530};
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

// The tags whose values the program reads whatever their type.
bool scanTag(std::uint32_t tag) {
    static const std::uint32_t tags[] = {256, 257, 258, 259, 273, 277, 278, 279, 284, 339};
    return std::find(std::begin(tags), std::end(tags), tag) != std::end(tags);
}

struct Directory;
bool keptTag(const Directory& d, const Bytes& e);

struct Directory {
    bool little = true;
    std::uint32_t offset = 0;
    std::vector<Bytes> entries;  // 12 bytes each, as stored
    std::uint32_t next = 0;
    bool cut = false;            // the file ends inside it
    bool bitsRewritten = false;  // BitsPerSample's values appended by a repair
};

// `whole`: a directory that the file cuts short is read as its whole entries, as the program
// reads it.
bool firstDirectory(const Bytes& f, Directory& d, bool whole = false) {
    if (f.size() < 8 || (f[0] != 'I' && f[0] != 'M') || f[1] != f[0]) return false;
    d.little = f[0] == 'I';
    if (rd(f, 2, 2, d.little) != 42) return false;
    d.offset = rd(f, 4, 4, d.little);
    if (std::uint64_t(d.offset) + 2 > f.size()) return false;
    std::uint32_t n = rd(f, d.offset, 2, d.little);
    std::uint64_t end = std::uint64_t(d.offset) + 2 + 12 * std::uint64_t(n);
    if (end + 4 > f.size()) {
        if (!whole) return false;
        d.cut = true;
        n = std::min<std::uint64_t>(n, (f.size() - d.offset - 2) / 12);
        end = std::uint64_t(d.offset) + 2 + 12 * std::uint64_t(n);
    }
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto at = f.begin() + long(d.offset + 2 + 12 * i);
        d.entries.emplace_back(at, at + 12);
    }
    d.next = d.cut ? 0 : rd(f, std::size_t(end), 4, d.little);
    return true;
}

std::uint32_t tagOf(const Directory& d, const Bytes& e) {
    return rd(e, 0, 2, d.little);
}

// What the picture-tags-only repair keeps: the picture's tags, but for those of a type that
// TIFF does not define, which the program reads as absent unless they are the scan's own.
bool keptTag(const Directory& d, const Bytes& e) {
    const std::uint32_t tag = tagOf(d, e), type = rd(e, 2, 2, d.little);
    return pictureTag(tag) && (scanTag(tag) || (type >= 1 && type <= 18));
}

Bytes* findEntry(Directory& d, std::uint32_t tag) {
    for (Bytes& e : d.entries)
        if (tagOf(d, e) == tag) return &e;
    return nullptr;
}

// Where the values of a SHORT or LONG entry are: in the entry or in the file.
struct Values {
    bool inEntry;
    std::size_t at;
    int bytes;
    std::uint32_t count;
};

// False unless the first `need` values (all when 0) are in the file.
bool valuesOf(const Bytes& f, const Directory& d, const Bytes& e, Values& v,
              std::uint64_t need = 0) {
    const std::uint32_t type = rd(e, 2, 2, d.little);
    v.count = rd(e, 4, 4, d.little);
    if ((type != 3 && type != 4) || v.count == 0) return false;
    v.bytes = type == 3 ? 2 : 4;
    v.inEntry = std::uint64_t(v.count) * v.bytes <= 4;
    v.at = v.inEntry ? 8 : rd(e, 8, 4, d.little);
    if (need == 0 || need > v.count) need = v.count;
    return v.inEntry || v.at + need * v.bytes <= f.size();
}

std::uint32_t valueAt(const Bytes& f, const Directory& d, const Bytes& e, const Values& v,
                      std::uint32_t i) {
    return rd(v.inEntry ? e : f, v.at + std::size_t(i) * v.bytes, v.bytes, d.little);
}

// The first value of a SHORT or LONG entry; false for anything else.
bool firstValue(const Bytes& f, Directory& d, std::uint32_t tag, std::uint32_t& value) {
    const Bytes* e = findEntry(d, tag);
    Values v;
    if (!e || !valuesOf(f, d, *e, v)) return false;
    value = valueAt(f, d, *e, v, 0);
    return true;
}

// What directory 0 says of the strips' layout; false without dimensions.
struct Layout {
    std::uint32_t width, height, compression = 1, spp = 1, bps = 1, rps = 0xFFFFFFFF;
    std::uint64_t rowBytes() const { return std::uint64_t(width) * spp * (bps / 8); }
    std::uint64_t rowsIn(std::uint64_t strip) const {
        return std::min<std::uint64_t>(rps, height - std::min<std::uint64_t>(height, strip * rps));
    }
};

bool layoutOf(const Bytes& f, Directory& d, Layout& l) {
    if (!firstValue(f, d, 256, l.width) || !firstValue(f, d, 257, l.height)) return false;
    firstValue(f, d, 259, l.compression);
    firstValue(f, d, 277, l.spp);
    firstValue(f, d, 258, l.bps);
    firstValue(f, d, 278, l.rps);
    if (l.rps == 0 || l.rps > l.height) l.rps = l.height;
    return l.height > 0 && (l.bps == 8 || l.bps == 16);
}

// The StripByteCounts entry an uncompressed image needs, its values appended to `f`.
bool addByteCounts(Bytes& f, Directory& d) {
    Layout l;
    if (findEntry(d, 279) || !layoutOf(f, d, l) || l.compression != 1) return false;
    const std::uint64_t strips = (std::uint64_t(l.height) + l.rps - 1) / l.rps;
    if (strips > (1u << 20) || l.rowBytes() * l.rps > 0xFFFFFFFFu) return false;
    Bytes entry(12);
    put(entry, 0, 279, 2, d.little);
    put(entry, 2, 4, 2, d.little);
    put(entry, 4, std::uint32_t(strips), 4, d.little);
    if (strips == 1) {
        put(entry, 8, std::uint32_t(l.rowsIn(0) * l.rowBytes()), 4, d.little);
    } else {
        if (f.size() % 2) f.push_back(0);
        const std::size_t at = f.size();
        put(entry, 8, std::uint32_t(at), 4, d.little);
        f.resize(at + 4 * strips);
        for (std::uint64_t s = 0; s < strips; ++s)
            put(f, at + 4 * s, std::uint32_t(l.rowsIn(s) * l.rowBytes()), 4, d.little);
    }
    d.entries.push_back(entry);
    std::stable_sort(d.entries.begin(), d.entries.end(),
                     [&](const Bytes& a, const Bytes& b) { return tagOf(d, a) < tagOf(d, b); });
    return true;
}

// StripByteCounts, uncompressed ones cut to their strip's rows, any others cut at the end of the
// file; a table that does not fit in the entry is written anew at the end, as the file's tables
// may overlap.
bool trimByteCounts(Bytes& f, Directory& d) {
    Bytes* offsets = findEntry(d, 273);
    Bytes* counts = findEntry(d, 279);
    Values o, c;
    Layout l;
    if (!offsets || !counts || !valuesOf(f, d, *offsets, o) || !valuesOf(f, d, *counts, c) ||
        o.count != c.count || !layoutOf(f, d, l))
        return false;
    const std::uint64_t size = f.size();
    std::vector<std::uint32_t> trimmed(c.count);
    bool changed = false;
    for (std::uint32_t i = 0; i < c.count; ++i) {
        const std::uint64_t offset = valueAt(f, d, *offsets, o, i);
        const std::uint64_t count = valueAt(f, d, *counts, c, i);
        std::uint64_t cut = count;
        if (l.compression == 1) cut = std::min(cut, l.rowsIn(i) * l.rowBytes());
        if (offset <= size) cut = std::min<std::uint64_t>(cut, size - offset);
        trimmed[i] = std::uint32_t(cut);
        changed = changed || cut != count;
    }
    if (!changed) return false;
    std::size_t at = 8;
    Bytes* table = counts;
    if (!c.inEntry) {
        if (f.size() % 2) f.push_back(0);
        put(*counts, 8, std::uint32_t(f.size()), 4, d.little);
        at = f.size();
        f.resize(f.size() + std::size_t(c.count) * c.bytes);
        table = &f;
    }
    for (std::uint32_t i = 0; i < c.count; ++i)
        put(*table, at + std::size_t(i) * c.bytes, trimmed[i], c.bytes, d.little);
    return true;
}

// The value the program's scan takes from an entry: a SHORT's first two bytes where it has one
// or two values, the whole field otherwise (then an offset, whatever the type).
std::uint32_t scanValue(const Directory& d, const Bytes& e) {
    const bool inlineShort = rd(e, 2, 2, d.little) == 3 && rd(e, 4, 4, d.little) <= 2;
    return inlineShort ? rd(e, 8, 2, d.little) : rd(e, 8, 4, d.little);
}

// The values the program lists of BitsPerSample: at most 16, inline or at the field's offset,
// those that lie in the file, each cut to 16 bits; a type other than LONG is read as SHORT.
std::vector<std::uint32_t> listedBits(const Bytes& f, const Directory& d, const Bytes& e) {
    const int size = rd(e, 2, 2, d.little) == 4 ? 4 : 2;
    const std::uint32_t n = std::min<std::uint32_t>(rd(e, 4, 4, d.little), 16);
    std::vector<std::uint32_t> values;
    if (std::uint64_t(n) * size <= 4) {
        for (std::uint32_t i = 0; i < n; ++i)
            values.push_back(size == 2 ? rd(e, 8 + 2 * i, 2, d.little)
                                       : rd(e, 8, 4, d.little) & 0xFFFF);
        return values;
    }
    const std::uint64_t at = rd(e, 8, 4, d.little);
    for (std::uint32_t i = 0; i < n && at + (i + 1) * std::uint64_t(size) <= f.size(); ++i)
        values.push_back(rd(f, std::size_t(at + i * size), size, d.little) & 0xFFFF);
    return values;
}

// BitsPerSample as SamplesPerPixel SHORT values of the depth the program reads, where the entry
// is of another type or count or its values are not all in the file.
bool rewriteBitsPerSample(Bytes& f, Directory& d) {
    int entries = 0;
    for (const Bytes& e : d.entries) entries += tagOf(d, e) == 258;
    Bytes* e = findEntry(d, 258);
    if (entries != 1) return false;
    std::uint32_t spp = 1;
    int sppEntries = 0;
    for (const Bytes& x : d.entries)
        if (tagOf(d, x) == 277 && (sppEntries++ == 0 || spp == 0)) spp = scanValue(d, x);
    if (spp == 0) spp = 1;
    if (spp > 16) return false;
    const std::vector<std::uint32_t> listed = listedBits(f, d, *e);
    const std::uint32_t bits = listed.empty() ? scanValue(d, *e) & 0xFFFF : listed.front();
    if (rd(*e, 2, 2, d.little) == 3 && rd(*e, 4, 4, d.little) == spp && listed.size() == spp)
        return false;
    put(*e, 2, 3, 2, d.little);
    put(*e, 4, spp, 4, d.little);
    if (spp <= 2) {
        put(*e, 8, bits, 2, d.little);
        put(*e, 10, spp == 2 ? bits : 0, 2, d.little);
        return true;
    }
    if (f.size() % 2) f.push_back(0);
    put(*e, 8, std::uint32_t(f.size()), 4, d.little);
    for (std::uint32_t i = 0; i < spp; ++i) {
        f.resize(f.size() + 2);
        put(f, f.size() - 2, bits, 2, d.little);
    }
    d.bitsRewritten = true;
    return true;
}

// The program's first value of a Compression entry: BYTE, SHORT or LONG, signed or not, inline or
// at its offset; -1 for none (another type, or a negative value).
std::int64_t firstWholeValue(const Bytes& f, const Directory& d, const Bytes& e) {
    const std::uint32_t type = rd(e, 2, 2, d.little), count = rd(e, 4, 4, d.little);
    if (count == 0) return -1;
    if (type == 1 || type == 6) {
        const std::int64_t v = type == 6 ? std::int8_t(e[8]) : e[8];
        return count <= 4 && v >= 0 ? v : -1;
    }
    const int bytes = type == 3 || type == 8 ? 2 : type == 4 || type == 9 ? 4 : 0;
    if (bytes == 0) return -1;
    std::uint64_t at = 8;
    const Bytes* from = &e;
    if (std::uint64_t(count) * bytes > 4) {
        at = rd(e, 8, 4, d.little);
        from = &f;
        if (at + bytes > f.size()) return -1;
    }
    const std::int64_t v = rd(*from, std::size_t(at), bytes, d.little);
    const bool negative = (type == 8 && v >= 0x8000) || (type == 9 && v >= 0x80000000ll);
    return negative ? -1 : v;
}

void sortEntries(Directory& d) {
    std::stable_sort(d.entries.begin(), d.entries.end(),
                     [&](const Bytes& a, const Bytes& b) { return tagOf(d, a) < tagOf(d, b); });
}

// What decides whether the program replaces an entry by a later one of the same tag: its value
// field, or for a BitsPerSample of three values or more, the first of them (0 when not in the
// file).
std::uint32_t slotValue(const Bytes& f, const Directory& d, const Bytes& e) {
    if (tagOf(d, e) != 258 || rd(e, 4, 4, d.little) < 3) return scanValue(d, e);
    const std::uint64_t at = rd(e, 8, 4, d.little);
    return at + 2 <= f.size() ? rd(f, std::size_t(at), 2, d.little) : 0;
}

// BitsPerSample, StripOffsets or StripByteCounts met again in the directory: the program keeps
// the first entry while its slotValue is 0, then the next; libtiff keeps the first. The others
// go. (Of the other repeated tags both keep the first; scanValues sees to the scan's own.)
bool dropRepeatedTags(const Bytes& f, Directory& d) {
    bool changed = false;
    for (std::uint32_t tag : {258u, 273u, 279u}) {
        std::vector<Bytes> same;
        for (const Bytes& e : d.entries)
            if (tagOf(d, e) == tag) same.push_back(e);
        if (same.size() < 2) continue;
        std::size_t kept = 0;
        for (std::size_t i = 1; i < same.size(); ++i)
            if (slotValue(f, d, same[kept]) == 0) kept = i;
        d.entries.erase(std::remove_if(d.entries.begin(), d.entries.end(),
                                       [&](const Bytes& e) { return tagOf(d, e) == tag; }),
                        d.entries.end());
        d.entries.push_back(same[kept]);
        changed = true;
    }
    sortEntries(d);
    return changed;
}

// ImageWidth, ImageLength, Compression, SamplesPerPixel, RowsPerStrip and PlanarConfiguration
// as the one SHORT or LONG value each that the program reads: a later entry of the same tag
// stands only where the earlier one holds 0, SamplesPerPixel 0 is 1, RowsPerStrip outside 1 to
// the height is the height and a PlanarConfiguration other than 2 is 1.
bool scanValues(Bytes& f, Directory& d) {
    bool changed = dropRepeatedTags(f, d);
    // A converted file's SampleFormat says unsigned integers, whatever its form: absent says so
    // too.
    if (Bytes* e = findEntry(d, 339)) {
        Values v;
        if (!valuesOf(f, d, *e, v) || rd(*e, 2, 2, d.little) != 3) {
            d.entries.erase(d.entries.begin() + (e - d.entries.data()));
            changed = true;
        }
    }
    changed = rewriteBitsPerSample(f, d) || changed;
    std::uint32_t height = 0;  // RowsPerStrip outside 1 to the height is one strip
    for (std::uint32_t tag : {256u, 257u, 259u, 277u, 278u, 284u}) {
        std::uint32_t value = 0;
        int found = 0;
        bool canonical = true;
        const Bytes* kept = nullptr;
        for (const Bytes& e : d.entries) {
            if (tagOf(d, e) != tag) continue;
            const std::uint32_t type = rd(e, 2, 2, d.little);
            canonical =
                canonical && found == 0 && (type == 3 || type == 4) && rd(e, 4, 4, d.little) == 1;
            if (found++ == 0 || value == 0) {
                value = scanValue(d, e);
                kept = &e;
            }
        }
        if (found == 0) continue;
        // Compression is the first of its values, wherever they are.
        if (tag == 259) {
            const std::int64_t first = firstWholeValue(f, d, *kept);
            if (first < 0) return false;  // the program refuses it
            value = std::uint32_t(first);
        }
        if (tag == 257) height = value;
        if (tag == 278 && (std::int32_t(value) <= 0 || value > height)) value = height;
        if (tag == 277 && value == 0) value = 1;
        if (tag == 284 && value != 2) value = 1;
        const bool asShort = tag == 259 || tag == 277 || tag == 284;
        if (asShort && value > 0xFFFF) return false;  // libtiff would read another value
        if (canonical && value == scanValue(d, *kept)) continue;
        changed = true;
        d.entries.erase(std::remove_if(d.entries.begin(), d.entries.end(),
                                       [&](const Bytes& e) { return tagOf(d, e) == tag; }),
                        d.entries.end());
        Bytes entry(12, 0);
        put(entry, 0, tag, 2, d.little);
        put(entry, 2, asShort ? 3 : 4, 2, d.little);
        put(entry, 4, 1, 4, d.little);
        put(entry, 8, value, asShort ? 2 : 4, d.little);
        d.entries.push_back(entry);
    }
    sortEntries(d);
    return changed;
}

// TileLength and TileByteCounts mean nothing to the program without TileWidth or TileOffsets,
// which it refuses; libtiff takes the file for tiled.
bool dropStrayTileTags(Directory& d) {
    if (findEntry(d, 322) || findEntry(d, 324) || (!findEntry(d, 323) && !findEntry(d, 325)))
        return false;
    d.entries.erase(
        std::remove_if(d.entries.begin(), d.entries.end(),
                       [&](const Bytes& e) { return tagOf(d, e) == 323 || tagOf(d, e) == 325; }),
        d.entries.end());
    return true;
}

// StripOffsets and StripByteCounts with one value a strip, in place; values that then fit in
// the entry move into it.
bool cutStripTables(const Bytes& f, Directory& d) {
    Layout l;
    if (!layoutOf(f, d, l)) return false;
    const std::uint64_t strips = (std::uint64_t(l.height) + l.rps - 1) / l.rps;
    bool changed = false;
    for (std::uint32_t tag : {273u, 279u}) {
        Bytes* e = findEntry(d, tag);
        Values v;
        if (!e || !valuesOf(f, d, *e, v, strips) || v.count <= strips) continue;
        put(*e, 4, std::uint32_t(strips), 4, d.little);
        if (!v.inEntry && strips * v.bytes <= 4) {
            Bytes field(4, 0);
            for (std::uint32_t i = 0; i < strips; ++i)
                put(field, std::size_t(i) * v.bytes, valueAt(f, d, *e, v, i), v.bytes, d.little);
            std::copy(field.begin(), field.end(), e->begin() + 8);
        }
        changed = true;
    }
    return changed;
}

constexpr int kTypeBytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};

// The bytes of an entry's values outside the directory; false for an unknown type.
bool outOfLine(const Directory& d, const Bytes& e, std::uint64_t& start, std::uint64_t& end) {
    const std::uint32_t type = rd(e, 2, 2, d.little);
    if (type >= std::size(kTypeBytes) || kTypeBytes[type] == 0) return false;
    const std::uint64_t bytes = std::uint64_t(rd(e, 4, 4, d.little)) * kTypeBytes[type];
    start = bytes <= 4 ? 0 : rd(e, 8, 4, d.little);
    end = bytes <= 4 ? 0 : start + bytes;
    return true;
}

bool sameBytes(const Bytes& a, const Bytes& b, std::uint64_t start, std::uint64_t end) {
    end = std::min<std::uint64_t>({end, a.size(), b.size()});
    return start >= end ||
           std::equal(a.begin() + long(start), a.begin() + long(end), b.begin() + long(start));
}

bool repairTouchedPicture = false;

// Whether a repair left alone what it must not touch, even where the file's tables, strips and
// directory overlap: the values of the lists that make the picture and every strip's bytes.
bool onlyTablesChanged(const Bytes& input, const Bytes& f, Directory& repairedDir) {
    for (const Bytes& e : repairedDir.entries) {
        std::uint64_t start, end;
        // The lists whose values make the picture; values that pass the end of the file are
        // read by neither.
        const std::uint32_t tag = tagOf(repairedDir, e);
        const bool picture = tag == 258 || tag == 273 || tag == 320 || tag == 339;
        if (picture && outOfLine(repairedDir, e, start, end) && end <= input.size() &&
            !sameBytes(input, f, start, end)) {
            repairTouchedPicture = true;
            return false;
        }
    }
    // Each strip's bytes as far as its byte count or its uncompressed rows reach, whichever is
    // further, since either may be what a reader takes.
    Bytes* offsets = findEntry(repairedDir, 273);
    if (!offsets) return true;  // libtiff will not find strips to read
    Layout l;
    Values o, c;
    if (!layoutOf(f, repairedDir, l)) return false;
    const std::uint64_t strips = (std::uint64_t(l.height) + l.rps - 1) / l.rps;
    Bytes* counts = findEntry(repairedDir, 279);
    const bool haveCounts = counts && valuesOf(f, repairedDir, *counts, c);
    if (!valuesOf(f, repairedDir, *offsets, o)) return false;
    for (std::uint32_t i = 0; i < std::min<std::uint64_t>(o.count, strips); ++i) {
        const std::uint64_t start = valueAt(f, repairedDir, *offsets, o, i);
        std::uint64_t bytes = l.rowsIn(i) * l.rowBytes();
        if (haveCounts && i < c.count)
            bytes = std::max<std::uint64_t>(bytes, valueAt(f, repairedDir, *counts, c, i));
        if (!sameBytes(input, f, start, start + bytes)) {
            repairTouchedPicture = true;
            return false;
        }
    }
    return true;
}

// `f` with directory `d` written at `at` (the end of `f`, or where the directory was).
bool placeDirectory(const Bytes& input, Bytes f, const Directory& d, std::size_t at, Bytes& out) {
    if (at == f.size()) {
        if (f.size() % 2) f.push_back(0);
        at = f.size();
        if (at + 6 + 12 * d.entries.size() > 0xFFFFFFFFu) return false;
        f.resize(at + 6 + 12 * d.entries.size());
        put(f, 4, std::uint32_t(at), 4, d.little);
    }
    if (at + 6 + 12 * d.entries.size() > f.size()) return false;
    put(f, at, std::uint32_t(d.entries.size()), 2, d.little);
    for (std::size_t i = 0; i < d.entries.size(); ++i)
        std::copy(d.entries[i].begin(), d.entries[i].end(), f.begin() + long(at + 2 + 12 * i));
    put(f, at + 2 + 12 * d.entries.size(), d.next, 4, d.little);
    // What the repairs appended must not stand in for values the file points past its end.
    for (const Bytes& e : d.entries) {
        std::uint64_t start, end;
        const bool appended = tagOf(d, e) == 279 || (tagOf(d, e) == 258 && d.bitsRewritten);
        if (!appended && (!outOfLine(d, e, start, end) || (end > input.size() && end <= f.size())))
            return false;
    }
    Directory check;
    if (!firstDirectory(f, check) || !onlyTablesChanged(input, f, check)) return false;
    out = std::move(f);
    return true;
}

// The input with the repairs applied; false when they change nothing. The first directory is
// written where it was, or else at the end, whichever leaves every strip and table its bytes.
bool repaired(const Bytes& input, unsigned repairs, Bytes& f) {
    Directory d;
    if (!firstDirectory(input, d, (repairs & kWholeEntries) != 0)) return false;
    if ((repairs & kWholeEntries) && !d.cut) return false;
    f = input;
    const std::size_t entriesBefore = d.entries.size();
    if (repairs & kPictureTagsOnly) {
        d.entries.erase(std::remove_if(d.entries.begin(), d.entries.end(),
                                       [&](const Bytes& e) { return !keptTag(d, e); }),
                        d.entries.end());
        if (d.entries.size() == entriesBefore) return false;
    }
    if ((repairs & kStrayTileTags) && !dropStrayTileTags(d)) return false;
    if ((repairs & kScanValues) && !scanValues(f, d)) return false;
    if ((repairs & kCutStripTables) && !cutStripTables(f, d)) return false;
    if ((repairs & kTrimmedByteCounts) && !trimByteCounts(f, d)) return false;
    if ((repairs & kComputedByteCounts) && !addByteCounts(f, d)) return false;
    return (d.entries.size() <= entriesBefore && placeDirectory(input, f, d, d.offset, f)) ||
           placeDirectory(input, f, d, f.size(), f);
}

// libtiff's reading, with the fewest repairs that make libtiff read the file when it refuses it.
Picture oracle(const Bytes& input, unsigned& repairsUsed) {
    repairsUsed = 0;
    repairTouchedPicture = false;
    Picture p = readPicture(input, 0);
    // Another kind of image may be a leniency too, as with stray tile tags: look for a picture.
    if (p.reading != Reading::Unreadable && p.reading != Reading::OtherKind) return p;
    const Picture unrepaired = p;
    for (int count = 1; count <= 4; ++count)
        for (unsigned repairs = 1; repairs <= kAllRepairs; ++repairs) {
            if (__builtin_popcount(repairs) != count) continue;
            Bytes f;
            if (!repaired(input, repairs, f)) continue;
            Picture q = readPicture(f, input.size());
            if (debug) {
                say("repairs" + repairNames(repairs) + ": " + q.kind + " " + q.why);
                std::ofstream("/tmp/tiff2dpx-repaired-" + std::to_string(repairs) + ".tif",
                              std::ios::binary)
                    .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
            }
            if (q.reading == Reading::Picture || q.reading == Reading::TooLarge) {
                repairsUsed = repairs;
                return q;
            }
        }
    if (unrepaired.reading == Reading::OtherKind) return unrepaired;
    if (repairTouchedPicture) p.reading = Reading::Unverifiable;
    return p;
}

// ---- The DPX the program wrote against libtiff's picture

std::uint32_t be32(const Bytes& f, std::size_t at) {
    return rd(f, at, 4, false);
}

std::string rgbText(const std::uint32_t v[3]) {
    return "(" + std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]) +
           ")";
}

// The three components of one cell at the output depth.
void cellValues(const std::uint8_t* cell, int depth, std::uint32_t v[3]) {
    if (depth == 10) {
        const std::uint32_t w =
            std::uint32_t(cell[0]) << 24 | cell[1] << 16 | cell[2] << 8 | cell[3];
        v[0] = w >> 22 & 1023;
        v[1] = w >> 12 & 1023;
        v[2] = w >> 2 & 1023;
        return;
    }
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t s = std::uint32_t(cell[2 * k]) << 8 | cell[2 * k + 1];
        v[k] = depth == 12 ? s >> 4 : s;
    }
}

void putCell(std::uint8_t* cell, int depth, const std::uint32_t v[3]) {
    if (depth == 10) {
        const std::uint32_t w = v[0] << 22 | v[1] << 12 | v[2] << 2;
        for (int i = 0; i < 4; ++i) cell[i] = std::uint8_t(w >> (24 - 8 * i));
        return;
    }
    for (int k = 0; k < 3; ++k) {
        const std::uint32_t s = depth == 12 ? v[k] << 4 : v[k];
        cell[2 * k] = std::uint8_t(s >> 8);
        cell[2 * k + 1] = std::uint8_t(s);
    }
}

std::string describe(const Picture& p, int depth, unsigned repairs) {
    return p.kind + ", " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", -bi " +
           std::to_string(depth) + ", repairs" + repairNames(repairs);
}

void compareDpx(const Picture& p, unsigned repairs, int depth, const std::string& outPath) {
    std::ifstream in(outPath, std::ios::binary);
    const Bytes dpx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string what = describe(p, depth, repairs);
    const bool turned = p.orientation >= 5;
    const std::uint32_t dw = turned ? p.height : p.width, dh = turned ? p.width : p.height;
    if (dpx.size() < 8192) {
        finding("DPX of " + std::to_string(dpx.size()) + " bytes, shorter than its header; " +
                what);
        return;
    }
    if (be32(dpx, 772) != dw || be32(dpx, 776) != dh) {
        finding("DPX is " + std::to_string(be32(dpx, 772)) + "x" + std::to_string(be32(dpx, 776)) +
                ", expected " + std::to_string(dw) + "x" + std::to_string(dh) + "; " + what);
        return;
    }
    if (p.reading != Reading::Picture) return;  // too large to compare pixels
    const std::size_t cellBytes = depth == 10 ? 4 : 6;
    const std::size_t pixels = std::size_t(dw) * dh;
    if (dpx.size() < 8192 + pixels * cellBytes) {
        finding("DPX of " + std::to_string(dpx.size()) + " bytes, expected " +
                std::to_string(8192 + pixels * cellBytes) + "; " + what);
        return;
    }
    Bytes expected(pixels * cellBytes);
    std::vector<std::uint32_t> storedAt(pixels);  // display index -> stored index
    for (std::uint32_t r = 0; r < p.height; ++r)
        for (std::uint32_t c = 0; c < p.width; ++c) {
            int dy, dx;
            fixture::shownPosition(p.orientation, int(p.width), int(p.height), int(r), int(c), dy,
                                   dx);
            const std::size_t stored = std::size_t(r) * p.width + c;
            const std::size_t shown = std::size_t(dy) * dw + dx;
            std::uint32_t v[3];
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t s = p.rgb[3 * stored + std::size_t(k)];
                v[k] = p.bits == 8 ? s << (depth - 8) : s >> (16 - depth);
            }
            putCell(&expected[shown * cellBytes], depth, v);
            storedAt[shown] = std::uint32_t(stored);
        }
    const std::uint8_t* got = dpx.data() + 8192;
    if (std::memcmp(got, expected.data(), expected.size()) == 0) return;
    std::size_t i = 0;
    while (std::memcmp(got + i * cellBytes, &expected[i * cellBytes], cellBytes) == 0) ++i;
    std::uint32_t e[3], g[3];
    cellValues(&expected[i * cellBytes], depth, e);
    cellValues(got + i * cellBytes, depth, g);
    finding("pixel differs at DPX (x " + std::to_string(i % dw) + ", y " + std::to_string(i / dw) +
            ") = stored (row " + std::to_string(storedAt[i] / p.width) + ", col " +
            std::to_string(storedAt[i] % p.width) + "): expected " + rgbText(e) + " got " +
            rgbText(g) + (std::memcmp(g, e, sizeof e) == 0 ? " (cell bits differ)" : "") + "; " +
            what);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // libFuzzer closes standard error after this (-close_fd_mask=2): keep a way to report.
    const int fd = dup(2);
    if (fd >= 0) reportFd = fd;
    logDir = std::getenv("TIFF2DPX_FUZZ_LOG");
    debug = std::getenv("TIFF2DPX_FUZZ_DEBUG") != nullptr;
    TIFFSetErrorHandler(onError);
    TIFFSetWarningHandler(onWarning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (inPath.empty()) {
        inPath = "/tmp/tiff2dpx-fuzz-" + std::to_string(getpid()) + ".tif";
        outPath = "/tmp/tiff2dpx-fuzz-" + std::to_string(getpid()) + ".dpx";
    }
    const std::string& in = inPath;
    const std::string& out = outPath;
    currentInput = data;
    currentSize = size;
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (!inputSmallEnough(data, size)) {
        std::remove(in.c_str());
        return 0;
    }

    const Bytes input(data, data + size);
    bool read = false;
    unsigned repairs = 0;
    Picture p;
    for (int depth : {10, 12, 16}) {
        const int result = convertTiff({depth, in.c_str(), out.c_str()});
        if (result != 0 && !logDir) continue;
        if (!read) {
            read = true;
            p = oracle(input, repairs);
        }
        if (result != 0) {
            if (p.reading == Reading::Picture && repairs == 0)
                record("refused (result " + std::to_string(result) + "): " + p.kind);
        } else if (p.reading == Reading::Unreadable) {
            finding("converted, but libtiff cannot read it: " + p.why);
        } else if (p.reading == Reading::Unverifiable) {
            if (logDir) record("unverifiable: " + p.why);
        } else if (p.reading == Reading::OtherKind) {
            finding("converted, but libtiff reads another kind of image: " + p.why + "; repairs" +
                    repairNames(repairs));
        } else {  // every repair is a documented leniency (above)
            compareDpx(p, repairs, depth, out);
        }
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return 0;
}
