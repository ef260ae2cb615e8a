// Numbers of a file that no picture has: 64-bit tile sizes, dimensions past 32 bits, directories
// that declare more entries than memory holds. Each ends with a code from the result table before
// the output is opened (or converts the picture there is), never with a wrapped size.
#include <gtest/gtest.h>

#include <fstream>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

Entry long8(std::uint16_t tag, std::uint64_t value) {
    return Entry{tag, LONG8, {Value{value, -1}}, std::nullopt};
}

// 32 x 64 grey in two 16-wide tiles, as a BigTIFF; Deflate where this build has it.
TiffBuilder twoTiles(Image& image, bool predictor) {
    BlockCoding coding;
#ifdef TIFF2DPX_HAVE_ZLIB
    coding.compression = 8;
    coding.predictor = predictor ? 2 : 1;
    coding.encode = [predictor](Bytes block, int width, int spp) {
        if (predictor) applyHorizontalPredictor(block, width, spp, 8, true);
        return deflateEncode(block);
    };
#else
    (void)predictor;
#endif
    TiffBuilder b = tiledTiff(image, 16, 64, false, coding);
    b.bigTiff();
    return b;
}

TEST(HostileSizes, AbsurdNumbersAreRefusedByNameBeforeTheOutputOpens) {
    const std::string badDimension = "Inconsistent image dimension\n";
    struct Case {
        const char* name;
        bool predictor;
        std::vector<Entry> entries;
    };
    const Case cases[] = {
        // rows x bytes of a tile wrapped to a few rows: pixels from the heap, or a worker's
        // write past its buffer with the predictor.
        {"TileLength 2^60 + 16", false, {long8(323, (1ull << 60) + 16)}},
        {"TileLength 2^60 + 16, Predictor 2", true, {long8(323, (1ull << 60) + 16)}},
        // The layout's chunk count overflowed: no chunks, and success with an empty file.
        {"TileLength 2^63 - 16", false, {long8(323, (1ull << 63) - 16)}},
        {"TileWidth 2^62", false, {long8(322, 1ull << 62)}},
        {"TileWidth far beyond the picture", false, {long8(322, 1u << 20)}},
        // Read as 32 bits, these were a 10-pixel picture.
        {"ImageWidth 2^32 + 10", false, {long8(256, (1ull << 32) + 10)}},
        {"ImageLength 2^32 + 10", false, {long8(257, (1ull << 32) + 10)}},
        {"ImageWidth 2^64 - 1", false, {long8(256, ~0ull)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(32, 64, 1, 8, 0);
        TiffBuilder b = twoTiles(image, c.predictor);
        for (const Entry& e : c.entries) b.set(e);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const Bytes before = {1, 2, 3};
        const std::string dpx = dir.write("out.dpx", before);
        const RunResult run = runProgram({"-bi", "10", tif, dpx});
        EXPECT_EQ(run.status, 45) << run.err;
        EXPECT_TRUE(endsWith(run.err, badDimension)) << run.err;
        EXPECT_EQ(readFile(dpx), before);
    }
}

// The same fixture with sane numbers converts, so the refusals above are the numbers' alone; a
// 64-bit RowsPerStrip past the height is one strip, as a 32-bit one is.
TEST(HostileSizes, LargeButMeaningfulNumbersConvert) {
    struct Case {
        const char* name;
        TiffBuilder (*build)(Image&);
    };
    const Case cases[] = {
        {"the two tiles", [](Image& image) { return twoTiles(image, false); }},
        {"TileLength 65536 on 64 rows",
         [](Image& image) { return tiledTiff(image, 16, 65536).bigTiff(); }},
        {"RowsPerStrip 2^32 + 5",
         [](Image& image) { return imageTiff(image).bigTiff().set(long8(278, (1ull << 32) + 5)); }},
        {"RowsPerStrip 2^63",
         [](Image& image) { return imageTiff(image).bigTiff().set(long8(278, 1ull << 63)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(32, 64, 1, 8, 0);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", c.build(image).build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), expectedImageData(image, 10));
    }
}

// A sparse BigTIFF of a few KB whose directory declares 2^26 entries (1.3 GB of them, all but the
// real ones zero): read a window at a time, it converts in an address space of 1 GiB, where one
// buffer of the declared entries took 1.3 GB and the process aborted.
TEST(HostileSizes, DirectoryOfMoreEntriesThanMemoryHolds) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    Image image(10, 10, 3, 8, 0);
    const std::uint64_t entries = 1ull << 26;
    const Bytes file = imageTiff(image).bigTiff().declareEntries(entries).build();
    WorkDir dir;
    const std::string tif = dir.write("in.tif", file);
    {
        // The rest of the declared entries and the next directory's offset: zero, and sparse.
        std::ofstream grow(tif, std::ios::binary | std::ios::in | std::ios::out);
        grow.seekp(std::streamoff(file.size() + entries * 20 + 8));
        grow.put(0);
    }
    RunOptions limits;
    limits.addressSpaceLimit = 1ll << 30;
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")}, limits);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), expectedImageData(image, 10));
}

}  // namespace

// Numbers the fuzzer found: a tile's offset so large that its rows pass the end of every file
// (pointer arithmetic past the read buffer), and byte counts of 4 GB in a file of a few KB (an
// allocation of them, for the blocks decoded ahead). Within an address space far smaller than
// those: a read failure where the data are not in the file, the picture where they are.
TEST(HostileSizes, OffsetsAndByteCountsPastTheFile) {
    // Where no address-space limit can be set (the sanitizers, which this case is for as much:
    // the offset's arithmetic was undefined), it runs without one.
    const bool limited = !onWindows() && !underEmulator() && !builtWithAddressSanitizer();
    struct Case {
        const char* name;
        TiffBuilder (*build)(Image&);
        int status;
    };
    const Case cases[] = {
        {"a TileOffsets LONG8 of 2^64 - 1",
         [](Image& image) {
             TiffBuilder b = tiledTiff(image, 16, 16).bigTiff();
             return b.set(Entry{324, LONG8, {Value{16}, Value{~0ull}, Value{16}, Value{16}}, {}});
         },
         143},
        {"LZW strips whose byte counts say 4 GB",
         [](Image& image) {
             image.rowsPerStrip = 1;
             TiffBuilder b = compressedTiff(image, 5, false);
             return b.set(279, LONG, std::vector<std::uint32_t>(32, 0xFFFFFFFFu));
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(32, 32, 3, 8, 0);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", c.build(image).build());
        RunOptions limits;
        if (limited) limits.addressSpaceLimit = 256ll << 20;
        const std::string dpx = dir.path("out.dpx");
        const RunResult run = runProgram({"-bi", "10", tif, dpx}, limits);
        ASSERT_EQ(run.status, c.status) << run.err;
        if (c.status == 0)
            EXPECT_EQ(imageDataOf(readFile(dpx)), expectedImageData(image, 10));
        else
            EXPECT_TRUE(endsWith(run.err, "Error reading file " + tif + "\n")) << run.err;
    }
}

// Types that TIFF 6.0 does not give these tags but libtiff reads: BitsPerSample as BYTEs, and a
// classic file's ImageWidth as a LONG8 (its value out of line). Read as libtiff reads them, they
// are the picture they describe, not numbers made of the entry's bytes.
TEST(HostileSizes, OtherTypesReadAsLibtiffReadsThem) {
    struct Case {
        const char* name;
        Entry entry;
    };
    const Case cases[] = {
        {"BitsPerSample as three BYTEs", Entry{258, BYTE, {Value{8}, Value{8}, Value{8}}, {}}},
        {"ImageWidth as a classic file's LONG8", Entry{256, LONG8, {Value{32}}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(32, 20, 3, 8, 0);
        TiffBuilder b = imageTiff(image);
        b.set(c.entry);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), expectedImageData(image, 10));
    }
}
