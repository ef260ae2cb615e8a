// What the DPX holds for the kinds of TIFF that need more than a copy of the samples: grey
// stored white-is-zero, palettes, every Orientation, checked strip tables and multi-page files.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace fixture;

namespace {

Entry shorts(std::uint16_t tag, const std::vector<std::uint16_t>& values) {
    Entry e{tag, SHORT, {}, std::nullopt};
    for (std::uint16_t v : values) e.values.push_back(Value{v, -1});
    return e;
}

// A colour map whose entries tell the three channels apart.
std::vector<std::uint16_t> colourMap() {
    std::vector<std::uint16_t> map(3 * 256);
    for (int i = 0; i < 256; ++i) {
        map[i] = std::uint16_t(i * 257);
        map[256 + i] = std::uint16_t(65535 - i * 131);
        map[512 + i] = std::uint16_t((i * 7919) & 0xFFFF);
    }
    return map;
}

TEST(Photometric, WhiteIsZeroGreyIsInverted) {
    for (int bps : {8, 16})
        for (int depth : {10, 12, 16}) {
            SCOPED_TRACE(testing::Message() << bps << " to " << depth);
            Image image(13, 11, 1, bps, 4);
            const Bytes tiff = imageTiff(image).set(262, SHORT, {0}).build();
            Image shown = image;
            for (std::uint16_t& v : shown.samples) v = std::uint16_t((bps == 8 ? 255 : 65535) - v);
            const Converted c = convert(tiff, depth);
            ASSERT_EQ(c.run.status, 0) << c.run.err;
            EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(shown, depth));
        }
}

// Photometric 0 is WhiteIsZero, not a gap that a later entry of the tag fills: the first stands,
// as in libtiff.
TEST(Photometric, FirstOfTwoEntriesStands) {
    Image image(13, 11, 1, 8, 4);
    const Bytes tiff =
        imageTiff(image).set(262, SHORT, {0}).append(Entry{262, SHORT, {Value{1, -1}}, {}}).build();
    Image shown = image;
    for (std::uint16_t& v : shown.samples) v = std::uint16_t(255 - v);
    const Converted c = convert(tiff, 10);
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(shown, 10));
}

TEST(Photometric, PaletteIndicesAreLookedUp) {
    const std::vector<std::uint16_t> map = colourMap();
    for (bool little : {true, false})
        for (int depth : {10, 12, 16}) {
            SCOPED_TRACE(testing::Message() << (little ? "II" : "MM") << " to " << depth);
            Image image(13, 11, 1, 8, 5, little);
            TiffBuilder b = imageTiff(image).set(262, SHORT, {3});
            b.set(shorts(320, map));
            Image shown(13, 11, 3, 16);
            for (std::uint16_t index : image.samples)
                for (int channel = 0; channel < 3; ++channel)
                    shown.samples.push_back(map[std::size_t(channel * 256 + index)]);
            const Converted c = convert(b.build(), depth);
            ASSERT_EQ(c.run.status, 0) << c.run.err;
            EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(shown, depth));
        }
}

// A ColorMap whose values are all 255 or less holds 8-bit levels (libtiff's RGBA reading,
// ImageMagick and GraphicsMagick read it so): the picture is that of the same colours stored
// as 8-bit RGB. One value of 256 makes it a 16-bit map again, its values taken as they are.
TEST(Photometric, ColourMapOfEightBitValuesIsReadAsEightBit) {
    for (const std::uint16_t top : {255, 256})
        for (int depth : {10, 16}) {
            SCOPED_TRACE(testing::Message() << "largest value " << top << ", to " << depth);
            std::vector<std::uint16_t> map(3 * 256);
            for (int i = 0; i < 256; ++i) {
                map[i] = std::uint16_t(i);
                map[256 + i] = std::uint16_t(255 - i);
                map[512 + i] = std::uint16_t((i * 37) & 0xFF);
            }
            map[512 + 200] = top;
            Image image(16, 16, 1, 8, 7);
            for (int i = 0; i < 256; ++i) image.samples.push_back(std::uint16_t((i * 11) & 0xFF));
            TiffBuilder b = imageTiff(image).set(262, SHORT, {3});
            b.set(shorts(320, map));
            Image shown(16, 16, 3, top == 255 ? 8 : 16);
            for (std::uint16_t index : image.samples)
                for (int channel = 0; channel < 3; ++channel)
                    shown.samples.push_back(map[std::size_t(channel * 256 + index)]);
            const Converted c = convert(b.build(), depth);
            ASSERT_EQ(c.run.status, 0) << c.run.err;
            EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(shown, depth));
        }
}

