// The JPEG decoder, the YCbCr conversion, the half-float levels and Predictor 3 at their own
// interfaces, against libtiff's reading of files from independent writers (colour_fixtures.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef TIFF2DPX_HAVE_ZLIB
#include <zlib.h>
#endif

#include "tag_reader.h"
#include "tiff/codecs/float_predictor.h"
#include "tiff/codecs/jpeg.h"
#include "tiff/colour/half_float.h"
#include "tiff/colour/ycbcr.h"

namespace {

using fixture::TagReader;
using Bytes = std::vector<std::uint8_t>;
using tiff_codecs::JpegBlock;
using tiff_codecs::JpegColour;
using tiff_codecs::JpegDecoder;
using tiff_codecs::JpegStatus;

std::string fixturePath(const std::string& name) {
    return std::string(TIFF2DPX_COLOUR_FIXTURES) + "/" + name;
}

// A path that cannot be opened gives an empty vector, because the iterator over a failed stream is
// at its end from the start. The callers take an empty result to mean that the fixture was not
// made.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixtures of one kind that colour_fixtures.py made, with libtiff's reading of each.
struct Fixture {
    std::string name;
    TagReader tiff;
    Bytes reference;
};
// The fixtures of these names; those whose writer is not installed are named in `missing`, for
// the test to end as a skip that says so.
std::vector<Fixture> fixtures(const std::vector<std::string>& names, const std::string& suffix,
                              std::string& missing) {
    std::vector<Fixture> out;
    for (const std::string& name : names) {
        // The reference decides whether a fixture counts as present, not the TIFF. An entry whose
        // TIFF cannot be read is still returned, so the test's check of ok() fails instead of the
        // case passing as a skip.
        Bytes reference = readFile(fixturePath(name + suffix));
        if (reference.empty()) {
            missing += " " + name;
            continue;
        }
        out.push_back({name, TagReader(fixturePath(name + ".tif")), std::move(reference)});
    }
    return out;
}

int largestDifference(const Bytes& a, const Bytes& b) {
    // 256 lies above any difference of two bytes (255 at most), so pictures of different sizes
    // fail at both tolerances used here, 0 and 1.
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (std::size_t i = 0; i < a.size(); ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// --- JPEG ---------------------------------------------------------------------------------

JpegColour colourOf(const TagReader& t) {
    // PhotometricInterpretation 6 is YCbCr and 2 is RGB. Other values, among them the 0 and 1 of
    // grey pictures, are taken as grey.
    const int photometric = int(t.number(262));
    return photometric == 6   ? JpegColour::YCbCr
           : photometric == 2 ? JpegColour::Rgb
                              : JpegColour::Grey;
}

// Decodes every strip or tile into an RGB picture (grey repeated), as libtiff's RGBA reading
// gives it; a failure's status otherwise.
JpegStatus decodeJpegTiff(const TagReader& t, Bytes& rgb) {
    // Tags 256 and 257 are the picture's width and height, 322 and 323 those of a tile, and 278 is
    // RowsPerStrip. A strip is handled as a block as wide as the picture; without RowsPerStrip the
    // whole height is one strip.
    const auto width = std::uint32_t(t.number(256));
    const auto height = std::uint32_t(t.number(257));
    const auto blockWidth = t.tiled() ? std::uint32_t(t.number(322)) : width;
    const auto blockRows = std::uint32_t(t.tiled() ? t.number(323) : t.number(278, height));
    const JpegColour colour = colourOf(t);
    const unsigned samples = JpegDecoder::samples(colour);
    JpegDecoder decoder;
    // Tag 347, JPEGTables, holds tables that the streams of the blocks may leave out. They are
    // handed over once, before the first begin(), and serve for the blocks that follow.
    const Bytes tables = t.bytes(347);
    decoder.setTables(tables.data(), tables.size());
    rgb.assign(std::size_t(width) * height * 3, 0);
    Bytes row(std::size_t(blockWidth) * samples);
    // Rounded up, so that a partly filled last column of tiles counts: a width of 37 with tiles of
    // 16 gives (37 + 15) / 16 = 3 across, and block 4 then starts at x 16 in the second row of
    // tiles. For strips the result is 1, which keeps x0 at 0.
    const std::uint32_t across = (width + blockWidth - 1) / blockWidth;
    for (std::size_t b = 0; b < t.blockCount(); ++b) {
        const std::uint32_t x0 = std::uint32_t(b % across) * blockWidth;
        const std::uint32_t y0 = std::uint32_t(b / across) * blockRows;
        // A tile is coded at its full height even where it reaches below the picture, but the last
        // strip holds just the rows that are left: with 23 rows and 16 to a strip, the second has
        // 7. The decoder has to be told the coded size, or begin() reports a mismatch.
        const std::uint32_t rows = t.tiled() ? blockRows : std::min(blockRows, height - y0);
        const Bytes data = t.block(b);
        JpegStatus s = decoder.begin({blockWidth, rows, colour}, data.data(), data.size());
        if (s != JpegStatus::Ok) return s;
        for (std::uint32_t r = 0; r < rows; ++r) {
            if ((s = decoder.readRow(row.data())) != JpegStatus::Ok) return s;
            // The padding rows at the foot of a tile are still read, so that the block is decoded
            // to its last row before end(); they are just not stored.
            if (y0 + r >= height) continue;
            // Columns past the right edge of the picture are tile padding and are cut off here. A
            // grey row has one sample per pixel, which is written to the three channels so that it
            // can be compared with an RGB reference.
            for (std::uint32_t x = x0; x < std::min(width, x0 + blockWidth); ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[((y0 + r) * std::size_t(width) + x) * 3 + c] =
                        row[(x - x0) * samples + (samples == 1 ? 0 : c)];
        }
        decoder.end();
    }
    return JpegStatus::Ok;
}

const std::vector<std::string> kJpegFixtures = {
    "jpeg-tiffcp-ycbcr",     "jpeg-tiffcp-rgb", "jpeg-tiffcp-grey", "jpeg-tiffcp-tiles",
    "jpeg-tiffcp-bigendian", "jpeg-pillow-rgb", "jpeg-pillow-grey", "jpeg-imagemagick",
    "jpeg-graphicsmagick",   "jpeg-vips"};

TEST(JpegDecoder, DecodesAsLibtiffDoesForEveryWriter) {
    if (!JpegDecoder::available()) GTEST_SKIP() << "built without libjpeg";
    std::string missing;
    const auto all = fixtures(kJpegFixtures, ".rgb", missing);
    if (all.empty()) GTEST_SKIP() << "no JPEG fixtures (python3, tifffile, libtiff-tools)";
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(f.tiff.ok());
        Bytes rgb;
        ASSERT_EQ(decodeJpegTiff(f.tiff, rgb), JpegStatus::Ok);
        // No tolerance here, unlike the YCbCr test below: the decoded bytes must equal the
        // reference exactly.
        EXPECT_EQ(largestDifference(rgb, f.reference), 0);
    }
    // Comes after the loop, so the fixtures that do exist have been compared by the time the test
    // ends as a skip.
    if (!missing.empty()) GTEST_SKIP() << "fixtures not made (writer not installed):" << missing;
}

// One strip of tiffcp's YCbCr file with its tables: the cases below change it.
struct Strip {
    Bytes tables;
    Bytes data;
    JpegBlock block;
};
// Gives an empty Strip when the file cannot be read; the tests look at data.empty() and skip. The
// 16 rows are written out here, and the refusal test depends on them: it asks for 17 to get a
// mismatch.
Strip firstStrip() {
    TagReader t(fixturePath("jpeg-tiffcp-ycbcr.tif"));
    if (!t.ok()) return {};
    return {t.bytes(347), t.block(0), {std::uint32_t(t.number(256)), 16, JpegColour::YCbCr}};
}

// Stops at the first row that fails and returns the rows before it, with the failure in `status`.
// With a block of no rows `status` is left as it was, so callers that pass it uninitialised need
// at least one row.
std::vector<Bytes> decodeRows(JpegDecoder& d, const JpegBlock& block, JpegStatus& status) {
    std::vector<Bytes> rows;
    for (std::uint32_t r = 0; r < block.rows; ++r) {
        Bytes row(std::size_t(block.width) * 3);
        if ((status = d.readRow(row.data())) != JpegStatus::Ok) return rows;
        rows.push_back(row);
    }
    return rows;
}

// Feeds a stream to the decoder in chunks of at most `size` bytes. It keeps a reference to the
// data and hands out pointers into it without copying, so the vector must outlive the object and
// stay unchanged while decoding runs.
class Pieces final : public tiff_codecs::JpegInput {
  public:
    Pieces(const Bytes& data, std::size_t size) : bytes(data), size(size) {}
    bool next(const unsigned char*& data, std::size_t& n) noexcept override {
        if (at >= bytes.size()) return false;
        data = bytes.data() + at;
        // The last piece is what remains: 20 bytes in pieces of 7 come as 7, 7 and 6. The call
        // after that returns false, which is how the end of the data is told.
        n = std::min(size, bytes.size() - at);
        at += n;
        return true;
    }

  private:
    const Bytes& bytes;
    std::size_t size;
    std::size_t at = 0;
};

TEST(JpegDecoder, PiecesAndWholeStreamsGiveTheSameRows) {
    if (!JpegDecoder::available()) GTEST_SKIP() << "built without libjpeg";
    const Strip s = firstStrip();
    if (s.data.empty()) GTEST_SKIP() << "no JPEG fixtures";
    JpegDecoder d;
    d.setTables(s.tables.data(), s.tables.size());
    JpegStatus status;
    ASSERT_EQ(d.begin(s.block, s.data.data(), s.data.size()), JpegStatus::Ok);
    const std::vector<Bytes> whole = decodeRows(d, s.block, status);
    ASSERT_EQ(status, JpegStatus::Ok);

    // With pieces of one byte, each two-byte marker and each length field is split between two
    // calls, so the decoder has to carry its state from piece to piece. The same decoder is used
    // for each size, and its tables were set just once, above.
    for (std::size_t size : {1, 7, 4096}) {
        SCOPED_TRACE(size);
        Pieces pieces(s.data, size);
        ASSERT_EQ(d.begin(s.block, pieces), JpegStatus::Ok);
        EXPECT_EQ(decodeRows(d, s.block, status), whole);
        EXPECT_EQ(status, JpegStatus::Ok);
    }

    // Fewer rows than the stream holds (a last strip stored whole): the first ones.
    JpegBlock shorter = s.block;
    shorter.rows = 5;
    ASSERT_EQ(d.begin(shorter, s.data.data(), s.data.size()), JpegStatus::Ok);
    EXPECT_EQ(decodeRows(d, shorter, status), std::vector<Bytes>(whole.begin(), whole.begin() + 5));
    Bytes row(std::size_t(s.block.width) * 3);
    // The block's 5 rows have been read, so a sixth is refused as Short although the stream itself
    // goes on to row 16. The limit is the block given to begin(), not the stream.
    EXPECT_EQ(d.readRow(row.data()), JpegStatus::Short);

    // The tables inside the stream: the tables-only stream without its end, then the strip's
    // without its start of image.
    Bytes full(s.tables.begin(), s.tables.end() - 2);
    // Both cuts are two bytes long, the size of a JPEG marker: the end-of-image marker of the
    // tables and the start-of-image marker of the strip. Left in, the first would end the stream
    // before the picture began.
    full.insert(full.end(), s.data.begin() + 2, s.data.end());
    // A new decoder, because `d` already holds the tables and would decode the strip even if those
    // inside the stream were ignored.
    JpegDecoder alone;
    ASSERT_EQ(alone.begin(s.block, full.data(), full.size()), JpegStatus::Ok);
    EXPECT_EQ(decodeRows(alone, s.block, status), whole);
}

TEST(JpegDecoder, RefusesWhatItCannotDecode) {
    if (!JpegDecoder::available()) GTEST_SKIP() << "built without libjpeg";
    const Strip s = firstStrip();
    if (s.data.empty()) GTEST_SKIP() << "no JPEG fixtures";
    Bytes twelveBit = s.data;
    // FF C0 opens a baseline frame header: two marker bytes, two length bytes, then the precision
    // at offset 4. The loop's bound keeps that offset inside the data.
    for (std::size_t i = 0; i + 4 < twelveBit.size(); ++i)
        if (twelveBit[i] == 0xFF && twelveBit[i + 1] == 0xC0) {
            twelveBit[i + 4] = 12;  // the frame header's sample precision
            break;
        }
    // The headers may well survive the cut, in which case begin() succeeds and the loss shows up
    // while rows are read. That is why the loop below goes on to decode after an Ok.
    const Bytes cut(s.data.begin(), s.data.begin() + s.data.size() / 2);
    const Bytes notJpeg(200, 0x55);
    JpegBlock wider = s.block;
    ++wider.width;
    JpegBlock taller = s.block;
    taller.rows = 17;
    JpegBlock grey = s.block;
    grey.colour = JpegColour::Grey;
    struct Case {
        const char* what;
        bool tables;
        // Refers to the vectors above instead of copying them, so they must stay alive and unmoved
        // until the loop has finished.
        const Bytes& data;
        JpegBlock block;
        JpegStatus status;
    } cases[] = {
        {"12-bit samples", true, twelveBit, s.block, JpegStatus::TwelveBit},
        {"cut in half", true, cut, s.block, JpegStatus::Short},
        {"no JPEG stream", true, notJpeg, s.block, JpegStatus::Damaged},
        {"no tables", false, s.data, s.block, JpegStatus::Damaged},
        {"another width", true, s.data, wider, JpegStatus::Mismatch},
        {"fewer rows than the strip", true, s.data, taller, JpegStatus::Mismatch},
        {"three components for grey", true, s.data, grey, JpegStatus::Mismatch},
    };
    JpegDecoder d;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Tables once read stay with a decoder, as with libtiff's: a new one for "no tables".
        JpegDecoder fresh;
        JpegDecoder& use = c.tables ? d : fresh;
        // The pointer is passed in both cases, and the size of 0 alone makes the tables absent.
        use.setTables(s.tables.data(), c.tables ? s.tables.size() : 0);
        JpegStatus status = use.begin(c.block, c.data.data(), c.data.size());
        // Replaces the Ok of begin() with the status of the last row read, so a case may fail at
        // either stage and be checked in one place.
        if (status == JpegStatus::Ok) decodeRows(use, c.block, status);
        EXPECT_EQ(status, c.status);
    }
    // The decoder is whole again after each failure.
    d.setTables(s.tables.data(), s.tables.size());
    ASSERT_EQ(d.begin(s.block, s.data.data(), s.data.size()), JpegStatus::Ok);
    JpegStatus status;
    // decodeRows() stops at the first failure, so a full count of rows also proves that each
    // readRow() gave Ok.
    EXPECT_EQ(decodeRows(d, s.block, status).size(), s.block.rows);
}

TEST(JpegDecoder, ProgressiveStreamsAreBoundedByTheMemoryLimit) {
    if (!JpegDecoder::available()) GTEST_SKIP() << "built without libjpeg";
    const Bytes progressive = readFile(fixturePath("progressive.jpg"));
    if (progressive.empty()) GTEST_SKIP() << "no JPEG fixtures";
    const JpegBlock block{67, 45, JpegColour::YCbCr};
    // A progressive stream sends its coefficients in several scans over the picture, so they must
    // be held for the whole picture before the first row can come out. That does not fit in a
    // limit of 1024, and begin() refuses it before any row is read.
    JpegDecoder bounded(1024);
    EXPECT_EQ(bounded.begin(block, progressive.data(), progressive.size()), JpegStatus::TooLarge);
    // A baseline strip needs no whole-image buffer: the bound leaves it alone.
    const Strip s = firstStrip();
    bounded.setTables(s.tables.data(), s.tables.size());
    EXPECT_EQ(bounded.begin(s.block, s.data.data(), s.data.size()), JpegStatus::Ok);
    // The same picture under the default limit decodes, which shows that the refusal above came
    // from the bound and not from the stream.
    JpegDecoder unbounded;
    ASSERT_EQ(unbounded.begin(block, progressive.data(), progressive.size()), JpegStatus::Ok);
    JpegStatus status;
    EXPECT_EQ(decodeRows(unbounded, block, status).size(), 45u);
}

// --- YCbCr --------------------------------------------------------------------------------

// The picture of an uncompressed YCbCr TIFF, by rows of data units.
Bytes convertYCbCrTiff(const TagReader& t) {
    tiff_colour::YCbCrParameters p;
    // Tags 530, 529 and 532 are YCbCrSubSampling, YCbCrCoefficients and ReferenceBlackWhite. The
    // values given beside them are used where the file has no such tag. A list that is too short
    // makes at() throw, which fails the test.
    const std::vector<double> sampling = t.numbers(530, {2, 2});
    p.horizontal = unsigned(sampling.at(0));
    p.vertical = unsigned(sampling.at(1));
    const std::vector<double> luma = t.numbers(529, {0.299, 0.587, 0.114});
    p.lumaRed = luma.at(0);
    p.lumaGreen = luma.at(1);
    p.lumaBlue = luma.at(2);
    const std::vector<double> reference = t.numbers(532, {0, 255, 128, 255, 128, 255});
    std::copy(reference.begin(), reference.end(), p.reference);
    const auto width = std::uint32_t(t.number(256));
    const auto height = std::uint32_t(t.number(257));
    // RowsPerStrip may be far larger than the picture, up to 4294967295. Held to the height, it
    // cannot make y + rowsPerStrip wrap round for these small pictures.
    const auto rowsPerStrip = std::min(height, std::uint32_t(t.number(278, height)));
    const tiff_colour::YCbCrUnpacker unpacker(p, width);
    Bytes rgb(std::size_t(width) * height * 3);
    std::uint32_t y = 0;
    for (std::size_t s = 0; s < t.blockCount() && y < height; ++s) {
        const Bytes strip = t.block(s);
        const std::uint32_t end = std::min(height, y + rowsPerStrip);
        // One row of data units covers p.vertical picture rows, so y moves by that many while `at`
        // moves by one row of units. With 23 rows and units 4 high, y runs 0, 4 up to 20, and the
        // last step unpacks min(4, 3) = 3 rows. The rows of a strip must be a multiple of
        // p.vertical, except in the last, for y to land on the start of the next strip.
        for (std::size_t at = 0; y < end; y += p.vertical, at += unpacker.unitRowBytes()) {
            // A strip shorter than its rows need gives an empty picture, which largestDifference()
            // then reports as 256.
            if (at + unpacker.unitRowBytes() > strip.size()) return {};
            const unsigned rows = std::min(p.vertical, end - y);
            unpacker.unpack(strip.data() + at, rows, rgb.data() + std::size_t(y) * width * 3,
                            std::size_t(width) * 3);
        }
    }
    return rgb;
}

TEST(YCbCr, AgreesWithLibtiffWithinOneLevel) {
    std::vector<std::string> names;
    for (const char* f : {"yuv444p", "yuv422p", "yuv440p", "yuv420p", "yuv411p", "yuv410p"})
        names.push_back(std::string("ycbcr-ffmpeg-") + f);
    // libtiff's RGBA reading takes no vertical subsampling of 4 with horizontal 1 or 2: 1x4 and
    // 2x4 have no reference.
    for (const char* s : {"1x1", "1x2", "2x1", "2x2", "4x1", "4x2", "4x4"})
        names.push_back(std::string("ycbcr-built-") + s + "-37x23");
    for (const char* s : {"2x2-1x1", "4x4-6x5", "2x1-37x23-cosited", "2x2-37x23-custom",
                          "4x2-37x23-cosited-custom-bigendian"})
        names.push_back(std::string("ycbcr-built-") + s);
    std::string missing;
    const auto all = fixtures(names, ".rgb", missing);
    if (all.empty()) GTEST_SKIP() << "no YCbCr fixtures (python3, tifffile, libtiff-tools)";
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(f.tiff.ok());
        Bytes rgb = convertYCbCrTiff(f.tiff);
        Bytes reference = f.reference;
        if (f.name == "ycbcr-ffmpeg-yuv410p") {
            // libtiff 4.5 reads the last row of this file's 4 x 4 units (one picture row of
            // four) as other values than the units hold: compared above it only.
            const std::size_t keep = std::size_t(f.tiff.number(256)) * 44 * 3;
            // resize() would also lengthen: without the min, a conversion that came back empty
            // would be filled with zeros to the expected size, and the size check could not catch
            // it.
            rgb.resize(std::min(rgb.size(), keep));
            reference.resize(keep);
        }
        EXPECT_LE(largestDifference(rgb, reference), 1);
    }
    if (!missing.empty()) GTEST_SKIP() << "fixtures not made (writer not installed):" << missing;
}

TEST(YCbCr, ConvertsByTiffEquations) {
    // Grey stays grey; the primaries of the default weights come out whole.
    tiff_colour::YCbCrParameters p;
    const tiff_colour::YCbCrToRgb convert(p);
    // By the default weights, {76, 85, 255} gives red 76 + 1.402 * 127 = 254.05, so 254, and blue
    // 76 - 1.772 * 43 = -0.2, clipped to 0. {150, 44, 21} gives blue 150 - 1.772 * 84 = 1.15,
    // hence the 1 beside a full green.
    struct Case {
        std::uint8_t y, cb, cr;
        std::uint8_t rgb[3];
    } cases[] = {
        {0, 128, 128, {0, 0, 0}},    {255, 128, 128, {255, 255, 255}},
        {76, 85, 255, {254, 0, 0}},  {150, 44, 21, {0, 255, 1}},
        {29, 255, 107, {0, 0, 254}}, {128, 128, 128, {128, 128, 128}},
    };
    for (const Case& c : cases) {
        std::uint8_t rgb[3];
        convert.pixel(c.y, c.cb, c.cr, rgb);
        EXPECT_EQ(Bytes(rgb, rgb + 3), Bytes(c.rgb, c.rgb + 3))
            << int(c.y) << " " << int(c.cb) << " " << int(c.cr);
    }
}

// --- half floats --------------------------------------------------------------------------

TEST(HalfFloat, MapsToLevelsByClampingAndRounding) {
    // The level is the value clipped to 0..1, times 2^depth - 1, rounded with ties going up. The
    // bits are a sign, 5 of exponent with a bias of 15, and 10 of fraction: 0x3BFF has exponent 14
    // and fraction 1023, so it is 2^-1 * (1 + 1023/1024) = 0.99951. A NaN has no place in the
    // range and goes to 0, whichever its sign.
    struct Case {
        std::uint16_t bits;
        unsigned depth;
        std::uint16_t level;
    } cases[] = {
        {0x3C00, 10, 1023},                    // 1.0
        {0x3800, 10, 512},                     // 0.5: 511.5, a tie, upwards
        {0x3800, 16, 32768}, {0x0000, 16, 0},  // +0
        {0x8000, 16, 0},                       // -0
        {0x0001, 16, 0},                       // the smallest subnormal
        {0x1C00, 16, 256},                     // 2^-8 * 65535 = 255.996
        {0x4000, 12, 4095},                    // 2.0, clipped
        {0xBC00, 12, 0},                       // -1.0
        {0x7C00, 10, 1023},                    // +infinity
        {0xFC00, 10, 0},                       // -infinity
        {0x7E00, 10, 0},                       // NaN
        {0xFE01, 10, 0},                       // negative NaN
        {0x3BFF, 10, 1023},                    // 0.99951: 1022.5005
        {0x3BFF, 16, 65503},                   // 65502.99
    };
    for (const Case& c : cases)
        EXPECT_EQ(tiff_colour::halfToLevel(c.bits, c.depth), c.level)
            << std::hex << c.bits << std::dec << " at " << c.depth;
}

TEST(HalfFloat, EveryBitPatternAsNumpyMapsIt) {
    for (unsigned depth : {8u, 10u, 12u, 16u}) {
        SCOPED_TRACE(depth);
        const Bytes want = readFile(fixturePath("half-levels-" + std::to_string(depth) + ".u16"));
        // One two-byte level for each of the 65536 patterns, low byte first. A file of another
        // size is treated as not made, and the skip ends the test there, leaving the remaining
        // depths unchecked.
        if (want.size() != 65536 * 2) GTEST_SKIP() << "no half-float fixtures (python3-numpy)";
        const tiff_colour::HalfFloatLevels levels(depth);
        // Mismatches are counted, so that a broken table gives one failure per depth and not
        // thousands.
        int wrong = 0;
        // The counter is wider than the pattern on purpose: a 16-bit one would go from 65535 back
        // to 0 and the loop would not end.
        for (std::uint32_t bits = 0; bits < 65536; ++bits)
            wrong += levels[std::uint16_t(bits)] != (want[bits * 2] | want[bits * 2 + 1] << 8);
        EXPECT_EQ(wrong, 0);
    }
}

// --- Predictor 3 --------------------------------------------------------------------------

#ifdef TIFF2DPX_HAVE_ZLIB
Bytes inflated(const Bytes& in, std::size_t size) {
    Bytes out(size);
    // Goes in as the room available and comes back as the bytes written. Data that would overrun
    // the buffer makes uncompress() fail, and data that falls short leaves n below `size`; both
    // give an empty result, so a strip must have exactly the length asked for.
    uLongf n = uLongf(size);
    if (uncompress(out.data(), &n, in.data(), uLong(in.size())) != Z_OK || n != size) return {};
    return out;
}
#endif

TEST(FloatPredictor, UndoneAsLibtiffDoes) {
#ifndef TIFF2DPX_HAVE_ZLIB
    GTEST_SKIP() << "built without zlib";
#else
    std::string missing;
    const auto all = fixtures({"float-tiffcp-rgb", "float-tiffcp-grey", "float-imagemagick",
                               "float-oiio-single", "float-tiffcp-single-bigendian"},
                              ".raw", missing);
    if (all.empty()) GTEST_SKIP() << "no float fixtures (python3, tifffile, libtiff-tools)";
    for (const Fixture& f : all) {
        SCOPED_TRACE(f.name);
        ASSERT_TRUE(f.tiff.ok());
        const auto width = std::size_t(f.tiff.number(256));
        const auto height = std::size_t(f.tiff.number(257));
        const auto spp = unsigned(f.tiff.number(277, 1));
        const auto bytes = unsigned(f.tiff.number(258)) / 8;
        const auto rowsPerStrip = std::min(height, std::size_t(f.tiff.number(278, double(height))));
        ASSERT_EQ(f.tiff.number(317), 3);
        // The predictor is set up for one row: its count of samples, the samples per pixel, and
        // the bytes in a sample. rowBytes() then gives the step between rows in the inflated
        // strip.
        tiff_codecs::FloatPredictor predictor(width * spp, spp, bytes);
        Bytes samples;
        for (std::size_t s = 0, y = 0; y < height; ++s, y += rowsPerStrip) {
            // The last strip may hold fewer rows, and inflated() accepts the exact size only, so
            // the count must be cut to what is left of the picture.
            const std::size_t rows = std::min(rowsPerStrip, height - y);
            Bytes strip = inflated(f.tiff.block(s), rows * predictor.rowBytes());
            ASSERT_FALSE(strip.empty());
            for (std::size_t r = 0; r < rows; ++r) {
                unsigned char* row = strip.data() + r * predictor.rowBytes();
                // Rows are predicted independently of one another, so they are undone one at a
                // time, in place. The flag asks for the samples in big-endian order when the file
                // is big-endian; the loop after it then turns the bytes of each sample round.
                predictor.undo(row, !f.tiff.littleEndian());
                // as the reference has it: little-endian
                if (!f.tiff.littleEndian())
                    for (std::size_t i = 0; i < predictor.rowBytes(); i += bytes)
                        std::reverse(row + i, row + i + bytes);
            }
            samples.insert(samples.end(), strip.begin(), strip.end());
        }
        EXPECT_EQ(samples, f.reference);
    }
    if (!missing.empty()) GTEST_SKIP() << "fixtures not made (writer not installed):" << missing;
#endif
}

}  // namespace
