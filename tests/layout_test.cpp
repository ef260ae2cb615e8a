// The layout: blocks from strip tables read a window at a time, in any order, and the runs of
// blocks that follow one another in the file.
#include "tiff/layout.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "tiff/reader.h"

using namespace fixture;

namespace {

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
        ASSERT_GT(reader.openQuietly(path.c_str(), info), 0);
        const tiff::ImageDescription d = tiff::describe(reader.directory());
        tiff::Layout layout;
        ASSERT_TRUE(layout.build(reader.bytes(), reader.directory(), d, 4));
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
    ASSERT_GT(reader.openQuietly(path.c_str(), info), 0);
    tiff::Layout layout;
    ASSERT_TRUE(
        layout.build(reader.bytes(), reader.directory(), tiff::describe(reader.directory()), 30));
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

}  // namespace
