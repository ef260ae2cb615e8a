// libFuzzer differential target: every input is one TIFF file, converted at 10, 12 and 16 bits.
// Each DPX the program writes (result 0) is compared, sample by sample, with libtiff's reading of
// the file's first directory, as libtiff stands: nothing is repaired for it.
//
// A difference is a finding and aborts where libtiff reads the file without a warning, as is
// another kind of picture where libtiff reads the file without complaint. Where libtiff refuses
// the file, or complains and then reads it otherwise, the program is more lenient than libtiff
// or reads the file its own way: such inputs are counted, not findings. The leniencies the program
// means to have are end-to-end cases in tests/leniency_test.cpp.
//
// Where libtiff's own reading is undefined or its own on purpose (YCbCr factors it clamps to
// keep its fixed-point tables from overflowing, blacks beyond its 32-bit integers, partial 4 x 4
// blocks), the file is one libtiff cannot referee: counted, not compared. The counts of every
// outcome are printed when the run ends.
//
// With TIFF2DPX_FUZZ_LOG=<dir> nothing aborts: the first input of each kind of outcome is saved
// in <dir> with a line in <dir>/index.txt, and <dir>/counts.txt holds the counts so far.
// Other choices: a file without Photometric is grey with one sample and RGB with three, as
// libtiff's RGBA reader has it; Deflate is decoded with zlib, which stops at the strip's last row
// as the program does. The program inflates a Deflate block of known size at once with
// libdeflate and takes that result only where the stream gives exactly the block's bytes with a
// good Adler-32; any other stream (cut, with bytes after its end, a bad Adler-32, damaged) is
// inflated again by zlib, whose result stands: the rows before the damage and then 143, or the
// whole block where zlib has its rows before it reaches the damage or the checksum, as libtiff
// here has them. Only a stream that zlib refuses and libdeflate inflates whole with a good
// checksum (a distance beyond the window its header names, say) converts where libtiff
// refuses it: counted as a leniency, not a finding. JPEG and YCbCr are libtiff's RGBA reading of
// the stored picture, exact for JPEG and within 1 in 255 for YCbCr (the program's own conversion);
// half floats are libtiff's samples, mapped to each depth here by the documented rule.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

#include "fuzz_common.h"
#include "main/driver.h"
#include "tiff_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Reports

std::string libtiffError, libtiffWarning;  // of the current reading (below)

int reportFd = 2;  // a copy of standard error made before libFuzzer closes it
const char* logDir = nullptr;
const std::uint8_t* currentInput = nullptr;
std::size_t currentSize = 0;
const fuzzing::Scratch* scratch = nullptr;

// Inputs by outcome, for the summary.
std::map<std::string, std::uint64_t> counts;

void say(const std::string& text) {
    const std::string line = text + "\n";
    const ssize_t written = write(reportFd, line.data(), line.size());
    (void)written;
}

// The kind of an outcome: its text without numbers, so that one kind is saved once.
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
    if (!logDir) return;
    static std::map<std::string, int> seen;
    const std::string kind = kindOf(text);
    if (seen[kind]++ > 0) return;
    const std::string name =
        "input-" + std::to_string(getpid()) + "-" + std::to_string(seen.size()) + ".tif";
    std::ofstream(std::string(logDir) + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(currentInput), std::streamsize(currentSize));
    std::ofstream(std::string(logDir) + "/index.txt", std::ios::app)
        << name << "\t" << text << "\n";
}

void count(const std::string& outcome) {
    ++counts[outcome];
    static std::uint64_t since = 0;
    if (!logDir || ++since % 500 != 0) return;
    std::ofstream summary(std::string(logDir) + "/counts.txt", std::ios::trunc);
    for (const auto& [what, n] : counts) summary << n << "\t" << what << "\n";
}

void finding(const std::string& text) {
    count("finding");
    if (logDir) {
        record("finding: " + text);
        return;
    }
    say("differential finding: " + text);
    scratch->remove();
    std::abort();
}

