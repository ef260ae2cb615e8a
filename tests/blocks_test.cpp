// Tiles and separate planes end to end: every codec, predictor, depth and byte order in each
// layout; tile tables that cannot be read; orientation; outputs that cannot seek; memory.
#include <gtest/gtest.h>

#include <algorithm>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

struct Coding {
    const char* name;
    std::uint32_t compression;
    bool predictor;
};

std::vector<Coding> codings() {
    return {
        {"none", 1, false},
        {"LZW", 5, false},
        {"LZW predictor", 5, true},
        {"PackBits", 32773, false},
#ifdef TIFF2DPX_HAVE_ZSTD
        {"ZSTD predictor", 50000, true},
#endif
#ifdef TIFF2DPX_HAVE_LZMA
        {"LZMA", 34925, false},
#endif
#ifdef TIFF2DPX_HAVE_ZLIB
        {"Deflate", 8, false},
        {"Deflate predictor", 8, true},
        {"Adobe Deflate predictor", 32946, true},
#endif
    };
}

BlockCoding blockCoding(const Coding& c, const Image& image) {
    BlockCoding coding;
    coding.compression = c.compression;
    coding.predictor = c.predictor ? 2 : 1;
    if (c.compression == 1) return coding;
    const int bps = image.bps;
    const bool little = image.littleEndian;
    const Coding how = c;
    coding.encode = [how, bps, little](Bytes block, int width, int spp) {
        if (how.predictor) applyHorizontalPredictor(block, width, spp, bps, little);
        switch (how.compression) {
            case 5:
                return lzwEncode(block);
            case 32773:
                return packBitsEncode(block);
#ifdef TIFF2DPX_HAVE_ZSTD
            case 50000:
                return zstdEncode(block);
#endif
#ifdef TIFF2DPX_HAVE_LZMA
            case 34925:
                return lzmaEncode(block);
#endif
#ifdef TIFF2DPX_HAVE_ZLIB
            default:
                return deflateEncode(block);
#else
            default:
                return block;
#endif
        }
    };
    return coding;
}

// A layout of blocks over a picture of a size.
struct Layout {
    const char* name;
    int width, height;
    int tileWidth, tileLength;  // 0: strips
    bool separate;
    int rowsPerStrip;
};

TiffBuilder build(const Layout& l, Image& image, const BlockCoding& coding) {
    if (l.tileWidth > 0) return tiledTiff(image, l.tileWidth, l.tileLength, l.separate, coding);
    return planarTiff(image, coding);
}

const Layout kLayouts[] = {
    {"16 x 16 tiles over 29 x 23", 29, 23, 16, 16, false, 0},
    {"16 x 16 tiles over 32 x 48", 32, 48, 16, 16, false, 0},
    {"256 x 512 tiles over 300 x 530", 300, 530, 256, 512, false, 0},
    {"256 x 512 tiles over 256 x 512", 256, 512, 256, 512, false, 0},
    {"separate planes in strips of 7", 29, 23, 0, 0, true, 7},
    {"separate planes in one strip", 29, 23, 0, 0, true, 0},
    {"separate planes in 16 x 32 tiles", 37, 40, 16, 32, true, 0},
};

TEST(Blocks, EveryLayoutCodecDepthAndByteOrder) {
    for (const Layout& l : kLayouts)
        for (const Coding& c : codings())
            for (int bps : {8, 16})
                for (int spp : {3, 1})
                    for (bool little : {true, false}) {
                        SCOPED_TRACE(testing::Message()
                                     << l.name << ", " << c.name << ", " << bps << "-bit spp "
                                     << spp << (little ? " II" : " MM"));
                        Image image(l.width, l.height, spp, bps, l.rowsPerStrip, little);
                        WorkDir dir;
                        const std::string tif =
                            dir.write("in.tif", build(l, image, blockCoding(c, image)).build());
                        const std::string dpx = dir.path("out.dpx");
                        const RunResult run = runProgram({"-bi", "12", tif, dpx});
                        ASSERT_EQ(run.status, 0) << run.err;
                        const Bytes got = readFile(dpx);
                        ASSERT_GE(got.size(), 8192u);
                        EXPECT_EQ(Bytes(got.begin() + 8192, got.end()),
                                  expectedImageData(image, 12));
                    }
}

