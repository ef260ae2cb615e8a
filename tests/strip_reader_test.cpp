// Reading chunks of rows out of the strips, and the strip-offset table.
#include <gtest/gtest.h>

#include <cstring>

#include "test_support.h"
#include "tiff/tiff_reader.h"

using namespace fixture;

namespace {

// A scanned fixture, ready for chunk reads; the buffer has a canary tail.
struct Reader {
    WorkDir dir;
    Image image;
    std::string path;
    TiffInfo info{};
    std::vector<std::int32_t> table;
    Bytes buffer;
    std::string err;

    // Writes the image as a TIFF, scans it and loads the strip offsets that read passes on.
    // directoriesFirst puts the directories ahead of the strips, so damage that cuts the end of
    // the file hits strip data and not the tags.
    explicit Reader(Image im, Bytes (*damage)(Bytes) = nullptr) : image(std::move(im)) {
        Bytes file = imageTiff(image).directoriesFirst().build();
        if (damage) file = damage(file);
        path = dir.write("in.tif", file);
        testing::internal::CaptureStderr();
        getTiffInfo(path.c_str(), info);
        testing::internal::GetCapturedStderr();
        const int rps = info[kRowsPerStrip];
        table.assign(std::size_t((image.height + rps - 1) / rps), 0);
        EXPECT_GT(
            arr_from_tiffOffset(path.c_str(), int(table.size()), info[kStripOffsets], table.data()),
            0);
    }
    std::size_t rowBytes() const { return std::size_t(image.width) * image.spp * image.bps / 8; }

    // Calls read_strip_tif on a fresh buffer. Negative rowsPerStrip, bps or endianOrder stand for
    // the fixture's own values. The buffer is two rows longer than a chunk and starts as 0xEE
    // throughout, so that untouchedFrom can find a store past the expected rows; the messages are
    // kept in err.
    int read(int chunk, int linesPerStrip, int hStrip, int rowsPerStrip = -1, int bps = -1,
             int endianOrder = -1) {
        buffer.assign(rowBytes() * (linesPerStrip + 2), 0xEE);
        testing::internal::CaptureStderr();
        const int r = read_strip_tif(
            path.c_str(), chunk, linesPerStrip, image.width, hStrip, image.spp,
            bps < 0 ? image.bps : bps, rowsPerStrip < 0 ? info[kRowsPerStrip] : rowsPerStrip,
            image.height, table.data(),
            endianOrder < 0 ? (image.littleEndian ? 2 : 1) : endianOrder, buffer.data());
        err = testing::internal::GetCapturedStderr();
        return r;
    }