// A difference: a finding unless libtiff warned about the file.
void differs(const std::string& text) {
    if (libtiffWarning.empty()) return finding(text);
    count("differs where libtiff warned");
    record("differs where libtiff warned: " + text);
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
// entries it goes on without, and not its summary of a directory that failed. And its first
// warning: a file it warns about is one it reads in its own way.

void onError(const char*, const char* fmt, va_list ap) {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (libtiffError.empty() || std::strncmp(text, "Failed to read directory", 24) != 0)
        libtiffError = text;
}
void onWarning(const char*, const char* fmt, va_list ap) {
    char text[400];
    std::vsnprintf(text, sizeof text, fmt, ap);
    if (libtiffWarning.empty()) libtiffWarning = text;
}

enum class Reading { Picture, OtherKind, TooLarge, Unreadable, NoReference };

// libtiff's reading of the first directory: the stored picture as RGB samples of `bits` bits.
struct Picture {
    Reading reading = Reading::Unreadable;
    std::string why;  // Unreadable, OtherKind: what libtiff said or saw
    std::string kind;
    std::uint32_t width = 0, height = 0;
    int orientation = 1;
    int bits = 8;                    // 0: binary16 bits, to be mapped to levels; -1: floats
    bool invertLevels = false;       // floats stored white-is-zero
    std::vector<double> floats;      // bits -1: stored order, three a pixel
    int tolerance = 0;               // in 8-bit steps
    std::vector<std::uint16_t> rgb;  // stored order, three samples a pixel
};

// A binary16 value's level of `depth` bits: clamped to [0, 1] and rounded; NaN 0, +inf the top.
std::uint32_t halfLevel(std::uint16_t bits, int depth) {
    const double top = double((1u << depth) - 1);
    const int exponent = bits >> 10 & 31;
    const int fraction = bits & 1023;
    double v;
    if (exponent == 31)
        v = fraction != 0 ? 0.0 : 1.0;
    else if (exponent == 0)
        v = std::ldexp(double(fraction), -24);
    else
        v = std::ldexp(1.0 + fraction / 1024.0, exponent - 15);
    if (bits & 0x8000) v = 0;
    return std::uint32_t(std::floor(std::min(v, 1.0) * top + 0.5));
}

// A float's level of `depth` bits by the same rule, in extended precision.
std::uint32_t floatLevel(double v, int depth) {
    const long double top = (1u << depth) - 1;
    if (!(v > 0)) return 0;
    if (v >= 1) return std::uint32_t(top);
    return std::uint32_t(std::floor(static_cast<long double>(v) * top + 0.5L));
}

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
           compression == COMPRESSION_PACKBITS || compression == COMPRESSION_JPEG ||
           compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA ||
           compression == COMPRESSION_WEBP;
}