// A chunk is a row of tiles: its entry line and result with the rows of that row of tiles, and a
// sub-strip line for each tile (with separate planes, each plane's tile), its number in the
// table and its entry there.
TEST(Blocks, ChunkLinesOfTiles) {
    Image image(20, 20, 3, 8, 0);
    WorkDir dir;
    const std::string tif = dir.write("in.tif", tiledTiff(image, 16, 16, true).build());
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    ASSERT_EQ(run.status, 0) << run.err;
    std::string lines = run.err.substr(scanLines(tif, true).size());
    // The offsets are the fixture's: tiles of 768 bytes after the header, in table order.
    std::string want;
    for (int row = 0; row < 2; ++row) {
        const int rows = row == 0 ? 16 : 4;
        want += "read_strip_tif" + std::to_string(row) + "  20 x " + std::to_string(rows) +
                "  from 20   -   linesPerStrip: 16   - rowsPerStrip:  16\n";
        int line = 0;
        for (int across = 0; across < 2; ++across)
            for (int plane = 0; plane < 3; ++plane) {
                const int index = plane * 4 + row * 2 + across;
                want += "  subStrip" + std::to_string(line++) +
                        "  iOffset: " + std::to_string(index) +
                        "   -  offset=" + std::to_string(8 + 256 * index) +
                        "  -  diff:  " + std::to_string(20 - 16 * row) +
                        "  - hProc:  " + std::to_string(rows) +
                        "  (for hStrip: " + std::to_string(rows) + "  of 20)\n";
            }
        want += "read_strip_tif returned:  " + std::to_string(rows) + "\n";
    }
    EXPECT_EQ(lines, want);
}

