// Whole conversions, checked against DPX image data computed here from the fixture's samples.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace fixture;

namespace {

// How RowsPerStrip (278) stands in the file: as the builder wrote it, removed, 0xFFFFFFFF, or 1000
// for a 13-row image. The last three are paired only with stripRows 0, where one strip holds the
// whole image, so the picture is the same under each.
enum class RowsPerStripTag { Exact, Absent, AllOnes, BeyondHeight };

struct Kind {
    int bps, spp;
    bool littleEndian;
    int stripRows;  // 0: one strip
    RowsPerStripTag tag;
};

// The trace text of a failing case. The tag is printed as its position in the enum, so "tag 1"
// means Absent; reordering the enum changes what old logs say.
std::string describe(const Kind& k) {
    return std::to_string(k.bps) + "-bit spp " + std::to_string(k.spp) +
           (k.littleEndian ? " II" : " MM") + " strips of " + std::to_string(k.stripRows) +
           " tag " + std::to_string(int(k.tag));
}

// A failed ASSERT here leaves only this function, not the calling test. The size check has to come
// first: the reads at fixed offsets below rely on a full 8192-byte header.
void expectDpx(const Bytes& dpx, const Image& image, int depth) {
    // Three 10-bit samples share one 32-bit word; at 12 and 16 bits each sample takes two bytes.
    // The output is RGB even for spp 1, so spp plays no part: 17 x 13 gives 884 bytes at 10 bits
    // and 1326 at 12 or 16.
    const std::size_t cell = depth == 10 ? 4 : 6;
    const std::size_t dataBytes = std::size_t(image.width) * image.height * cell;
    ASSERT_EQ(dpx.size(), 8192 + dataBytes);
    // "SDPX" read high byte first: the output is big-endian whatever the byte order of the TIFF.
    EXPECT_EQ(be32(dpx, 0), 0x53445058u);
    EXPECT_EQ(be32(dpx, 16), 8192 + dataBytes);             // total file size
    EXPECT_EQ(be32(dpx, 772), std::uint32_t(image.width));  // pixels per line
    EXPECT_EQ(be32(dpx, 776), std::uint32_t(image.height));
    EXPECT_EQ(dpx[800], 50);  // RGB
    EXPECT_EQ(dpx[803], depth);
    // 16-bit samples fill their words and need no padding, hence 0; 10 and 12 bits leave spare
    // bits.
    EXPECT_EQ(be16(dpx, 804), depth == 16 ? 0 : 1);
    // The cast comes before the division, so an odd width keeps its half: 17 gives 8.5, not 8.
    EXPECT_EQ(beFloat(dpx, 1416), float(image.width) / 2);
    EXPECT_EQ(beFloat(dpx, 1420), float(image.height) / 2);
    EXPECT_EQ(be32(dpx, 1628), 1u);  // square pixels, whatever the shape
    EXPECT_EQ(be32(dpx, 1632), 1u);
    const Bytes expected = expectedImageData(image, depth);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dpx.begin() + 8192))
        << "image data differs";
}