TEST(Photometric, PaletteWithoutAUsableColourMapCannotBeRead) {
    const std::vector<std::uint16_t> map = colourMap();
    struct Case {
        const char* name;
        std::optional<Entry> colourMap;
    };
    Entry asLong = shorts(320, map);
    asLong.type = LONG;
    std::vector<std::uint16_t> longer = map;
    longer.insert(longer.end(), 3, 0);
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"short", shorts(320, std::vector<std::uint16_t>(map.begin(), map.end() - 1))},
        {"long", shorts(320, longer)},
        {"not SHORT", asLong},
        {"past the end of the file", Entry{320, SHORT, {Value{0x7FFFFFF0u, -1}}, 768u}},
    };
    for (const Case& c : cases) {
        Image image(12, 10, 1, 8);
        TiffBuilder b = imageTiff(image).set(262, SHORT, {3});
        if (c.colourMap) b.set(*c.colourMap);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 143) << c.name;
        EXPECT_EQ(run.err, scanLines(tif, true) + "Error reading file " + tif + "\n") << c.name;
        EXPECT_FALSE(exists(dir.path("out.dpx"))) << c.name;
    }
}

TEST(Orientation, EveryValueIsWrittenAsShown) {
    for (int orientation = 0; orientation <= 9; ++orientation)  // 0 and 9 read as 1
        for (int rowsPerStrip : {3, 0}) {
            SCOPED_TRACE(testing::Message()
                         << "orientation " << orientation << ", strips of " << rowsPerStrip);
            Image image(13, 11, 3, 16, rowsPerStrip, false);
            const Bytes tiff =
                imageTiff(image).set(274, SHORT, {std::uint32_t(orientation)}).build();
            const Image shown = shownImage(image, orientation);
            const Converted c = convert(tiff, 10);
            ASSERT_EQ(c.run.status, 0) << c.run.err;
            EXPECT_EQ(be16(c.dpx, 768), 0);  // the field stays "left to right, top to bottom"
            EXPECT_EQ(be32(c.dpx, 772), std::uint32_t(shown.width));
            EXPECT_EQ(be32(c.dpx, 776), std::uint32_t(shown.height));
            EXPECT_EQ(beFloat(c.dpx, 1416), float(shown.width) / 2);
            EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(shown, 10));
        }
}

// Orientation has one value; an entry of two is ignored, as libtiff ignores it.
TEST(Orientation, ListOfValuesIsIgnored) {
    Image image(13, 11, 3, 8, 3);
    const Converted c = convert(imageTiff(image).set(274, SHORT, {6, 6}).build(), 10);
    ASSERT_EQ(c.run.status, 0) << c.run.err;
    EXPECT_EQ(be32(c.dpx, 772), 13u);
    EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(image, 10));
}

// Enough rows that flipped rows go out in several blocks and turned ones in several bands.
TEST(Orientation, TallImageAcrossBlocksAndBands) {
    Image image(10, 100000, 1, 8, 0);
    for (int orientation : {3, 6, 8}) {
        SCOPED_TRACE(orientation);
        const Bytes tiff = imageTiff(image).set(274, SHORT, {std::uint32_t(orientation)}).build();
        const Converted c = convert(tiff, 16);
        ASSERT_EQ(c.run.status, 0) << c.run.err;
        EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(shownImage(image, orientation), 16));
    }
}

// Through a FIFO the whole file arrives, header first; a picture that needs seeking is refused
// before anything is written.
TEST(Orientation, OutputThatCannotSeekTakesOnlyRowsInOrder) {
    if (onWindows()) GTEST_SKIP() << "no FIFOs on Windows";
#ifndef _WIN32
    for (int orientation : {1, 2, 3, 6}) {
        SCOPED_TRACE(orientation);
        WorkDir dir;
        Image image(12, 10);
        const std::string tif = dir.write(
            "in.tif", imageTiff(image).set(274, SHORT, {std::uint32_t(orientation)}).build());
        const std::string fifo = dir.path("fifo");
        Bytes got;
        const RunResult run = runIntoFifo({"-bi", "10", tif, fifo}, fifo, got);
        EXPECT_EQ(run.out, "File name: " + tif + "endianOrder: 2\nFile dim: 12x10 spp 3 bps 8\n");
        if (orientation <= 2) {
            EXPECT_EQ(run.status, 0) << run.err;
            const Bytes data = expectedImageData(shownImage(image, orientation), 10);
            ASSERT_EQ(got.size(), 8192 + data.size());
            EXPECT_EQ(std::string(got.begin(), got.begin() + 4), "SDPX");
            EXPECT_EQ(imageDataOf(got), data);
        } else {
            EXPECT_EQ(run.status, 43);
            EXPECT_EQ(run.err, scanLines(tif, true) +
                                   "Unable to write a turned or flipped picture to an output "
                                   "that cannot seek: " +
                                   fifo + "\n");
            EXPECT_TRUE(got.empty());
        }
    }
#endif
}