// Tile tables that do not describe the tiles, or tiles that cannot be read: read failures, with
// nothing written where the first row of tiles cannot be read.
TEST(Blocks, BrokenTileTablesAreReadFailures) {
    struct Case {
        const char* name;
        bool separate;
        void (*damage)(TiffBuilder&);
    };
    const Case cases[] = {
        {"tile width 24", false, [](TiffBuilder& b) { b.set(322, LONG, {24}); }},
        {"tile length 8", false, [](TiffBuilder& b) { b.set(323, SHORT, {8}); }},
        {"tile width 0", false, [](TiffBuilder& b) { b.set(322, LONG, {0}); }},
        {"no TileLength", false, [](TiffBuilder& b) { b.remove(323); }},
        {"no TileWidth", false, [](TiffBuilder& b) { b.remove(322); }},
        {"no TileOffsets", false, [](TiffBuilder& b) { b.remove(324); }},
        {"no TileByteCounts", false, [](TiffBuilder& b) { b.remove(325); }},
        {"TileOffsets of three tiles", false,
         [](TiffBuilder& b) {
             b.set(324, LONG, {8, 8, 8});
         }},
        {"TileByteCounts of type RATIONAL", false,
         [](TiffBuilder& b) {
             b.set(325, RATIONAL, {1, 1, 1, 1, 1, 1, 1, 1});
         }},
        {"TileOffsets beyond the file", false,
         [](TiffBuilder& b) {
             b.set(Entry{324, LONG, {Value{0x7FFFFFF0u, -1}}, 4u});
         }},
        {"the tiles of one plane", true,
         [](TiffBuilder& b) {
             b.set(324, LONG, {8, 8, 8, 8}).set(325, LONG, {4, 4, 4, 4});
         }},
        {"first tile cut short", false,
         [](TiffBuilder& b) {
             b.set(325, LONG, {100, 768, 768, 768});
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(20, 20, 3, 8, 0);
        TiffBuilder b = tiledTiff(image, 16, 16, c.separate);
        c.damage(b);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 143) << run.err;
        const std::string last = "Error reading file " + tif + "\n";
        ASSERT_GE(run.err.size(), last.size());
        EXPECT_EQ(run.err.substr(run.err.size() - last.size()), last);
        EXPECT_FALSE(exists(dir.path("out.dpx")));
    }
}

// Tiles whose tables lie under StripOffsets and StripByteCounts, as in libtiff's classic samples
// cramps-tile.tif and quad-tile.tif (built here of their geometry): read as tiles, as libtiff,
// ImageMagick, GraphicsMagick and OpenImageIO read them.
TEST(Blocks, TileTablesUnderTheStripTags) {
    struct Case {
        const char* name;
        int width, height, spp, tile;
        bool whiteIsZero;
        std::uint32_t compression;
        bool offsetsMoved, countsMoved;
    };
    const Case cases[] = {
        {"cramps-tile: WhiteIsZero in 256 x 256 tiles", 800, 607, 1, 256, true, 1, true, true},
        {"quad-tile: LZW RGB in 128 x 128 tiles", 512, 384, 3, 128, false, 5, true, true},
        {"TileOffsets with StripByteCounts", 70, 40, 3, 32, false, 5, false, true},
        {"StripOffsets with TileByteCounts", 70, 40, 1, 16, false, 1, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(c.width, c.height, c.spp, 8);
        TiffBuilder b =
            tiledTiff(image, c.tile, c.tile, false, blockCoding({"", c.compression, false}, image));
        if (c.whiteIsZero) b.set(262, SHORT, {0});
        if (c.offsetsMoved) b.retag(324, 273);
        if (c.countsMoved) b.retag(325, 279);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        Image shown = image;
        if (c.whiteIsZero)
            for (std::uint16_t& v : shown.samples) v = std::uint16_t(255 - v);
        const Bytes got = readFile(dir.path("out.dpx"));
        ASSERT_GE(got.size(), 8192u);
        EXPECT_TRUE(Bytes(got.begin() + 8192, got.end()) == expectedImageData(shown, 10));
    }
}

// A tile of the second row of tiles cut short, uncompressed or compressed, chunky or separate:
// the header and the first row of tiles stay, as for a strip.
// Small tiles, and tiles whose row is too large for the sink to hold (placed a piece at a time,
// their pieces staged beyond the picture until the row of tiles is whole).
TEST(Blocks, TileCutShortKeepsTheRowsOfTilesBefore) {
    struct Geometry {
        int width, height, tileWidth, tileLength;
    };
    for (const Geometry g : {Geometry{20, 40, 16, 32}, Geometry{1100, 300, 256, 256}})
        for (std::uint32_t compression : {1u, 5u})
            for (bool separate : {false, true}) {
                SCOPED_TRACE(testing::Message() << g.width << " wide, compression " << compression
                                                << (separate ? " separate" : " chunky"));
                Image image(g.width, g.height, 3, 8, 0);
                const Coding coding{"", compression, false};
                TiffBuilder b = tiledTiff(image, g.tileWidth, g.tileLength, separate,
                                          blockCoding(coding, image));
                // The fixture's byte counts, the first tile of the second row's (plane 0) cut.
                const int across = (g.width + g.tileWidth - 1) / g.tileWidth;
                std::vector<std::uint32_t> counts;
                for (int plane = separate ? 0 : -1; plane < (separate ? 3 : 0); ++plane)
                    for (int ty = 0; ty < 2; ++ty)
                        for (int tx = 0; tx < across; ++tx) {
                            const Bytes tile =
                                tileBytes(image, tx, ty, g.tileWidth, g.tileLength, plane);
                            counts.push_back(std::uint32_t(compression == 5 ? lzwEncode(tile).size()
                                                                            : tile.size()));
                        }
                counts[std::size_t(across)] = 4;
                b.set(325, LONG, counts);
                WorkDir dir;
                const std::string tif = dir.write("in.tif", b.build());
                const std::string dpx = dir.path("out.dpx");
                const RunResult run = runProgram({"-bi", "10", tif, dpx});
                EXPECT_EQ(run.status, 143) << run.err;
                EXPECT_NE(run.err.find("read_strip_tif returned:  -1\nError reading file " + tif),
                          std::string::npos)
                    << run.err;
                const Bytes all = expectedImageData(image, 10);
                const Bytes got = readFile(dpx);
                ASSERT_GE(got.size(), 8192u);
                EXPECT_EQ(
                    Bytes(got.begin() + 8192, got.end()),
                    Bytes(all.begin(), all.begin() + std::ptrdiff_t(g.tileLength) * g.width * 4));
            }
}

// Every orientation, chunky and separate tiles and separate planes in strips, uncompressed
// (read in bands of rows) and compressed: small tiles put together into whole rows, tiles
// whose row is too large to hold put in place a piece at a time.
TEST(Blocks, OrientationOfTiles) {
    enum Kind { ChunkyTiles, SeparateTiles, SeparateStrips, LargeTiles };
    for (const Coding& coding : {codings()[0], codings()[2]})
        for (Kind kind : {ChunkyTiles, SeparateTiles, SeparateStrips, LargeTiles})
            for (int orientation = 1; orientation <= 8; ++orientation) {
                SCOPED_TRACE(testing::Message() << coding.name << " kind " << int(kind)
                                                << " orientation " << orientation);
                const bool large = kind == LargeTiles;  // a row of tiles over 1 MiB at 10 bits
                Image image(large ? 1100 : 45, large ? 300 : 37, 3, 16,
                            kind == SeparateStrips ? 5 : 0, false);
                TiffBuilder b = kind == SeparateStrips
                                    ? planarTiff(image, blockCoding(coding, image))
                                    : tiledTiff(image, large ? 256 : 16, large ? 256 : 32,
                                                kind == SeparateTiles, blockCoding(coding, image));
                b.set(274, SHORT, {std::uint32_t(orientation)});
                WorkDir dir;
                const std::string tif = dir.write("in.tif", b.build());
                const std::string dpx = dir.path("out.dpx");
                const RunResult run = runProgram({"-bi", "10", tif, dpx});
                ASSERT_EQ(run.status, 0) << run.err;
                const Bytes got = readFile(dpx);
                const Image shown = shownImage(image, orientation);
                EXPECT_EQ(be32(got, 772), std::uint32_t(shown.width));
                EXPECT_TRUE(Bytes(got.begin() + 8192, got.end()) == expectedImageData(shown, 10));
            }
}

// Grey tiles, WhiteIsZero among them, as for strips.
TEST(Blocks, WhiteIsZeroTilesAreInverted) {
    Image image(29, 23, 1, 16, 0);
    TiffBuilder b = tiledTiff(image, 16, 16);
    b.set(262, SHORT, {0});
    WorkDir dir;
    const std::string tif = dir.write("in.tif", b.build());
    const RunResult run = runProgram({"-bi", "16", tif, dir.path("out.dpx")});
    ASSERT_EQ(run.status, 0) << run.err;
    Image inverted = image;
    for (std::uint16_t& v : inverted.samples) v = std::uint16_t(65535 - v);
    const Bytes got = readFile(dir.path("out.dpx"));
    EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), expectedImageData(inverted, 16));
}