// 24 kinds from the loops and four single ones, each converted at three depths: 84 runs.
TEST(Conversion, EverySupportedKindAtEveryDepth) {
    std::vector<Kind> kinds;
    for (int bps : {8, 16})
        for (int spp : {3, 1})
            for (bool little : {true, false}) {
                kinds.push_back({bps, spp, little, 0, RowsPerStripTag::Exact});
                kinds.push_back({bps, spp, little, 3, RowsPerStripTag::Exact});  // 13 = 4×3+1
                kinds.push_back({bps, spp, little, 0, RowsPerStripTag::Absent});
            }
    kinds.push_back({8, 3, true, 1, RowsPerStripTag::Exact});
    // A strip height equal to the image height, written out rather than left at 0.
    kinds.push_back({16, 3, false, 13, RowsPerStripTag::Exact});
    kinds.push_back({16, 3, true, 0, RowsPerStripTag::AllOnes});
    kinds.push_back({8, 1, false, 0, RowsPerStripTag::BeyondHeight});

    for (const Kind& k : kinds) {
        Image image{17, 13, k.spp, k.bps, k.stripRows, k.littleEndian};
        TiffBuilder b = imageTiff(image);
        // Only the tag changes here; the strips were already laid out by imageTiff.
        if (k.tag == RowsPerStripTag::Absent) b.remove(278);
        if (k.tag == RowsPerStripTag::AllOnes) b.set(278, LONG, {0xFFFFFFFFu});
        if (k.tag == RowsPerStripTag::BeyondHeight) b.set(278, SHORT, {1000});
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        for (int depth : {10, 12, 16}) {
            SCOPED_TRACE(describe(k) + " to " + std::to_string(depth));
            const std::string dpx = dir.path("out.dpx");
            const RunResult run = runProgram({"-bi", std::to_string(depth), tif, dpx});
            ASSERT_EQ(run.status, 0) << run.err;
            // The program puts no line break between the file name and "endianOrder", which is 2
            // for II and 1 for MM.
            EXPECT_EQ(run.out, "File name: " + tif + "endianOrder: " +
                                   (k.littleEndian ? "2" : "1") + "\nFile dim: 17x13 spp " +
                                   std::to_string(k.spp) + " bps " + std::to_string(k.bps) + "\n");
            expectDpx(readFile(dpx), image, depth);
        }
    }
}

TEST(Conversion, DiagnosticLinesOfAMultiChunkRun) {
    WorkDir dir;
    Image image{10, 100, 3, 8, 16, true};  // six strips of 16 rows and one of 4
    const std::string tif = dir.write("in.tif", imageTiff(image).build());
    const std::string dpx = dir.path("out.dpx");
    const RunResult run = runProgram({"-bi", "10", tif, dpx});
    ASSERT_EQ(run.status, 0);

    std::string expected = scanLines(tif, true);
    Bytes file = readFile(tif);
    for (int chunk = 0; chunk < 7; ++chunk) {
        const int rows = chunk < 6 ? 16 : 4;
        // A row is 10 pixels of 3 bytes, so a full strip is 480 bytes and the last one starts at 8
        // + 6 × 480 = 2888.
        const int offset = 8 + chunk * 16 * 30;  // strips follow the header in order
        expected += "read_strip_tif" + std::to_string(chunk) + "  10 x " + std::to_string(rows) +
                    "  from 100   -   linesPerStrip: 16   - rowsPerStrip:  16\n";
        // "diff" is the number of rows still to do when the chunk starts: 100 for the first, 100 -
        // 96 = 4 for the last, where hProc is 4 too.
        expected += "  subStrip0  iOffset: " + std::to_string(chunk) +
                    "   -  offset=" + std::to_string(offset) +
                    "  -  diff:  " + std::to_string(100 - chunk * 16) +
                    "  - hProc:  " + std::to_string(rows) +
                    "  (for hStrip: " + std::to_string(rows) + "  of 100)\n";
        expected += "read_strip_tif returned:  " + std::to_string(rows) + "\n";
    }
    // The whole of stderr is compared, so an added, missing or reordered line fails.
    EXPECT_EQ(run.err, expected);
    expectDpx(readFile(dpx), image, 10);
}

TEST(Conversion, ExistingOutputIsTruncatedAndOverwritten) {
    WorkDir dir;
    Image image;
    const std::string tif = dir.write("in.tif", imageTiff(image).build());
    const std::string dpx = dir.write("out.dpx", Bytes(100000, 0xAB));
    ASSERT_EQ(runProgram({"-bi", "12", tif, dpx}).status, 0);
    // expectDpx asks for the exact size, so a tail of old 0xAB bytes past the new image would
    // fail.
    expectDpx(readFile(dpx), image, 12);
}

