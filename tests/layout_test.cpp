// The layout: blocks from strip tables read a window at a time, in any order, and the runs of
// blocks that follow one another in the file; tiles and the blocks of separate planes, by chunk
// and in the order they are read.
#include "tiff/layout.h"

#include <gtest/gtest.h>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff/reader.h"

using namespace fixture;

namespace {

// Separate planes of one row a strip are read a strip of every plane at a time: each plane's
// part of the tables keeps a window of its own, or every block would load a window.
TEST(Layout, PlanesInReadingOrderReadTheirTablesAWindowAtATime) {
    WorkDir dir;
    Image image(16, 20000, 3, 8, 1);
    const std::string path = dir.write("in.tif", planarTiff(image).build());
    tiff::Reader reader;
    TiffInfo info{};
    ASSERT_GT(reader.open(path.c_str(), info), 0);
    const tiff::ImageDescription d = tiff::describe(reader.directory());
    tiff::Layout layout;
    ASSERT_EQ(layout.build(reader.bytes(), reader.directory(), d, 48), tiff::Failure::None);
    ASSERT_EQ(layout.blocks(), 60000);
    const std::uint64_t before = reader.bytes().reads();
    std::uint64_t last = 0;
    for (std::int64_t k = 0; k < layout.blocks(); ++k) {
        const tiff::Block b = layout.block(layout.inReadingOrder(k));
        EXPECT_EQ(b.plane, int(k % 3));
        EXPECT_EQ(b.bytes, 16u);
        last = b.offset;
    }
    EXPECT_GT(last, 0u);
    // Two tables of 60000 entries in windows of 4096: about 30 windows.
    EXPECT_LT(reader.bytes().reads() - before, 100u);
}

TEST(Layout, TablesOfEitherTypeReadAWindowAtATimeInAnyOrder) {
    for (std::uint16_t type : {SHORT, LONG}) {
        SCOPED_TRACE(type == SHORT ? "SHORT" : "LONG");
        WorkDir dir;
        Image image(4, 10000, 1, 8, 1);  // 10000 strips of 4 bytes: more than two windows
        TiffBuilder b = imageTiff(image);
        std::vector<Value> offsets;
        std::vector<std::uint32_t> counts;
        for (int s = 0; s < image.height; ++s) {
            offsets.push_back(blockOffset(s));
            counts.push_back(4 + std::uint32_t(s % 3));  // beyond what the rows need
        }
        b.set(Entry{273, type, offsets, std::nullopt}).set(279, type, counts);
        const Bytes file = b.build();
        const std::string path = dir.write("in.tif", file);

        tiff::Reader reader;
        TiffInfo info{};
        ASSERT_GT(reader.open(path.c_str(), info), 0);
        const tiff::ImageDescription d = tiff::describe(reader.directory());
        tiff::Layout layout;
        ASSERT_EQ(layout.build(reader.bytes(), reader.directory(), d, 4), tiff::Failure::None);
        ASSERT_EQ(layout.blocks(), 10000);
        EXPECT_TRUE(layout.hasByteCounts());
        const std::uint64_t first = std::uint64_t(std::uint32_t(layout.offsetEntry(0)));
        for (std::int64_t s : {0, 4095, 4096, 9999, 17, 8191, 8192, 5000, 1}) {
            const tiff::Block blk = layout.block(s);
            EXPECT_EQ(blk.offset, first + 4 * std::uint64_t(s)) << s;
            EXPECT_EQ(blk.bytes, 4u + std::uint64_t(s % 3)) << s;
            EXPECT_EQ(blk.firstRow, s);
            EXPECT_EQ(blk.rows, 1);
        }
        EXPECT_EQ(layout.largestByteCount(), 6u);
        // A strip whose count is 4 ends where the next begins; one of 5 or 6 overlaps it, which
        // ends the run.
        EXPECT_EQ(layout.contiguousEnd(0, 1 << 20), first + 4 + 5);
        EXPECT_EQ(layout.contiguousEnd(9999, 1 << 20), first + 4 * 9999 + 4);
    }
}

TEST(Layout, ContiguousStripsAreOneRunAsFarAsAsked) {
    WorkDir dir;
    Image image(10, 3000, 3, 8, 1);  // 3000 strips of 30 bytes, one after another
    const std::string path = dir.write("in.tif", imageTiff(image).build());
    tiff::Reader reader;
    TiffInfo info{};
    ASSERT_GT(reader.open(path.c_str(), info), 0);
    tiff::Layout layout;
    ASSERT_EQ(
        layout.build(reader.bytes(), reader.directory(), tiff::describe(reader.directory()), 30),
        tiff::Failure::None);
    const std::uint64_t start = layout.block(0).offset, end = start + 3000 * 30;
    const std::uint64_t near = layout.contiguousEnd(0, 600);
    EXPECT_GE(near, start + 600);
    EXPECT_LE(near, end);
    for (std::int64_t s = 0; s < 3000; s += 7) {
        const std::uint64_t e = layout.contiguousEnd(s, 600);
        EXPECT_GE(e, std::min(end, layout.block(s).offset + 600)) << s;
        EXPECT_LE(e, end) << s;
    }
    EXPECT_EQ(layout.contiguousEnd(0, 1 << 20), end);
}

// Separate planes in tiles: the table holds plane 0's tiles row by row, then plane 1's; a chunk
// is a row of tiles, read tile by tile with each plane's tile in turn.
TEST(Layout, TilesOfSeparatePlanesByChunkAndReadingOrder) {
    WorkDir dir;
    Image image(40, 20, 3, 16, 0);  // 3 x 2 tiles of 16 x 16 a plane
    const std::string path = dir.write("in.tif", tiledTiff(image, 16, 16, true).build());
    tiff::Reader reader;
    TiffInfo info{};
    ASSERT_GT(reader.open(path.c_str(), info), 0);
    const tiff::ImageDescription d = tiff::describe(reader.directory());
    ASSERT_TRUE(d.tiled && d.separatePlanes);
    tiff::Layout layout;
    ASSERT_EQ(layout.build(reader.bytes(), reader.directory(), d, 40 * 6), tiff::Failure::None);
    EXPECT_EQ(layout.blocks(), 18);
    EXPECT_EQ(layout.chunks(), 2);
    EXPECT_EQ(layout.blocksAcross(), 3);
    EXPECT_EQ(layout.planes(), 3);
    EXPECT_EQ(layout.rowsPerBlock(), 16);
    const tiff::Block b = layout.block(layout.blockOf(1, 2, 1));  // second row, third tile
    EXPECT_EQ(layout.blockOf(1, 2, 1), 6 + 3 + 2);
    EXPECT_EQ(b.plane, 1);
    EXPECT_EQ(b.firstRow, 16);
    EXPECT_EQ(b.rows, 16);  // padding rows included
    EXPECT_EQ(b.firstColumn, 32);
    EXPECT_EQ(b.columns, 16);
    EXPECT_EQ(b.bytes, 16u * 16 * 2);
    const std::int64_t order[] = {0, 6, 12, 1, 7, 13, 2, 8, 14, 3, 9, 15};
    for (std::int64_t k = 0; k < 12; ++k) EXPECT_EQ(layout.inReadingOrder(k), order[k]) << k;
}

}  // namespace
