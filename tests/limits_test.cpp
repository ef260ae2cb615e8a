// Pictures whose blocks are shaped unlike their picture: tiles through a codec that the picture
// writer must take a tile at a time, tiles far larger than the picture, absurd widths, planes of
// many small strips. Each converts within the memory bound, or is refused by name before the
// output is opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "block_fixtures.h"
#include "tag_reader.h"
#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

// Uncompressed YCbCr without subsampling goes through the YCbCr unpacking, a tile at a time:
// the picture is libtiff's reading of the same file, within one in 255 (TIFF 6.0's equations,
// rounded each its own way). The tiles are longer than the rows decoded at a time (about 1 MiB).
TEST(Limits, YCbCrTilesConvertAsLibtiffReadsThem) {
    Image image(2048, 352, 3, 8, 0);
    TiffBuilder tiles = tiledTiff(image, 1024, 352);
    tiles.set(262, SHORT, {6});
    tiles.set(530, SHORT, {1, 1});
    WorkDir dir;
    const std::string tif = dir.write("tiles.tif", tiles.build());
    std::string whyNot;
    const Bytes rgb = libtiffRgb(tif, whyNot);
    if (rgb.empty()) GTEST_SKIP() << whyNot;
    const std::size_t pixels = 2048 * 352;
    for (int depth : {10, 16}) {
        SCOPED_TRACE(depth);
        const std::string dpx = dir.path("tiles-" + std::to_string(depth) + ".dpx");
        const RunResult run = runProgram({"-bi", std::to_string(depth), tif, dpx});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<int> got = dpxCodes(readFile(dpx), depth, pixels);
        ASSERT_EQ(got.size(), rgb.size());
        int most = 0;
        for (std::size_t i = 0; i < got.size(); ++i)
            most = std::max(most, std::abs(got[i] - (rgb[i] << (depth - 8))));
        EXPECT_LE(most, 1 << (depth - 8));
    }
}

// The rows read at a time are sized by the wider of the picture's rows and the tiles': a small
// picture in tiles far wider or longer than itself stays within the bound.
TEST(Limits, SmallPictureInLargeTilesInConstantMemory) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    const struct { int width, length; } tiles[] = {{256, 256}, {4096, 16}, {65536, 16}};
    for (const auto& t : tiles) {
        SCOPED_TRACE(testing::Message() << t.width << " x " << t.length);
        Image image(10, 10, 3, 16, 0);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", tiledTiff(image, t.width, t.length).build());
        const RunResult run = runInLimitedMemory({"-bi", "16", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), expectedImageData(image, 16));
    }
}

// What the bound cannot hold is refused by name before the output is opened: an existing file
// at the output's path stays as it was.
TEST(Limits, WhatCannotFitIsRefusedByNameBeforeTheOutputOpens) {
    struct Case {
        const char* name;
        Bytes tiff;
        const char* message;
    };
    Image wide(10, 10, 3, 16, 0);
    TiffBuilder lzw = compressedTiff(wide, 5, false);
    lzw.set(256, LONG, {10000000});  // 148 bytes of LZW could declare it
    Image small(10, 10, 3, 8, 0);
    TiffBuilder jpeg = imageTiff(small);  // refused before any of its blocks is decoded
    jpeg.set(256, LONG, {1000000}).set(259, SHORT, {7}).set(262, SHORT, {6});
    // Subsampled YCbCr is unpacked through a row of data units and the RGB rows they cover,
    // four rows of them at 4 x 4: more than the bound holds beside the rows at this width.
    TiffBuilder ycbcr = imageTiff(small);
    ycbcr.set(256, LONG, {520000}).set(262, SHORT, {6}).set(530, SHORT, {4, 4});
    const Case cases[] = {
        {"520,000 x 10 YCbCr 4 x 4", ycbcr.build(),
         "Unsupported TIFF: image too wide to convert in bounded memory: 520000 pixels\n"},
        {"10,000,000 x 10 LZW", lzw.build(),
         "Unsupported TIFF: image too wide to convert in bounded memory: 10000000 pixels\n"},
        {"1,000,000 x 10 JPEG", jpeg.build(),
         "Unsupported TIFF: image too wide to convert in bounded memory: 1000000 pixels\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", c.tiff);
        const Bytes before = {1, 2, 3};
        const std::string dpx = dir.write("out.dpx", before);
        const RunResult run = runProgram({"-bi", "16", tif, dpx});
        EXPECT_EQ(run.status, 45) << run.err;
        EXPECT_TRUE(endsWith(run.err, c.message)) << run.err;
        EXPECT_EQ(readFile(dpx), before);
    }
}

}  // namespace