// A strip that cannot be read, after two that could: the header and the picture of the rows
// read so far stay, as each way of abandoning the chunk leaves them. In order (1, 2) the file
// ends after the earlier rows; flipped (3, 4) and turned (5 to 8) it has the whole size, the
// rows never read zero.
TEST(Orientation, ReadFailureKeepsTheRowsReadSoFar) {
    Image image(13, 11, 3, 8, 4);  // strips of rows 0-3, 4-7 and 8-10
    const Bytes whole = imageTiff(image).build();
    Image readSoFar = image;
    std::fill(readSoFar.samples.begin() + 8 * 13 * 3, readSoFar.samples.end(), 0);
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        TiffBuilder b = imageTiff(image).set(274, SHORT, {std::uint32_t(orientation)});
        b.set(Entry{273,
                    LONG,
                    {blockOffset(0), blockOffset(1), Value{std::uint32_t(whole.size() + 4096), -1}},
                    std::nullopt});
        const Converted c = convert(b.build(), 10);
        EXPECT_EQ(c.run.status, 143) << c.run.err;
        const Bytes all = expectedImageData(shownImage(readSoFar, orientation), 10);
        const std::size_t kept = orientation <= 2 ? 8 * 13 * 4 : all.size();
        ASSERT_EQ(c.dpx.size(), 8192 + kept);
        EXPECT_EQ(be32(c.dpx, 0), 0x53445058u);  // "SDPX"
        EXPECT_EQ(imageDataOf(c.dpx), Bytes(all.begin(), all.begin() + kept));
    }
}

// StripOffsets and StripByteCounts are SHORT or LONG; any other type cannot be read.
TEST(StripTables, OtherTypesCannotBeRead) {
    for (std::uint16_t tag : {273, 279})
        for (std::uint16_t type : {std::uint16_t(16), std::uint16_t(12), std::uint16_t(RATIONAL)}) {
            SCOPED_TRACE(testing::Message() << "tag " << tag << " type " << type);
            Image image(10, 12, 3, 8, 3);
            Entry e{tag, type, {}, 4u};
            const std::vector<Value> offsets = {blockOffset(0), blockOffset(1), blockOffset(2),
                                                blockOffset(3)};
            e.values = tag == 273 ? offsets : std::vector<Value>(4, Value{90, -1});
            const Converted c = convert(imageTiff(image).set(e).build(), 10);
            EXPECT_EQ(c.run.status, 143) << c.run.err;
            EXPECT_FALSE(c.written);  // no row was read: nothing was created
        }
}

// A strip's byte count must hold its rows; more is padding.
TEST(StripTables, ByteCountsMustCoverTheRows) {
    Image image(10, 12, 3, 8, 5);  // strips of 5, 5 and 2 rows
    const Bytes counts[] = {{150, 150, 59}, {150, 160, 60}};
    for (int padded = 0; padded < 2; ++padded) {
        const Bytes& n = counts[padded];
        const Bytes tiff =
            imageTiff(image).set(279, LONG, {n[0], n[1], n[2]}).build();  // directory last
        const Converted c = convert(tiff, 10);
        if (padded) {
            ASSERT_EQ(c.run.status, 0) << c.run.err;
            EXPECT_EQ(imageDataOf(c.dpx), expectedImageData(image, 10));
        } else {
            EXPECT_EQ(c.run.status, 143);
            EXPECT_NE(c.run.err.find("read_strip_tif returned:  -1\nError reading file "),
                      std::string::npos)
                << c.run.err;
            const Bytes all = expectedImageData(image, 10);
            EXPECT_EQ(imageDataOf(c.dpx), Bytes(all.begin(), all.begin() + 10 * 40));
        }
    }
}

// Later pages (GIMP's layers, thumbnails) have tags of their own that never describe the first.
TEST(FirstDirectory, LaterPagesDoNotDescribeTheImage) {
    struct Case {
        const char* name;
        Image image;
        std::vector<std::uint16_t> removed;  // from directory 0
        std::vector<Entry> laterPage;
        int status;
        std::string shownSpp, shownBps;
    };
    const auto num = [](std::uint16_t tag, std::uint32_t v) {
        return Entry{tag, SHORT, {Value{v, -1}}, std::nullopt};
    };
    const std::vector<Case> cases = {
        {"grey without SamplesPerPixel, then RGB",
         Image(12, 10, 1, 8),
         {277},
         {num(277, 3), num(262, 2), shorts(258, {8, 8, 8})},
         0,
         "1",
         "8"},
        // TIFF 6.0's default of 1 bit: the 8-bit samples are read as bits.
        {"no BitsPerSample, then 8 bits", Image(12, 10, 1, 8), {258}, {num(258, 8)}, 0, "1", "1"},
        {"one strip, then RowsPerStrip 1", Image(12, 10), {278}, {num(278, 1)}, 0, "3", "8"},
        {"no Compression, then a JPEG thumbnail", Image(12, 10), {259}, {num(259, 7)}, 0, "3", "8"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b = imageTiff(c.image);
        for (std::uint16_t tag : c.removed) b.remove(tag);
        b.nextDirectory().set(256, LONG, {40}).set(257, LONG, {30});
        for (const Entry& e : c.laterPage) b.set(e);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "File name: " + tif + "endianOrder: 2\nFile dim: 12x10 spp " +
                               c.shownSpp + " bps " + c.shownBps + "\n");
        if (c.status == 0 && c.shownBps == "8") {
            EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), expectedImageData(c.image, 10));
        }
    }
}

}  // namespace
