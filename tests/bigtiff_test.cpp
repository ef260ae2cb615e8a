// BigTIFF (version 43): read by every rule of the classic format, so that the same picture in
// either gives the same DPX and the same lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

// Each way of storing a picture, classic and BigTIFF, in both byte orders: the same run.
TEST(BigTiff, ConvertsAsTheClassicFileDoes) {
    struct Case {
        const char* name;
        std::function<TiffBuilder(Image&)> build;
        int width, height, spp, bps, rowsPerStrip;
    };
    const auto deflated = [](Image& image) {
        BlockCoding coding;
#ifdef TIFF2DPX_HAVE_ZLIB
        const int bps = image.bps;
        const bool little = image.littleEndian;
        coding.compression = 8;
        coding.predictor = 2;
        coding.encode = [bps, little](Bytes block, int width, int spp) {
            applyHorizontalPredictor(block, width, spp, bps, little);
            return deflateEncode(block);
        };
#else
        (void)image;
#endif
        return coding;
    };
    const std::vector<Case> cases = {
        {"strips of 5", [](Image& i) { return imageTiff(i); }, 29, 23, 3, 16, 5},
        {"one strip of grey", [](Image& i) { return imageTiff(i); }, 29, 23, 1, 8, 0},
        {"LZW strips with the predictor", [](Image& i) { return compressedTiff(i, 5, true); }, 40,
         30, 3, 16, 7},
        {"PackBits", [](Image& i) { return compressedTiff(i, 32773, false); }, 31, 12, 3, 8, 4},
        {"16 x 16 tiles", [](Image& i) { return tiledTiff(i, 16, 16); }, 29, 23, 3, 8, 0},
        {"Deflate tiles in planes",
         [&](Image& i) { return tiledTiff(i, 16, 32, true, deflated(i)); }, 37, 40, 3, 16, 0},
        {"separate planes in strips of 7", [](Image& i) { return planarTiff(i); }, 29, 23, 3, 8, 7},
    };
    for (const Case& c : cases)
        for (bool little : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.name << (little ? " II" : " MM"));
            Image image(c.width, c.height, c.spp, c.bps, c.rowsPerStrip, little);
            TiffBuilder b = c.build(image);
            b.set(282, RATIONAL, {300, 1}).set(274, SHORT, {1});
            const Converted classic = convert(b.build(), 10);
            const Converted big = convert(b.bigTiff().build(), 10);
            ASSERT_EQ(classic.run.status, 0) << classic.run.err;
            EXPECT_EQ(big.run.status, 0) << big.run.err;
            EXPECT_EQ(big.data, expectedImageData(image, 10));
            // The lines but for the work directory's name.
            const auto afterPath = [](const std::string& out) {
                return out.substr(std::min(out.size(), out.find("in.tif")));
            };
            EXPECT_EQ(afterPath(big.run.out), afterPath(classic.run.out));
        }
}

// Strip tables of LONG8 values, the only kind libtiff writes in a BigTIFF; one strip's offset
// and count stand in their entries.
TEST(BigTiff, Long8StripTables) {
    for (int rowsPerStrip : {4, 0}) {
        SCOPED_TRACE(rowsPerStrip);
        Image image(21, 13, 3, 16, rowsPerStrip, true);
        TiffBuilder b = imageTiff(image);
        const int rps = rowsPerStrip > 0 ? rowsPerStrip : image.height;
        Entry offsets{273, LONG8, {}, std::nullopt}, counts{279, LONG8, {}, std::nullopt};
        for (int row = 0, strip = 0; row < image.height; row += rps, ++strip) {
            offsets.values.push_back(blockOffset(strip));
            const int rows = std::min(rps, image.height - row);
            counts.values.push_back(Value{std::uint64_t(rows) * 21 * 6, -1});
        }
        b.set(offsets).set(counts).set(Entry{256, LONG8, {Value{21, -1}}, std::nullopt});
        const Converted c = convert(b.bigTiff().build(), 16);
        EXPECT_EQ(c.run.status, 0) << c.run.err;
        EXPECT_EQ(c.data, expectedImageData(image, 16));
    }
}

// A strip beyond 4 GiB, in a sparse file: read at its 64-bit offset.
TEST(BigTiff, StripBeyondFourGiB) {
    if (onWindows()) GTEST_SKIP() << "no sparse files of 5 GiB under Wine";
    Image image(12, 10, 3, 8, 0, true);
    TiffBuilder b = imageTiff(image);
    const std::uint64_t at = 5ull << 30;
    b.set(Entry{273, LONG8, {Value{at, -1}}, std::nullopt});
    WorkDir dir;
    const std::string tif = dir.write("in.tif", b.bigTiff().build());
    {
        std::fstream f(tif, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(std::streamoff(at));
        const Bytes strip = stripBytes(image, 0, image.height);
        f.write(reinterpret_cast<const char*>(strip.data()), std::streamsize(strip.size()));
        if (!f) GTEST_SKIP() << "the file system takes no file of 5 GiB";
    }
    const std::string dpx = dir.path("out.dpx");
    const RunResult run = runProgram({"-bi", "10", tif, dpx});
    std::remove(tif.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(imageDataOf(readFile(dpx)), expectedImageData(image, 10));
}

// Damaged BigTIFF data end as a classic file's do; a header of neither kind is not a TIFF.
TEST(BigTiff, DamageAndHeaders) {
    Image image(20, 16, 3, 16, 4, false);
    const Bytes whole = compressedTiff(image, 5, false).directoriesFirst().bigTiff().build();
    const Converted cut = convert(Bytes(whole.begin(), whole.end() - 40), 10);
    EXPECT_EQ(cut.run.status, 143) << cut.run.err;

    Bytes four = imageTiff(image).bigTiff().build();
    four[5] = 4;  // offsets of 4 bytes: no BigTIFF
    const Converted c = convert(four, 10);
    EXPECT_EQ(c.run.status, 44);
    EXPECT_NE(c.run.err.find("Could not open file "), std::string::npos);
    EXPECT_EQ(c.run.out, "");
}

}  // namespace
