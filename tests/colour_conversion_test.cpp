// JPEG, YCbCr and half-float TIFFs end to end: files from independent writers against libtiff's
// reading of them (colour_fixtures.py), and files built here for what the writers do not give:
// streams without JPEGTables, damaged JPEG data, every predictor on half floats.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tag_reader.h"
#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

std::string fixturePath(const std::string& name) {
    return std::string(TIFF2DPX_COLOUR_FIXTURES) + "/" + name;
}

// Converts a TIFF and returns its codes; empty when the program failed.
std::vector<int> convert(const std::string& tif, int depth, std::size_t pixels) {
    // The DPX is read back into a vector before this function returns, so callers hold plain codes
    // and nothing that depends on the working directory.
    WorkDir dir;
    const std::string dpx = dir.path("out.dpx");
    const RunResult run = runProgram({"-bi", std::to_string(depth), tif, dpx});
    EXPECT_EQ(run.status, 0) << tif << "\n" << run.err;
    // EXPECT_EQ records the failure but goes on, so this return keeps a failed run's output from
    // being read. Callers compare the empty vector with a non-empty reference and fail as well.
    if (run.status != 0) return {};
    return dpxCodes(readFile(dpx), depth, pixels);
}

// libtiff's RGBA reading of an 8-bit picture as codes of `depth` bits, the first `rows` rows.
std::vector<int> referenceCodes(const Bytes& rgb, int depth, std::size_t values) {
    std::vector<int> codes;
    // Stops at the shorter of the two lengths, so a limit past the end of rgb is harmless. The
    // shift leaves the low bits zero: 255 becomes 1020 at 10 bits, not 1023. depth must be at
    // least 8.
    for (std::size_t i = 0; i < values && i < rgb.size(); ++i)
        codes.push_back(rgb[i] << (depth - 8));
    return codes;
}