    // Rows [first, first + rows) of the image as the buffer must hold them (host order).
    Bytes rows(int first, int count) const {
        Bytes out(rowBytes() * count);
        const std::size_t begin = std::size_t(first) * image.width * image.spp;
        for (std::size_t i = 0; i < out.size() / (image.bps / 8); ++i) {
            const std::uint16_t v = image.samples[begin + i];
            if (image.bps == 8)
                out[i] = std::uint8_t(v);
            else
                std::memcpy(&out[2 * i], &v, 2);
        }
        return out;
    }
    bool holds(int first, int count) const {
        const Bytes want = rows(first, count);
        return std::equal(want.begin(), want.end(), buffer.begin());
    }
    bool untouchedFrom(std::size_t byte) const {
        return std::all_of(buffer.begin() + long(byte), buffer.end(),
                           [](std::uint8_t b) { return b == 0xEE; });
    }
};

// In the cases below firstRow is chunk * linesPerStrip. result counts the rows taken from the last
// strip of the chunk, not the whole chunk: chunk 1 of 128 rows starts at row 128, takes 64 rows of
// strip 2 and 8 of strip 3, so rows is 72 and result is 8.
struct ChunkCase {
    int height, rowsPerStrip, linesPerStrip, chunk, hStrip;
    int result, firstRow, rows;  // what is read: rows from firstRow
};

TEST(StripReader, ChunksInEveryLayout) {
    const std::vector<ChunkCase> cases = {
        {250, 0, 250, 0, 250, 250, 0, 250},    // one strip, one chunk
        {250, 0, 100, 1, 100, 100, 100, 100},  // one strip in chunks of 100
        {250, 0, 100, 2, 50, 50, 200, 50},
        {200, 64, 64, 3, 8, 8, 192, 8},      // strip by strip, short last strip
        {200, 64, 128, 0, 128, 64, 0, 128},  // two strips a chunk
        {200, 64, 128, 1, 72, 8, 128, 72},
        {180, 64, 16, 5, 16, 16, 80, 16},  // a quarter strip a chunk
        {180, 64, 16, 8, 16, 16, 128, 16},
        {180, 64, 16, 11, 4, 4, 176, 4},
    };
    for (int bps : {8, 16})
        for (bool little : {true, false})
            for (const ChunkCase& c : cases) {
                SCOPED_TRACE(testing::Message()
                             << "bps " << bps << (little ? " II" : " MM") << " height " << c.height
                             << " chunk " << c.chunk << " of " << c.linesPerStrip);
                Reader r(Image(10, c.height, 3, bps, c.rowsPerStrip, little));
                EXPECT_EQ(r.read(c.chunk, c.linesPerStrip, c.hStrip), c.result);
                EXPECT_TRUE(r.holds(c.firstRow, c.rows));
                EXPECT_TRUE(r.untouchedFrom(r.rowBytes() * c.rows));
            }
}

TEST(StripReader, EndianOrderArgumentDecidesTheWords) {
    // The file is big-endian, so order 1 gives the true values and order 2 the same words with
    // their bytes swapped: the argument decides, not the file's header.
    Reader r(Image(10, 10, 3, 16, 0, false));
    ASSERT_EQ(r.read(0, 10, 10, -1, -1, 1), 10);
    EXPECT_TRUE(r.holds(0, 10));
    const Bytes asBigEndian = r.buffer;
    ASSERT_EQ(r.read(0, 10, 10, -1, -1, 2), 10);
    for (std::size_t i = 0; i < r.rowBytes() * 10; i += 2) {
        ASSERT_EQ(r.buffer[i], asBigEndian[i + 1]);
        ASSERT_EQ(r.buffer[i + 1], asBigEndian[i]);
    }
    EXPECT_EQ(r.read(0, 10, 10, -1, -1, 3), 0);  // unknown order: nothing read
    EXPECT_TRUE(r.untouchedFrom(0));
}

// Both calls must give 0, not a negative result: a depth of 32 bits and a chunk of no rows count
// as nothing read, not as a failure.
TEST(StripReader, NothingReadForOtherDepthsOrEmptyChunks) {
    Reader r(Image(10, 20, 3, 8, 10));
    EXPECT_EQ(r.read(0, 10, 10, -1, 32), 0);
    EXPECT_TRUE(r.untouchedFrom(0));
    EXPECT_EQ(r.read(0, 10, 0), 0);
    EXPECT_TRUE(r.untouchedFrom(0));
}

// Rows cut off by the end of the file fail at both depths, with the row's index.
TEST(StripReader, CutStripsFail) {
    // Cuts 127 of the last strip's 300 bytes; the 173 left are 5 whole rows and 23 bytes.
    const auto cutInRow6 = [](Bytes b) {
        b.resize(b.size() - 30 * 4 -
                 7);  // the last strip of 10 rows of 30 bytes keeps 5 rows and a bit
        return b;
    };
    const auto cutInRow6Wide = [](Bytes b) {
        b.resize(b.size() - 60 * 4 - 7);
        return b;
    };
    for (int bps : {8, 16}) {
        // The unary + turns each lambda into a plain function pointer, giving both branches one
        // type; hence neither can capture.
        Reader r(Image(10, 20, 3, bps, 10), bps == 8 ? +cutInRow6 : +cutInRow6Wide);
        EXPECT_EQ(r.read(0, 10, 10), 10) << bps;
        // The row is counted from the start of the strip: row 5 here is row 15 of the image. A
        // failure there gives -5, while one at row 0, tested below, gives -1, as 0 already stands
        // for nothing read.
        EXPECT_EQ(r.read(1, 10, 10), -5) << bps;
        EXPECT_NE(r.err.find("fread failed for row: 5\n"), std::string::npos) << r.err;
    }
    const auto cutInRow0 = [](Bytes b) {
        b.resize(b.size() - 30 * 10 + 29);
        return b;
    };
    Reader r(Image(10, 20, 3, 8, 10), +cutInRow0);
    EXPECT_EQ(r.read(1, 10, 10), -1);
    EXPECT_NE(r.err.find("fread failed for row: 0\n"), std::string::npos);
}

// Geometry the conversion loop never produces fails without storing past hStrip rows.
TEST(StripReader, GeometryOutsideTheStripsFails) {
    struct Case {
        int height, rowsPerStrip, linesPerStrip, chunk, hStrip;
    };
    // Chunk 1 of 48 rows covers rows 48 to 95, across the border at 64; chunk 3 of 64 rows would
    // end at row 256 of 200.
    const std::vector<Case> cases = {
        {200, 64, 100, 0, 100},  // chunk not a whole number of strips
        {200, 64, 48, 1, 48},    // chunk across a strip boundary
        {200, 64, 64, 0, 65},    // more rows than a chunk
        {200, 64, 64, 3, 64},    // beyond the image
        {200, 64, 128, 0, 100},  // fewer rows than the strips hold
        {200, 0, 10, 0, 10},     // no rows per strip
        {200, -1, 10, 0, 10},
    };
    for (const Case& c : cases) {
        // The file itself has strips of 64 rows in each case; c.rowsPerStrip goes to the read
        // alone.
        Reader r(Image(10, c.height, 3, 8, 64));
        EXPECT_EQ(r.read(c.chunk, c.linesPerStrip, c.hStrip, c.rowsPerStrip), -1)
            << c.linesPerStrip << " " << c.chunk << " " << c.hStrip;
        // Not one byte may change, so bad geometry has to be refused before the first row is
        // stored.
        EXPECT_TRUE(r.untouchedFrom(0));
    }
}

TEST(StripReader, UnopenableFile) {
    std::int32_t table[1] = {8};
    Bytes buffer(300);
    testing::internal::CaptureStderr();
    EXPECT_EQ(
        read_strip_tif("/nonexistent.tif", 0, 10, 10, 10, 3, 8, 10, 10, table, 2, buffer.data()),
        -1);
    // The line with the arguments comes out before the open fails, so its text, uneven spaces
    // included, is part of the expected output.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "read_strip_tif0  10 x 10  from 10   -   linesPerStrip: 10   - rowsPerStrip:  10\n"
              "can't open /nonexistent.tif\n");
    testing::internal::CaptureStderr();
    // Two strips force a look into the file; with one, the offset is the strip's own position, as
    // the next test shows.
    EXPECT_EQ(arr_from_tiffOffset("/nonexistent.tif", 2, 8, table), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "can't open /nonexistent.tif\n");
}