Picture readPicture(const Bytes& file) {
    Picture p;
    libtiffError.clear();
    libtiffWarning.clear();
    Tiff t(file);
    TIFF* tif = t.tif;
    auto unreadable = [&](const char* what) {
        p.reading = Reading::Unreadable;
        p.why = libtiffError.empty() ? what : libtiffError;
        return p;
    };
    // A file whose reading libtiff leaves undefined, or takes its own way on purpose: libtiff
    // cannot referee it.
    auto noReference = [&](const char* why) {
        p.reading = Reading::NoReference;
        p.why = why;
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
    const bool rgb = colourOnly && photometric == PHOTOMETRIC_RGB && spp == 3;
    const bool separate = planar == PLANARCONFIG_SEPARATE && spp > 1;
    const bool palette = colourOnly && photometric == PHOTOMETRIC_PALETTE && spp == 1 && bps >= 1 &&
                         bps <= 16 && colorMap;
    const bool jpeg = compression == COMPRESSION_JPEG;
    const bool ycbcr = colourOnly && photometric == PHOTOMETRIC_YCBCR && spp == 3 &&
                       planar == PLANARCONFIG_CONTIG && bps == 8;
    const bool floats =
        format == SAMPLEFORMAT_IEEEFP && (bps == 16 || bps == 32 || bps == 64) && (grey || rgb);
    const bool halves = floats && bps == 16;
    p.kind = std::string(palette ? "palette"
                         : rgb   ? "rgb"
                         : grey  ? "grey"
                         : ycbcr ? "ycbcr"
                                 : "other") +
             (floats ? " float" : "") + std::to_string(bps) + " photometric " +
             std::to_string(photometric) + " compression " + std::to_string(compression) +
             " orientation " + std::to_string(orientation) + (TIFFIsTiled(tif) ? " tiled" : "") +
             (separate ? " separate" : "");
    if (!decodable(compression) || (format != SAMPLEFORMAT_UINT && !floats) ||
        (!floats && (bps < 1 || bps > 32)) || (floats && palette) ||
        !(grey || rgb || palette || ycbcr) || (jpeg && (bps != 8 || palette || floats)) ||
        (separate && (jpeg || ycbcr)) ||
        (compression == COMPRESSION_WEBP && (!rgb || bps != 8 || separate || floats))) {
        p.reading = Reading::OtherKind;
        p.why = p.kind + " spp " + std::to_string(spp) + " planar " + std::to_string(planar) +
                " format " + std::to_string(format) + " extra samples " +
                std::to_string(extraSamples);
        return p;
    }
    if (!fuzzing::smallEnough(p.width, p.height)) {
        p.reading = Reading::TooLarge;
        return p;
    }

    const std::size_t pixels = std::size_t(p.width) * p.height;
    if (ycbcr && !jpeg) {
        // libtiff's RGBA reading takes the chroma of the partial blocks at the right and
        // bottom edges of 4 x 4 subsampling from the wrong place (its Cb, Cr and luma are
        // visible in the data units): no reference there.
        std::uint16_t h = 2, v = 2;
        TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &h, &v);
        if (h == 4 && v == 4 && (p.width % 4 != 0 || p.height % 4 != 0))
            return noReference("4 x 4 subsampling with partial blocks");
        // libtiff clamps each of the factors of its conversion (2 - 2 LumaRed, LumaRed (2 - 2
        // LumaRed) / LumaGreen, and the same of LumaBlue), computed in floats, to [0, 2], so that
        // its 32-bit fixed-point tables cannot overflow; TIFF 6.0's equations, which the program
        // follows, take them as they are. With LumaGreen 0 the factors are not numbers and
        // their conversion to integers is undefined.
        float* luma = nullptr;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRCOEFFICIENTS, &luma) && luma) {
            const float red = 2 - 2 * luma[0], blue = 2 - 2 * luma[2];
            for (float factor : {red, luma[0] * red / luma[1], blue, luma[2] * blue / luma[1]})
                if (!(factor >= 0 && factor <= 2))
                    return noReference("YCbCr coefficients beyond libtiff's fixed-point tables");
        }
        // libtiff's tables clamp each scaled code apart (to 4096 either way), and drop the
        // fraction of each black, where TIFF 6.0's equations, which the program follows, take
        // them as they are: a reference whose span scales codes far beyond the range (a few
        // codes or less), or a black that is not a whole number, has no reference there.
        // And it takes each black as a 32-bit integer and subtracts it from the code in int:
        // a black of 2^31 - 256 or more either way is undefined there.
        float* reference = nullptr;
        if (TIFFGetFieldDefaulted(tif, TIFFTAG_REFERENCEBLACKWHITE, &reference) && reference)
            for (int i = 0; i < 6; i += 2) {
                const double black = double(reference[i]) - (i == 0 ? 0 : 128);
                if (!(std::fabs(black) < 2147483648.0 - 256))
                    return noReference("ReferenceBlackWhite black beyond 32-bit integers");
                for (double code : {0.0, 255.0}) {
                    const double span = double(reference[i + 1]) - double(reference[i]);
                    const double scaled = (code - reference[i]) * (i == 0 ? 255 : 127) / span;
                    if (!(std::fabs(scaled) <= 1024) || reference[i] != std::floor(reference[i]))
                        return noReference("ReferenceBlackWhite beyond libtiff's tables");
                }
            }
    }
    if (jpeg || ycbcr) {
        // The stored picture: the program applies the Orientation itself.
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
        std::vector<std::uint32_t> raster(pixels);
        if (!TIFFReadRGBAImageOriented(tif, p.width, p.height, raster.data(), ORIENTATION_TOPLEFT,
                                       1))
            return unreadable("TIFFReadRGBAImage failed");
        p.rgb.resize(pixels * 3);
        for (std::size_t i = 0; i < pixels; ++i) {
            p.rgb[3 * i] = std::uint16_t(TIFFGetR(raster[i]));
            p.rgb[3 * i + 1] = std::uint16_t(TIFFGetG(raster[i]));
            p.rgb[3 * i + 2] = std::uint16_t(TIFFGetB(raster[i]));
        }
        p.bits = 8;
        p.tolerance = jpeg ? 0 : 1;
        p.reading = Reading::Picture;
        return p;
    }

    // zlib rather than libdeflate: it stops, as the program does, once a block's rows are
    // decoded, where libdeflate also wants the rest of the stream and its checksum.
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)
        TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
    // The stored samples, all of a pixel together, from strips or tiles, chunky or a plane each.
    // libtiff gives samples of 16, 24, 32 and 64 bits in host order, the other depths as they
    // are stored: most significant bit first, each row padded to a byte.
    const std::size_t perPixel = separate ? 1 : spp;  // samples of a pixel in one block
    std::vector<std::uint64_t> samples(pixels * spp);
    const auto rowBytesOf = [&](std::uint64_t columns) {
        return std::size_t((columns * perPixel * bps + 7) / 8);
    };
    auto put = [&](const std::uint8_t* row, std::size_t i, std::uint32_t x, std::uint32_t y,
                   std::size_t sample) {
        std::uint64_t v = 0;
        if (bps == 8) {
            v = row[i];
        } else if (bps == 16 || bps == 32 || bps == 64) {
            const std::size_t n = std::size_t(bps / 8);
            unsigned char host[8] = {};
            std::memcpy(host, row + n * i, n);
            std::uint16_t v16;
            std::uint32_t v32;
            if (n == 2) std::memcpy(&v16, host, 2), v = v16;
            if (n == 4) std::memcpy(&v32, host, 4), v = v32;
            if (n == 8) std::memcpy(&v, host, 8);
        } else if (bps == 24) {
            const std::uint8_t* b = row + 3 * i;
            const std::uint32_t one = 1;
            const bool hostLittle = *reinterpret_cast<const std::uint8_t*>(&one) == 1;
            v = hostLittle ? std::uint32_t(b[0] | b[1] << 8 | b[2] << 16)
                           : std::uint32_t(b[0] << 16 | b[1] << 8 | b[2]);
        } else {
            for (std::uint64_t bit = std::uint64_t(i) * bps, end = bit + bps; bit < end; ++bit)
                v = v << 1 | (row[bit / 8] >> (7 - bit % 8) & 1);
        }
        samples[(std::size_t(y) * p.width + x) * spp + sample] = v;
    };
    const std::uint32_t planes = separate ? spp : 1;
    if (TIFFIsTiled(tif)) {
        // Tile by tile, as the program reads them: each tile one stream.
        std::uint32_t tw = 0, tl = 0;
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &tl);
        const std::size_t tileRow = rowBytesOf(tw);
        const std::uint64_t tileBytes = std::uint64_t(tileRow) * tl;
        if (tw == 0 || tl == 0 || std::uint64_t(TIFFTileSize64(tif)) != tileBytes)
            return unreadable("tile size");
        if (tileBytes > (std::uint64_t(64) << 20)) {
            p.reading = Reading::TooLarge;
            return p;
        }
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(tileBytes));
        for (std::uint32_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t y0 = 0; y0 < p.height; y0 += tl)
                for (std::uint32_t x0 = 0; x0 < p.width; x0 += tw) {
                    const ttile_t t = TIFFComputeTile(tif, x0, y0, 0, std::uint16_t(plane));
                    if (TIFFReadEncodedTile(tif, t, tile.data(), tmsize_t(tileBytes)) !=
                        tmsize_t(tileBytes))
                        return unreadable("TIFFReadEncodedTile failed");
                    for (std::uint32_t r = 0; r < tl && y0 + r < p.height; ++r)
                        for (std::uint32_t c = 0; c < tw && x0 + c < p.width; ++c)
                            for (std::size_t k = 0; k < perPixel; ++k)
                                put(tile.data() + std::size_t(r) * tileRow, c * perPixel + k,
                                    x0 + c, y0 + r, separate ? plane : k);
                }
    } else {
        // Strip by strip, as the program reads them: PackBits runs that cross rows are one
        // stream. With separate planes, plane 0's strips come first, then plane 1's.
        const std::size_t rowSamples = std::size_t(p.width) * perPixel;
        const std::size_t rowBytes = rowBytesOf(p.width);
        std::uint32_t rowsPerStrip = p.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip == 0 || rowsPerStrip > p.height) rowsPerStrip = p.height;
        if (TIFFScanlineSize64(tif) != rowBytes) return unreadable("scanline size");
        const std::uint32_t perPlane = (p.height + rowsPerStrip - 1) / rowsPerStrip;
        std::vector<std::uint8_t> strip(static_cast<std::size_t>(rowsPerStrip) * rowBytes);
        for (std::uint32_t plane = 0; plane < planes; ++plane)
            for (std::uint32_t first = 0, s = 0; first < p.height; first += rowsPerStrip, ++s) {
                const std::uint32_t rows = std::min(rowsPerStrip, p.height - first);
                const tmsize_t want = tmsize_t(rows * rowBytes);
                if (TIFFReadEncodedStrip(tif, plane * perPlane + s, strip.data(), want) != want)
                    return unreadable("TIFFReadEncodedStrip failed");
                for (std::size_t i = 0; i < rows * rowSamples; ++i)
                    put(strip.data() + i / rowSamples * rowBytes, i % rowSamples,
                        std::uint32_t(i / perPixel % p.width),
                        first + std::uint32_t(i / rowSamples), separate ? plane : i % perPixel);
            }
    }
    // Integers below 8 bits become 8-bit samples, v * 255 / (2^b - 1) rounded; of 9 to 15 bits
    // 16-bit ones, v << (16 - b); above 16 bits v >> (b - 16); WhiteIsZero inverted first.
    p.rgb.resize(pixels * 3);
    p.bits = palette ? 16 : halves ? 0 : floats ? -1 : bps <= 8 ? 8 : 16;
    p.invertLevels = floats && photometric == PHOTOMETRIC_MINISWHITE;
    if (floats && !halves) p.floats.resize(pixels * 3);
    const std::uint64_t top = (std::uint64_t(1) << std::min<int>(bps, 63)) - 1;
    // A map whose values are all below 256 holds 8-bit levels, as libtiff's RGBA reading takes it.
    int mapShift = 0;
    if (palette) {
        mapShift = 8;
        for (std::size_t k = 0; k <= top; ++k)
            if (red[k] > 255 || green[k] > 255 || blue[k] > 255) mapShift = 0;
    }
    for (std::size_t i = 0; i < pixels * spp; ++i) {
        std::uint64_t v = samples[i];
        if (floats && !halves) {
            double f;
            if (bps == 32) {
                float f32;
                const std::uint32_t b = std::uint32_t(v);
                std::memcpy(&f32, &b, 4);
                f = f32;
            } else {
                std::memcpy(&f, &v, 8);
            }
            if (spp == 1)
                p.floats[3 * i] = p.floats[3 * i + 1] = p.floats[3 * i + 2] = f;
            else
                p.floats[i] = f;
            continue;
        }
        if (photometric == PHOTOMETRIC_MINISWHITE && !floats) v = top - v;
        std::uint16_t s16 = std::uint16_t(v);
        if (!palette && !floats && bps != 8 && bps != 16)
            s16 = std::uint16_t(bps < 8    ? (v * 510 + top) / (2 * top)
                                : bps < 16 ? v << (16 - bps)
                                           : v >> (bps - 16));
        if (palette) {
            p.rgb[3 * i] = std::uint16_t(red[v] << mapShift);
            p.rgb[3 * i + 1] = std::uint16_t(green[v] << mapShift);
            p.rgb[3 * i + 2] = std::uint16_t(blue[v] << mapShift);
        } else if (spp == 1) {
            p.rgb[3 * i] = p.rgb[3 * i + 1] = p.rgb[3 * i + 2] = s16;
        } else {
            p.rgb[i] = s16;
        }
    }
    p.reading = Reading::Picture;
    return p;
}