// A 72 MB strip converts exactly in an address space of 30 MiB: the strip is never held whole.
TEST(Conversion, LargeStripInConstantMemory) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    WorkDir dir;
    for (int spp : {3, 1}) {
        // With spp 3 the strip is 4000 × 3000 × 6 = 72,000,000 bytes. With spp 1 it is 24,000,000,
        // but the output is still 72,000,000, so the output cannot be held whole either.
        Image image{4000, 3000, spp, 16, 0, true};
        const std::string tif = dir.write("big.tif", imageTiff(image).build());
        const std::string dpx = dir.path("big.dpx");
        const RunResult run = runInLimitedMemory({"-bi", "12", tif, dpx});
        ASSERT_EQ(run.status, 0) << run.err;
        expectDpx(readFile(dpx), image, 12);
    }
}

// One row per strip: the strip-offset table is read once, not once per chunk.
TEST(Conversion, TallImageWithOneRowPerStrip) {
    WorkDir dir;
    // Reading 100,000 offsets again for each of 100,000 chunks would come to 10,000,000,000
    // entries, which shows in the run time rather than in an assertion. The height is also beyond
    // 65535, the largest SHORT.
    Image image{10, 100000, 3, 8, 1, true};
    const std::string tif = dir.write("tall.tif", imageTiff(image).build());
    const std::string dpx = dir.path("out.dpx");
    const RunResult run = runProgram({"-bi", "10", tif, dpx});
    ASSERT_EQ(run.status, 0);
    expectDpx(readFile(dpx), image, 10);
}

}  // namespace

namespace {

// StripOffsets of type SHORT (TIFF 6.0 allows SHORT or LONG): two offsets stand in the entry
// itself, more stand in a table of two-byte entries.
TEST(Conversion, ShortStripOffsetTables) {
    for (bool little : {true, false})
        for (int strips : {2, 4}) {
            SCOPED_TRACE(testing::Message() << strips << (little ? " II" : " MM"));
            // 12 rows divide evenly into strips of 6 or 3. All the pixels take 12 × 60 = 720
            // bytes, so the offsets fit in a SHORT.
            Image image(10, 12, 3, 16, 12 / strips, little);
            TiffBuilder b = imageTiff(image);
            std::vector<Value> offsets;
            for (int s = 0; s < strips; ++s) offsets.push_back(blockOffset(s));
            b.set(Entry{273, SHORT, offsets, std::nullopt});
            WorkDir dir;
            const std::string tif = dir.write("in.tif", b.build());
            const RunResult run = runProgram({"-bi", "12", tif, dir.path("out.dpx")});
            ASSERT_EQ(run.status, 0) << run.err;
            expectDpx(readFile(dir.path("out.dpx")), image, 12);
        }
}

// The number of strip offsets has to match the strips that RowsPerStrip makes.
TEST(Conversion, StripOffsetCountAgainstRowsPerStrip) {
    WorkDir dir;
    Image image(10, 12, 3, 8, 3);  // four strips
    TiffBuilder fewer = imageTiff(image);
    // Strips of 3 rows in a 12-row image need four offsets, and this leaves one.
    fewer.set(Entry{273, LONG, {blockOffset(0)}, std::nullopt});  // one offset only
    const std::string tif = dir.write("fewer.tif", fewer.build());
    RunResult run = runProgram({"-bi", "10", tif, dir.path("a.dpx")});
    EXPECT_EQ(run.status, 143);
    // No chunk line stands between the scan lines and the error: the mismatch is found before any
    // strip is read.
    EXPECT_EQ(run.err, scanLines(tif, true) + "Error reading file " + tif + "\n");

    // Without RowsPerStrip the image is one strip, which starts at the first offset. (With
    // its byte counts, that strip would be too short for its rows.)
    const std::string one = dir.write("one.tif", imageTiff(image).remove(278).remove(279).build());
    // The four strips of 90 bytes lie one after another, so 360 bytes from the first offset are
    // the whole picture.
    run = runProgram({"-bi", "10", one, dir.path("b.dpx")});
    ASSERT_EQ(run.status, 0) << run.err;
    expectDpx(readFile(dir.path("b.dpx")), image, 10);
}

}  // namespace