TEST(StripOffsets, SingleStripNeedsNoFile) {
    std::int32_t table[1] = {0};
    EXPECT_EQ(arr_from_tiffOffset("/nonexistent.tif", 1, 4242, table), 1);
    EXPECT_EQ(table[0], 4242);
}

TEST(StripOffsets, TableInBothOrdersAndCutShort) {
    for (bool little : {true, false}) {
        Reader r(Image(10, 40, 3, 8, 10, little));
        ASSERT_EQ(r.table.size(), 4u);
        const std::int32_t first = r.table[0];
        for (int s = 1; s < 4; ++s) EXPECT_EQ(r.table[s], first + 300 * s);
        std::vector<std::int32_t> longer(5);
        // 1 << 20 is far past the end of this small file. In the second call the four 32-bit
        // offsets need 16 bytes and just 15 are left.
        EXPECT_LT(arr_from_tiffOffset(r.path.c_str(), 5, 1 << 20, longer.data()), 0);
        const auto size = std::int32_t(readFile(r.path).size());
        EXPECT_LT(arr_from_tiffOffset(r.path.c_str(), 4, size - 15, longer.data()), 0);
    }
}

}  // namespace

#include "tiff/diagnostic_line.h"

namespace {

TEST(DiagnosticLine, PrintsWhatPercentDPrints) {
    // The last value is the least long long, written as a subtraction because its digits alone do
    // not fit the type. It has no positive counterpart, so printing by negating first would
    // overflow.
    for (long long v :
         {0LL, 7LL, -1LL, 42LL, 2147483647LL, -2147483648LL, -9223372036854775807LL - 1}) {
        char want[64];
        std::snprintf(want, sizeof want, "offset=%lld  -\n", v);
        testing::internal::CaptureStderr();
        (DiagnosticLine() << "offset=" << v << "  -\n").print(stderr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), want);
    }
}

}  // namespace