// Through a FIFO, tiles are refused before anything is written; separate planes in strips come
// in order and go through.
TEST(Blocks, OutputThatCannotSeek) {
    if (onWindows()) GTEST_SKIP() << "no FIFOs on Windows";
#ifndef _WIN32
    for (bool tiled : {true, false}) {
        SCOPED_TRACE(tiled ? "tiles" : "separate planes in strips");
        WorkDir dir;
        Image image(29, 23, 3, 8, 5);
        const std::string tif =
            dir.write("in.tif", (tiled ? tiledTiff(image, 16, 16) : planarTiff(image)).build());
        const std::string fifo = dir.path("fifo");
        Bytes got;
        const RunResult run = runIntoFifo({"-bi", "10", tif, fifo}, fifo, got);
        if (tiled) {
            EXPECT_EQ(run.status, 43);
            EXPECT_EQ(run.err, scanLines(tif, true) +
                                   "Unable to write a tiled picture to an output that cannot "
                                   "seek: " +
                                   fifo + "\n");
            EXPECT_TRUE(got.empty());
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            ASSERT_GE(got.size(), 8192u);
            EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), expectedImageData(image, 10));
        }
    }
#endif
}

// A tiled picture and separate planes much larger than the memory the program may use, in
// tiles wide and narrow.
TEST(Blocks, LargePicturesInConstantMemory) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    struct Case {
        const char* name;
        int tileWidth, tileLength;
        bool separate;
    };
    const Case cases[] = {
        {"256 x 256 tiles", 256, 256, false},
        {"a tile across, 1024 rows long", 3008, 1024, false},
        {"separate planes in 512 x 512 tiles", 512, 512, true},
        {"separate planes in one strip each", 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(3000, 2000, 3, 16, 0);       // 36 MB
        image.samples = gradientSamples(image);  // compressed quickly
        const Coding coding = codings().back();
        WorkDir dir;
        const std::string tif =
            dir.write("in.tif", (c.tileWidth > 0 ? tiledTiff(image, c.tileWidth, c.tileLength,
                                                             c.separate, blockCoding(coding, image))
                                                 : planarTiff(image, blockCoding(coding, image)))
                                    .build());
        const RunResult run = runInLimitedMemory({"-bi", "16", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes got = readFile(dir.path("out.dpx"));
        EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), expectedImageData(image, 16));
    }
}

}  // namespace