int largestDifference(const std::vector<int>& a, const std::vector<int>& b) {
    // Vectors of unequal length count as 65536 apart, more than two 16-bit codes can differ and
    // above every limit used here. An empty result from a failed conversion can therefore not pass
    // as close.
    if (a.size() != b.size()) return 1 << 16;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// width and height hold no value until fixture() has got as far as reading the tags, so use them
// after it returned true.
struct Picture {
    std::string tif;
    std::size_t width, height;
    Bytes rgb;  // libtiff's reading
};
bool fixture(const std::string& name, Picture& p) {
    p.tif = fixturePath(name + ".tif");
    p.rgb = readFile(fixturePath(name + ".rgb"));
    const TagReader t(p.tif);
    // Checked before the tags are read, since a TIFF that did not open has no dimensions to give.
    if (p.rgb.empty() || !t.ok()) return false;  // the writer is not installed
    p.width = std::size_t(t.number(256));
    p.height = std::size_t(t.number(257));
    // Three bytes per pixel exactly, so that callers may count pixels by width and height and
    // values by rgb.size() and have both agree.
    return p.rgb.size() == p.width * p.height * 3;
}

// The fixtures whose writer was not installed are no smaller loop but a skip, named.
void skipIfAnyMissing(const std::vector<std::string>& missing) {
    // GTEST_SKIP returns from this function alone, not from the test that called it. The tests
    // therefore call it as their last statement, after the fixtures that do exist were compared; a
    // failure recorded before still makes the test fail.
    if (missing.empty()) return;
    std::string names;
    for (const std::string& m : missing) names += " " + m;
    GTEST_SKIP() << "fixtures not made (their writer is not installed):" << names;
}

// Demands equality, not closeness: each output code must be libtiff's 8-bit value shifted up to
// the depth, so 200 must come out as 800 at 10 bits and as 51200 at 16.
TEST(ColourFiles, JpegAsLibtiffReadsIt) {
    std::vector<std::string> missing;
    for (const char* name :
         {"jpeg-tiffcp-ycbcr", "jpeg-tiffcp-rgb", "jpeg-tiffcp-grey", "jpeg-tiffcp-bigendian",
          "jpeg-tiffcp-tiles", "jpeg-tiffcp-rgb-tiles", "jpeg-tiffcp-grey-tiles", "jpeg-pillow-rgb",
          "jpeg-pillow-grey", "jpeg-imagemagick", "jpeg-graphicsmagick", "jpeg-vips"}) {
        Picture p;
        if (!fixture(name, p)) {
            missing.push_back(name);
            continue;
        }
        for (int depth : {10, 16})
            EXPECT_EQ(convert(p.tif, depth, p.width * p.height),
                      referenceCodes(p.rgb, depth, p.rgb.size()))
                << name << " at " << depth << " bits";
    }
    skipIfAnyMissing(missing);
}

TEST(ColourFiles, YCbCrWithinOneIn255OfLibtiff) {
    // FFmpeg's, and every one make_colour_fixtures built.
    std::vector<std::string> names, missing;
    // These names are fixed, so one without a file ends up in the list of missing fixtures. The
    // built ones are taken from the directory listing and so are tried as far as they are present.
    for (const char* f : {"yuv444p", "yuv422p", "yuv440p", "yuv420p", "yuv411p", "yuv410p"})
        names.push_back(std::string("ycbcr-ffmpeg-") + f);
    // libtiff's RGBA reading takes no vertical subsampling of 4 with horizontal 1 or 2 ("can
    // not handle image"): those have no reference.
    for (const std::string& file : namesIn(TIFF2DPX_COLOUR_FIXTURES))
        if (file.rfind("ycbcr-built-", 0) == 0 && file.size() > 4 &&
            file.substr(file.size() - 4) == ".tif" && file.find("-1x4-") == std::string::npos &&
            file.find("-2x4-") == std::string::npos)
            names.push_back(file.substr(0, file.size() - 4));
    for (const std::string& name : names) {
        Picture p;
        if (!fixture(name, p)) {
            missing.push_back(name);
            continue;
        }
        if (p.width < 10 || p.height < 10) continue;  // refused by the dimension check
        // libtiff reads the last blocks of the last row of 4 x 4 units from memory past the
        // strip: its last row is no reference there.
        const std::size_t rows = name == "ycbcr-ffmpeg-yuv410p" ? p.height - 1 : p.height;
        for (int depth : {10, 12, 16}) {
            std::vector<int> got = convert(p.tif, depth, p.width * p.height);
            // The smaller of the two sizes makes this a cut and never an extension: resizing a
            // short result upwards would pad it with zeros and hide its wrong length from
            // largestDifference.
            got.resize(std::min(got.size(), rows * p.width * 3));
            // One step of an 8-bit value at the output's depth is allowed: 4 codes at 10 bits, 16
            // at 12 and 256 at 16.
            EXPECT_LE(largestDifference(got, referenceCodes(p.rgb, depth, rows * p.width * 3)),
                      1 << (depth - 8))
                << name << " at " << depth << " bits";
        }
    }
    skipIfAnyMissing(missing);
}

// Whether the program was built with the library that the fixture's compression needs.
bool decodedHere(const std::string& name) {
#ifndef TIFF2DPX_HAVE_ZSTD
    if (name.find("-zstd") != std::string::npos) return false;
#endif
#ifndef TIFF2DPX_HAVE_LZMA
    if (name.find("-lzma") != std::string::npos) return false;
#endif
    // With both libraries built in, this is the one use of the parameter. Any real fixture name
    // gives true.
    return !name.empty();
}

// The expected codes come from two files: the picture's half floats as plain samples, and per
// depth a table that gives the code for each possible 16-bit pattern. The TIFF must convert to
// what looking up its samples gives.
TEST(ColourFiles, HalfFloatsAsLevelsOfEachDepth) {
    std::vector<std::string> missing;
    for (const char* name : {"float-tiffcp-rgb", "float-tiffcp-grey", "float-tiffcp-tiles",
                             "float-tiffcp-zstd", "float-tiffcp-lzma", "float-imagemagick"}) {
        const std::string tif = fixturePath(std::string(name) + ".tif");
        const Bytes raw = readFile(fixturePath(std::string(name) + ".raw"));
        // Asked before the files are looked at, so that the skip message names the library as the
        // reason even where the fixture exists.
        if (!decodedHere(name)) {
            missing.push_back(std::string(name) + " (its library left out of the build)");
            continue;
        }
        const TagReader t(tif);
        if (raw.empty() || !t.ok()) {
            missing.push_back(name);
            continue;
        }
        const std::size_t pixels = std::size_t(t.number(256) * t.number(257));
        // Samples per pixel follow from the size of the raw data at two bytes a sample: 600 bytes
        // for 100 pixels give 300 / 100 = 3.
        const std::size_t spp = raw.size() / 2 / pixels;
        for (int depth : {10, 12, 16}) {
            const Bytes table =
                readFile(fixturePath("half-levels-" + std::to_string(depth) + ".u16"));
            // One two-byte entry for each of the 65536 bit patterns. The lookup below has no
            // bounds check, so a table of another size must end the test here.
            ASSERT_EQ(table.size(), 2u * 65536);
            std::vector<int> want;
            for (std::size_t i = 0; i < pixels; ++i)
                for (std::size_t k = 0; k < 3; ++k) {
                    // A grey picture's single sample is repeated for all three colours; with more
                    // than three samples the rest are passed over. Pixel 2 of an RGB picture,
                    // colour 1, starts at byte 2 * (2 * 3 + 1) = 14.
                    const std::size_t at = 2 * (i * spp + (spp == 1 ? 0 : k));
                    // The raw samples are taken low byte first, whatever the TIFF's own byte
                    // order. Bytes 00 38 make 0x3800, whose code stands at table bytes 0x7000 and
                    // 0x7001, also low byte first.
                    const std::size_t bits = raw[at] | raw[at + 1] << 8;
                    want.push_back(table[2 * bits] | table[2 * bits + 1] << 8);
                }
            EXPECT_EQ(convert(tif, depth, pixels), want) << name << " at " << depth << " bits";
        }
    }
    skipIfAnyMissing(missing);
}

// --- JPEG built here, from the strips of tiffcp's file ---------------------------------

struct JpegStrips {
    // The constructor's body reads blocks and tag 347 (JPEGTables) through file, which its
    // initialiser has already opened. Blocks are strips or tiles, kept in file order and still
    // compressed.
    TagReader file;
    std::vector<Bytes> strips;
    Bytes tables;
    explicit JpegStrips(const std::string& path) : file(path) {
        for (std::size_t i = 0; i < file.blockCount(); ++i) strips.push_back(file.block(i));
        tables = file.bytes(347);
    }
};

// A TIFF of the file's geometry with the given strips (or tiles, where the file has tiles), and
// JPEGTables when there are any.
TiffBuilder jpegTiff(const JpegStrips& j, const std::vector<Bytes>& strips, const Bytes& tables) {
    TiffBuilder b(j.file.littleEndian());
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    // Offsets and counts are collected in step, one of each per block, and the order of strips
    // decides which part of the picture a stream fills.
    for (const Bytes& s : strips) {
        counts.push_back(std::uint32_t(s.size()));
        offsets.push_back(blockOffset(b.addBlock(s)));
    }
    // SamplesPerPixel falls back to 1, the default TIFF gives it.
    const int spp = int(j.file.number(277, 1));
    b.set(256, LONG, {std::uint32_t(j.file.number(256))});
    b.set(257, LONG, {std::uint32_t(j.file.number(257))});
    b.set(258, SHORT, std::vector<std::uint32_t>(std::size_t(spp), 8));
    // Compression 7 is JPEG with optional JPEGTables; the photometric interpretation below is
    // copied, since it tells the reader whether the decoded components are grey, RGB or YCbCr.
    b.set(259, SHORT, {7});
    b.set(262, SHORT, {std::uint32_t(j.file.number(262))});
    // Tiles need their width and length (322, 323) and strips their rows (278) as in the source
    // file, because each stream covers exactly one such block. Tag 277 is set within both branches
    // to keep the calls in ascending tag order.
    if (j.file.tiled()) {
        b.set(277, SHORT, {std::uint32_t(spp)});
        b.set(322, LONG, {std::uint32_t(j.file.number(322))});
        b.set(323, LONG, {std::uint32_t(j.file.number(323))});
        b.set(Entry{324, LONG, offsets, std::nullopt});
        b.set(325, LONG, counts);
    } else {
        b.set(Entry{273, LONG, offsets, std::nullopt});
        b.set(277, SHORT, {std::uint32_t(spp)});
        b.set(278, LONG, {std::uint32_t(j.file.number(278))});
        b.set(279, LONG, counts);
    }
    // Empty tables leave the tag out altogether instead of writing one with no values. Tests pass
    // {} to get a file whose streams must do without it.
    if (!tables.empty()) {
        std::vector<Value> values;
        for (std::uint8_t v : tables) values.push_back(Value{v, -1});
        b.set(Entry{347, UNDEFINED, values, std::nullopt});
    }
    return b;
}

TEST(JpegTiffs, StreamsWithTheirOwnTables) {
    for (const char* name : {"jpeg-tiffcp-ycbcr", "jpeg-tiffcp-rgb", "jpeg-tiffcp-grey",
                             "jpeg-tiffcp-tiles", "jpeg-tiffcp-grey-tiles"}) {
        Picture p;
        // Inside the test body the skip ends the whole test, so the first missing fixture leaves
        // the names after it untried.
        if (!fixture(name, p)) GTEST_SKIP() << "no tiffcp";
        const JpegStrips j(p.tif);
        // A start and an end marker alone take four bytes; more than that means there are tables
        // between them, and that the cuts below stay within the data.
        ASSERT_GT(j.tables.size(), 4u);
        // Each stream whole: the tables (without their end marker) before the frame (without
        // its start marker).
        std::vector<Bytes> whole;
        for (const Bytes& s : j.strips) {
            // Tables FF D8 [t] FF D9 and strip FF D8 [f] FF D9 join to FF D8 [t] [f] FF D9, four
            // bytes shorter than the two together. Keeping the inner markers would end the stream
            // before its frame.
            Bytes w(j.tables.begin(), j.tables.end() - 2);
            w.insert(w.end(), s.begin() + 2, s.end());
            whole.push_back(w);
        }
        WorkDir dir;
        const std::string tif = dir.write("in.tif", jpegTiff(j, whole, {}).build());
        EXPECT_EQ(convert(tif, 12, p.width * p.height), referenceCodes(p.rgb, 12, p.rgb.size()))
            << name;
    }
}

TEST(JpegTiffs, DamagedDataAreReadFailures) {
    Picture p;
    if (!fixture("jpeg-tiffcp-ycbcr", p)) GTEST_SKIP() << "no tiffcp";
    const JpegStrips j(p.tif);
    // The cases damage strips[1], and the size expected of the output below counts on 16 rows in
    // the first strip.
    ASSERT_EQ(j.strips.size(), 3u);  // 16 rows each
    struct Case {
        const char* name;
        bool withTables;
        void (*damage)(Bytes& second);
        // False where already the first strip cannot be decoded; then no output file is expected
        // at all.
        bool keepsFirstStrip;
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Case.
    // The overwriting one spares the last two bytes, so length and end marker stay as they were
    // and only coded data changes. 0xFF introduces a marker in JPEG, so a run of it is no valid
    // coded data.
    const Case cases[] = {
        {"second strip cut in half", true, [](Bytes& s) { s.resize(s.size() / 2); }, true},
        {"second strip's entropy-coded data overwritten", true,
         [](Bytes& s) { std::fill(s.begin() + std::ptrdiff_t(s.size() / 2), s.end() - 2, 0xFF); },
         true},
        {"second strip not a JPEG stream", true, [](Bytes& s) { s.assign(s.size(), 0x5A); }, true},
        {"abbreviated streams without JPEGTables", false, [](Bytes&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that one case's damage does not carry over to the next.
        std::vector<Bytes> strips = j.strips;
        c.damage(strips[1]);
        WorkDir dir;
        const std::string tif =
            dir.write("in.tif", jpegTiff(j, strips, c.withTables ? j.tables : Bytes{}).build());
        const std::string dpx = dir.path("out.dpx");
        const RunResult run = runProgram({"-bi", "10", tif, dpx});
        EXPECT_EQ(run.status, 143) << run.err;
        // Only the end of the error output is compared, which leaves room for other messages
        // before this one.
        const std::string last = "Error reading file " + tif + "\n";
        // Guards the subtraction below: sizes are unsigned, and a shorter output would wrap round
        // to a huge start position.
        ASSERT_GE(run.err.size(), last.size());
        EXPECT_EQ(run.err.substr(run.err.size() - last.size()), last);
        if (!c.keepsFirstStrip) {
            EXPECT_FALSE(exists(dpx));
            continue;
        }
        // The header and the first strip's rows stay, as after any read failure.
        const std::size_t firstStrip = 16 * p.width;
        const Bytes got = readFile(dpx);
        // 8192 bytes come before the picture, then each pixel takes four bytes, as its three
        // 10-bit codes share one 32-bit word. The equality also shows that nothing of the second
        // strip was written.
        ASSERT_EQ(got.size(), 8192 + firstStrip * 4);
        EXPECT_EQ(dpxCodes(got, 10, firstStrip), referenceCodes(p.rgb, 10, firstStrip * 3));
    }
}

TEST(JpegTiffs, TwelveBitJpegIsRefusedByName) {
    // Built as an ordinary 8-bit picture whose tags are then changed to 12 bits and JPEG. It holds
    // no JPEG stream, so the refusal has to come from the tags.
    Image image(10, 10, 1, 8);
    TiffBuilder b = imageTiff(image);
    b.set(258, SHORT, {12});
    b.set(259, SHORT, {7});
    WorkDir dir;
    const std::string tif = dir.write("in.tif", b.build());
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    EXPECT_EQ(run.status, 45);
    // The line breaks on both sides make this match a whole line of the error output, not a part
    // of a longer message.
    EXPECT_NE(run.err.find("\nUnsupported TIFF: 12-bit JPEG\n"), std::string::npos) << run.err;
    // The description of the input is expected on standard output even though the file is refused,
    // and with the 12 bits of the tag.
    EXPECT_NE(run.out.find("spp 1 bps 12"), std::string::npos) << run.out;
    EXPECT_FALSE(exists(dir.path("out.dpx")));
}

// --- YCbCr references built here --------------------------------------------------------

// ReferenceBlackWhite and YCbCrCoefficients as RATIONAL numerators and denominators; none:
// TIFF 6.0's defaults.
struct YCbCrReference {
    const char* name;
    // Six fractions in the order black and white of Y, of Cb and of Cr. An empty vector also means
    // that the tag is left out of the file.
    std::vector<std::uint32_t> reference;  // 12 values, or none
    std::vector<std::uint32_t> coefficients;
};

// i counts fractions, not numbers: in {16, 1, 235, 1}, index 1 reads v[2] and v[3] and gives 235.
// Both parts become double before the division, so 1/2 is 0.5 and not 0.
double ratio(const std::vector<std::uint32_t>& v, std::size_t i) {
    return double(v[2 * i]) / double(v[2 * i + 1]);
}

// A scaled code's whole part; where floating point leaves it on the edge of a whole number,
// both sides.
std::vector<double> wholeParts(double x) {
    // The margin grows with x, as the error of floating point does. For x = 3 the result is 3 and
    // 2, since 3 - 3e-9 truncates to 2; for 3.4 it is 3 alone. Truncation goes towards zero, so
    // -0.4 gives 0.
    const double eps = 1e-9 * std::max(1.0, std::fabs(x));
    std::vector<double> out{std::trunc(x)};
    for (double d : {x - eps, x + eps})
        if (std::find(out.begin(), out.end(), std::trunc(d)) == out.end())
            out.push_back(std::trunc(d));
    return out;
}

// A colour's code, rounded and saturated; where it lies on the edge of a half, both sides.
bool levelIs(double v, int code) {
    // For 100.5 both 100 and 101 are accepted. Values out of range are clamped after rounding, so
    // 300 matches 255 and -5 matches 0.
    const double eps = 1e-4 + 1e-9 * std::fabs(v);
    for (double d : {v - eps, v, v + eps})
        if (std::clamp(std::floor(d + 0.5), 0.0, 255.0) == code) return true;
    return false;
}

// TIFF 6.0's equations (sections 20 and 21) in double precision, unbounded until the end: each
// code scaled by its reference black and white, its fraction dropped as libtiff's reading does;
// R = Y + Cr (2 - 2 LumaRed), B = Y + Cb (2 - 2 LumaBlue), G = (Y - LumaBlue B - LumaRed R) /
// LumaGreen; each colour rounded and saturated to 0..255.
bool asTheEquationsGive(const YCbCrReference& c, int y, int cb, int cr, const int rgb[3]) {
    const std::vector<std::uint32_t> ref =
        c.reference.empty()
            ? std::vector<std::uint32_t>{0, 1, 255, 1, 128, 1, 255, 1, 128, 1, 255, 1}
            : c.reference;
    const std::vector<std::uint32_t> luma =
        c.coefficients.empty() ? std::vector<std::uint32_t>{299, 1000, 587, 1000, 114, 1000}
                               : c.coefficients;
    const double lumaRed = ratio(luma, 0), lumaGreen = ratio(luma, 1), lumaBlue = ratio(luma, 2);
    // i is the index of the component's black, with its white at i + 1; the two must differ or
    // this divides by zero. In video range Y 235 gives (235 - 16) * 255 / 219 = 255, and Cb 240
    // gives (240 - 128) * 127 / 112 = 127.
    auto scale = [&](int code, std::size_t i, double range) {
        return (code - ratio(ref, i)) * range / (ratio(ref, i + 1) - ratio(ref, i));
    };
    // Tries every choice of whole parts, but a single choice has to explain all three colours;
    // matching red with one and blue with another does not count.
    for (double Y : wholeParts(scale(y, 0, 255)))
        for (double Cb : wholeParts(scale(cb, 2, 127)))
            for (double Cr : wholeParts(scale(cr, 4, 127))) {
                const double R = Y + Cr * (2 - 2 * lumaRed);
                const double B = Y + Cb * (2 - 2 * lumaBlue);
                // Uses R and B before saturation. With the defaults, Y 100, Cb 128 and Cr 255 give
                // R = 278.05, B = 100 and G = 9.3, hence 255, 9, 100. With R cut to 255 first, G
                // would come out as 21.
                const double G = (Y - lumaBlue * B - lumaRed * R) / lumaGreen;
                if (levelIs(R, rgb[0]) && levelIs(G, rgb[1]) && levelIs(B, rgb[2])) return true;
            }
    return false;
}

// Uncompressed YCbCr without subsampling, its ReferenceBlackWhite ordinary or with a span under
// one code (whose colours the equations saturate), against the equations computed above. Every
// triple of the codes at the ends and the middle of the range, then a spread of others.
TEST(YCbCrTiffs, ReferenceBlackWhiteAsTheEquationsGive) {
    // The largest number that half of a RATIONAL can hold, 2^32 - 1.
    const std::uint32_t big = 4294967295u;
    // Black and white differ in every entry, however little: 1281/10 lies 0.1 above 128, and
    // 2147483649/16777216 lies 2^-24 above it. With spans like these, a code next to black already
    // scales far beyond the range of a colour.
    const YCbCrReference cases[] = {
        {"TIFF 6.0's defaults", {}, {}},
        {"video range, Rec. 709",
         {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1},
         {2126, 10000, 7152, 10000, 722, 10000}},
        {"spans reversed", {235, 1, 16, 1, 240, 1, 16, 1, 240, 1, 16, 1}, {}},
        {"halves", {1, 2, 509, 2, 255, 2, 509, 2, 255, 2, 509, 2}, {}},
        {"black far below", {0, 1, big, 1, 128, 1, 255, 1, 128, 1, 255, 1}, {}},
        {"every span under a code", {0, 1, 1, 1000000, 128, 1, 1281, 10, 128, 1, 1281, 10}, {}},
        {"luma span of half a code", {0, 1, 1, 2, 128, 1, 255, 1, 128, 1, 255, 1}, {}},
        {"luma span reversed and tiny", {1, 1000, 0, 1, 128, 1, 255, 1, 128, 1, 255, 1}, {}},
        {"chroma spans of 2^-24",
         {0, 1, 255, 1, 128, 1, 2147483649u, 16777216, 128, 1, 2147483649u, 16777216},
         {}},
        {"spans as small as rationals make them",
         {1, big, 1, big - 1, 128, 1, 255, 1, 1, big - 1, 1, big - 2},
         {}},
    };
    const int side = 64;
    std::vector<std::array<int, 3>> codes;
    // Seven values for each component make 343 triples, among them the codes just beside the
    // neutral chroma 128.
    const int ends[] = {0, 1, 127, 128, 129, 254, 255};
    for (int y : ends)
        for (int cb : ends)
            for (int cr : ends) codes.push_back({y, cb, cr});
    // Fills up to exactly 64 * 64 = 4096 triples, one per pixel. The masks keep each number within
    // a byte: i = 7 gives 262 & 255 = 6, 757 & 255 = 245 and 571 & 255 = 59.
    for (int i = 0; codes.size() < std::size_t(side * side); ++i)
        codes.push_back({(i * 37 + 3) & 255, (i * 101 + 50) & 255, (i * 53 + 200) & 255});
    Bytes units;
    for (const auto& c : codes)
        for (int k = 0; k < 3; ++k) units.push_back(std::uint8_t(c[std::size_t(k)]));
    for (const YCbCrReference& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        const int strip = b.addBlock(units);
        b.set(256, LONG, {side});
        b.set(257, LONG, {side});
        b.set(258, SHORT, {8, 8, 8});
        b.set(259, SHORT, {1});
        b.set(262, SHORT, {6});
        b.set(Entry{273, LONG, {blockOffset(strip)}, std::nullopt});
        b.set(277, SHORT, {3});
        b.set(278, LONG, {side});
        b.set(279, LONG, {std::uint32_t(units.size())});
        if (!c.coefficients.empty()) b.set(529, RATIONAL, c.coefficients);
        // Has to be stated, because the default for YCbCr is 2 by 2 subsampling, while the data
        // here hold one Y, Cb, Cr triple for each pixel.
        b.set(530, SHORT, {1, 1});
        if (!c.reference.empty()) b.set(532, RATIONAL, c.reference);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const std::vector<int> got = convert(tif, 16, codes.size());
        // Ends the test before the loop below indexes three codes for each triple.
        ASSERT_EQ(got.size(), codes.size() * 3);
        int wrong = 0;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            // The high byte of a 16-bit code is the 8-bit colour that the equations are checked
            // against; the low byte is not looked at.
            const int rgb[3] = {got[3 * i] >> 8, got[3 * i + 1] >> 8, got[3 * i + 2] >> 8};
            if (asTheEquationsGive(c, codes[i][0], codes[i][1], codes[i][2], rgb)) continue;
            // Describes the first three wrong pixels of a case and merely counts the others, so
            // that a broken conversion does not print thousands of lines. The total is reported
            // after the loop.
            if (++wrong <= 3)
                ADD_FAILURE() << "Y " << codes[i][0] << " Cb " << codes[i][1] << " Cr "
                              << codes[i][2] << " gave " << rgb[0] << " " << rgb[1] << " "
                              << rgb[2];
        }
        EXPECT_EQ(wrong, 0);
    }
}

// --- half floats built here ------------------------------------------------------------

// Binary16 samples with their levels at 10 and 16 bits: clamped to [0, 1], rounded, NaN 0.
struct Half {
    std::uint16_t bits;
    int level10, level16;
};
// The levels are value times 1023 or 65535, rounded: 0.5 gives 511.5 and so 512, and 2^-10 gives
// 0.999 and 63.999, so 1 and 64. 0x3BFF is 1 - 2^-11: 1022.5005 rounds up to 1023, while at 16
// bits 65503.0005 stays below full scale.
constexpr Half kHalves[] = {
    {0x0000, 0, 0},        {0x3C00, 1023, 65535},  // 0, 1
    {0x3800, 512, 32768},  {0x3400, 256, 16384},   // 0.5 and 0.25 round up
    {0x3555, 341, 21840},  {0x0001, 0, 0},         // 0.33325, the smallest subnormal
    {0x3E00, 1023, 65535}, {0x5BD0, 1023, 65535},  // 1.5, 250: clipped
    {0xBC00, 0, 0},        {0x8000, 0, 0},         // -1, -0
    {0x7C00, 1023, 65535}, {0xFC00, 0, 0},         // +inf, -inf
    {0x7E00, 0, 0},        {0xFE01, 0, 0},         // NaNs
    {0x3BFF, 1023, 65503}, {0x1400, 1, 64},        // just below 1; 2^-10
};
constexpr std::size_t kHalfCount = sizeof kHalves / sizeof kHalves[0];

// Predictor 3 as Adobe's Technical Note 3 has writers apply it: each row's samples split into
// byte planes, most significant first, then each byte less the one `spp` before it.
void applyFloatPredictor(Bytes& strip, int width, int spp, bool littleEndian) {
    const std::size_t samples = std::size_t(width) * std::size_t(spp);
    const std::size_t rowBytes = samples * 2;
    // Each row is handled on its own, so no difference reaches back into the row before. The strip
    // must hold plain samples still, not compressed ones.
    for (std::size_t at = 0; at + rowBytes <= strip.size(); at += rowBytes) {
        Bytes planes(rowBytes);
        for (std::size_t s = 0; s < samples; ++s) {
            // Sorting the two bytes by significance here makes the planes the same for both byte
            // orders.
            const std::uint8_t lo = strip[at + 2 * s + (littleEndian ? 0 : 1)];
            const std::uint8_t hi = strip[at + 2 * s + (littleEndian ? 1 : 0)];
            planes[s] = hi;
            planes[samples + s] = lo;
        }
        // Runs from the end so that the byte subtracted is still the original one. It crosses from
        // the high plane into the low one, and the first spp bytes stay as they are. Samples
        // 0x3C00, 0x3800 with spp 1 form planes 3C 38 00 00 and become 3C FC C8 00.
        for (std::size_t i = rowBytes; i-- > std::size_t(spp);)
            planes[i] = std::uint8_t(planes[i] - planes[i - std::size_t(spp)]);
        std::copy(planes.begin(), planes.end(), strip.begin() + std::ptrdiff_t(at));
    }
}

TEST(HalfFloatTiffs, EveryPredictorCompressionAndByteOrder) {
    // The values are TIFF's own Compression codes, written to tag 259 as they are.
    enum { None = 1, Lzw = 5, Deflate = 8 };
    struct Case {
        int compression, predictor;
    };
    std::vector<Case> cases = {{None, 1}, {Lzw, 1}, {Lzw, 2}, {Lzw, 3}};
#ifdef TIFF2DPX_HAVE_ZLIB
    cases.insert(cases.end(), {{Deflate, 1}, {Deflate, 2}, {Deflate, 3}});
#endif
    for (const Case& c : cases)
        for (int spp : {1, 3})
            for (bool little : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << "compression " << c.compression << " predictor " << c.predictor
                             << " spp " << spp << (little ? " II" : " MM"));
                Image image(23, 13, spp, 16, 5, little);
                const std::size_t n = std::size_t(23 * 13 * spp);
                // 7 shares no factor with the table's 16 entries, so neighbouring samples run
                // through different ones, and i / 23 moves the pattern on by one every 23 samples.
                // Sample 23 takes entry (161 + 1) % 16 = 2, which is 0x3800.
                for (std::size_t i = 0; i < n; ++i)
                    image.samples.push_back(kHalves[(i * 7 + i / 23) % kHalfCount].bits);
                TiffBuilder b = imageTiff(image);
                std::vector<Value> offsets;
                std::vector<std::uint32_t> counts;
                for (int row = 0; row < image.height; row += image.rowsPerStrip) {
                    // The last strip takes what rows are left: 13 rows at 5 a strip make 5, 5 and
                    // 3.
                    const int rows = std::min(image.rowsPerStrip, image.height - row);
                    Bytes strip = stripBytes(image, row, rows);
                    // The predictor goes first and the compression after it, since a reader undoes
                    // them the other way round.
                    if (c.predictor == 2) applyHorizontalPredictor(strip, 23, spp, 16, little);
                    if (c.predictor == 3) applyFloatPredictor(strip, 23, spp, little);
                    if (c.compression == Lzw) strip = lzwEncode(strip);
#ifdef TIFF2DPX_HAVE_ZLIB
                    if (c.compression == Deflate) strip = deflateEncode(strip);
#endif
                    counts.push_back(std::uint32_t(strip.size()));
                    offsets.push_back(blockOffset(b.addBlock(std::move(strip))));
                }
                // Offsets and byte counts are set for the strips as encoded, whose sizes differ
                // from those of the plain samples.
                b.set(Entry{273, LONG, offsets, std::nullopt});
                b.set(279, LONG, counts);
                b.set(259, SHORT, {std::uint32_t(c.compression)});
                // Predictor 1 is the tag's default, so those cases also cover a file without the
                // tag.
                if (c.predictor != 1) b.set(317, SHORT, {std::uint32_t(c.predictor)});
                // SampleFormat 3 is IEEE floating point, given once for each sample of a pixel.
                // Without it the 16-bit samples would count as unsigned integers.
                b.set(339, SHORT, std::vector<std::uint32_t>(std::size_t(spp), 3));
                WorkDir dir;
                const std::string tif = dir.write("in.tif", b.build());
                for (int depth : {10, 16}) {
                    std::vector<int> want;
                    for (std::size_t p = 0; p < n / std::size_t(spp); ++p)
                        for (std::size_t k = 0; k < 3; ++k) {
                            // i is the sample's position in the whole picture, so the same formula
                            // that filled image.samples finds its table entry. For grey, the one
                            // sample is expected in all three colours.
                            const std::size_t i = p * std::size_t(spp) + (spp == 1 ? 0 : k);
                            const Half& h = kHalves[(i * 7 + i / 23) % kHalfCount];
                            want.push_back(depth == 10 ? h.level10 : h.level16);
                        }
                    EXPECT_EQ(convert(tif, depth, n / std::size_t(spp)), want) << depth;
                }
            }
}

TEST(HalfFloatTiffs, FloatPredictorOnIntegersAndOtherFloatsAreRefused) {
    const std::string predictor = "Unsupported TIFF: compressed image data\n";
    const std::string samples = "Unsupported TIFF: samples are not unsigned integers\n";
    struct Case {
        const char* name;
        int bps, sampleFormat, compression, predictor;
        std::string message;
    };
    // Each case pairs tags the program must turn down with the message that names the reason: the
    // first fails on its compression and predictor, the other two on their sample format.
    const Case cases[] = {
        {"Predictor 3 on 16-bit integers", 16, 1, 5, 3, predictor},
        {"8-bit floats", 8, 3, 1, 1, samples},
        {"16-bit signed integers", 16, 2, 1, 1, samples},
    };
    for (const Case& c : cases) {
        Image image(10, 10, 3, c.bps);
        TiffBuilder b = imageTiff(image);
        b.set(339, SHORT,
              {std::uint32_t(c.sampleFormat), std::uint32_t(c.sampleFormat),
               std::uint32_t(c.sampleFormat)});
        // Only the tags change; the samples are not run through a predictor or an encoder, so the
        // refusal does not depend on the data being decodable.
        b.set(259, SHORT, {std::uint32_t(c.compression)});
        b.set(317, SHORT, {std::uint32_t(c.predictor)});
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 45) << c.name;
        ASSERT_GE(run.err.size(), c.message.size()) << c.name;
        // The message must be the last thing in the error output. The assertion above keeps the
        // unsigned subtraction from wrapping when the output is shorter.
        EXPECT_EQ(run.err.substr(run.err.size() - c.message.size()), c.message) << c.name;
    }
}

}  // namespace