// ---- The DPX the program wrote against libtiff's picture

std::uint32_t be32(const Bytes& f, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | f[at + std::size_t(i)];
    return v;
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

std::string describe(const Picture& p, int depth) {
    return p.kind + ", " + std::to_string(p.width) + "x" + std::to_string(p.height) + ", -bi " +
           std::to_string(depth) +
           (libtiffWarning.empty() ? "" : "; libtiff warned: " + libtiffWarning);
}

void compareDpx(const Picture& p, int depth, const std::string& outPath) {
    std::ifstream in(outPath, std::ios::binary);
    const Bytes dpx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string what = describe(p, depth);
    const bool turned = p.orientation >= 5;
    const std::uint32_t dw = turned ? p.height : p.width, dh = turned ? p.width : p.height;
    if (dpx.size() < 8192) {
        differs("DPX of " + std::to_string(dpx.size()) + " bytes, shorter than its header; " +
                what);
        return;
    }
    if (be32(dpx, 772) != dw || be32(dpx, 776) != dh) {
        differs("DPX is " + std::to_string(be32(dpx, 772)) + "x" + std::to_string(be32(dpx, 776)) +
                ", expected " + std::to_string(dw) + "x" + std::to_string(dh) + "; " + what);
        return;
    }
    if (p.reading != Reading::Picture) return;  // too large to compare pixels
    const std::size_t cellBytes = depth == 10 ? 4 : 6;
    const std::size_t pixels = std::size_t(dw) * dh;
    if (dpx.size() < 8192 + pixels * cellBytes) {
        differs("DPX of " + std::to_string(dpx.size()) + " bytes, expected " +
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
                if (p.bits <= 0) {
                    v[k] = p.bits == 0 ? halfLevel(std::uint16_t(s), depth)
                                       : floatLevel(p.floats[3 * stored + std::size_t(k)], depth);
                    if (p.invertLevels) v[k] = (1u << depth) - 1 - v[k];
                } else {
                    v[k] = p.bits == 8 ? s << (depth - 8) : s >> (16 - depth);
                }
            }
            putCell(&expected[shown * cellBytes], depth, v);
            storedAt[shown] = std::uint32_t(stored);
        }
    const std::uint8_t* got = dpx.data() + 8192;
    if (std::memcmp(got, expected.data(), expected.size()) == 0) return;
    auto near = [&](std::size_t cell) {
        std::uint32_t e[3], g[3];
        cellValues(&expected[cell * cellBytes], depth, e);
        cellValues(got + cell * cellBytes, depth, g);
        const std::uint32_t step = std::uint32_t(p.tolerance) << (depth - 8);
        for (int k = 0; k < 3; ++k)
            if ((e[k] > g[k] ? e[k] - g[k] : g[k] - e[k]) > step) return false;
        return true;
    };
    std::size_t i = 0;
    while (i < pixels && (p.tolerance > 0 ? near(i)
                                          : std::memcmp(got + i * cellBytes,
                                                        &expected[i * cellBytes], cellBytes) == 0))
        ++i;
    if (i == pixels) return;
    std::uint32_t e[3], g[3];
    cellValues(&expected[i * cellBytes], depth, e);
    cellValues(got + i * cellBytes, depth, g);
    differs("pixel differs at DPX (x " + std::to_string(i % dw) + ", y " + std::to_string(i / dw) +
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
    // The counts of every outcome, the files libtiff cannot referee among them, when the run
    // ends.
    std::atexit([] {
        for (const auto& [what, n] : counts) say("outcome: " + std::to_string(n) + "\t" + what);
    });
    TIFFSetErrorHandler(onError);
    TIFFSetWarningHandler(onWarning);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzzing::Scratch files;
    scratch = &files;
    currentInput = data;
    currentSize = size;
    if (!fuzzing::inputSmallEnough(data, size) || !files.write(data, size)) return 0;

    const Bytes input(data, data + size);
    bool read = false;
    Picture p;
    for (int depth : {10, 12, 16}) {
        const int result = convertTiff({depth, files.in.c_str(), files.out.c_str()});
        if (depth == 10) count(result == 0 ? "converted" : "refused by the program");
        if (!read && (result == 0 || logDir)) {
            read = true;
            p = readPicture(input);
            const bool clean = libtiffError.empty() && libtiffWarning.empty();
            if (result == 0 && p.reading == Reading::Unreadable) {
                count("converted, libtiff refuses");
                record("libtiff refuses: " + p.why);
            } else if (result == 0 && p.reading == Reading::OtherKind && clean) {
                finding("converted, but libtiff reads another kind of picture: " + p.why);
            } else if (result == 0 && p.reading == Reading::OtherKind) {
                count("converted, libtiff reads another kind where it complained");
                record("libtiff reads another kind where it complained: " + p.why);
            } else if (result == 0 && p.reading == Reading::NoReference) {
                count("converted, libtiff cannot referee: " + p.why);
            } else if (result != 0 && p.reading == Reading::Picture) {
                record("refused (result " + std::to_string(result) + "): " + p.kind);
            }
        }
        if (result == 0 && (p.reading == Reading::Picture || p.reading == Reading::TooLarge)) {
            if (depth == 10) count("converted and compared");
            compareDpx(p, depth, files.out);
        }
    }
    files.remove();
    return 0;
}
