// What the program converts although libtiff refuses it, or reads it otherwise: each leniency
// the program means to have, end to end. The differential fuzz target counts such files and
// does not compare them, so that these cases stand for them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "test_support.h"

using namespace fixture;

namespace {

// The position of directory 0's entry for `tag` in a built file (little-endian).
std::size_t entryAt(const Bytes& f, std::uint16_t tag) {
    const std::size_t ifd = f[4] | f[5] << 8 | f[6] << 16 | std::size_t(f[7]) << 24;
    const std::size_t n = f[ifd] | f[ifd + 1] << 8;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if ((f[e] | f[e + 1] << 8) == tag) return e;
    }
    throw std::runtime_error("no such entry");
}

void putLe(Bytes& f, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) f[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

struct Leniency {
    const char* name;
    // Changes the baseline TIFF of the image (4 rows a strip, so several strips) ...
    std::function<void(TiffBuilder&, const Image&)> tags;
    // ... and then its bytes, where the builder cannot say it.
    std::function<void(Bytes&)> bytes;
};

const Leniency kLeniencies[] = {
    {"an unknown tag of count 0",
     [](TiffBuilder& b, const Image&) {
         b.set(Entry{50001, SHORT, {}, 0u});
     },
     nullptr},
    {"MinSampleValue of type ASCII",
     [](TiffBuilder& b, const Image&) { b.set(280, ASCII, {0x41}); }, nullptr},
    {"uncompressed strips without StripByteCounts",
     [](TiffBuilder& b, const Image&) { b.remove(279); }, nullptr},
    {"StripByteCounts beyond what the rows need, the last past the end of the file",
     [](TiffBuilder& b, const Image& im) {
         const std::uint32_t strip = std::uint32_t(im.width * im.spp * 4);
         b.set(279, LONG, {strip + 100, strip + 1, strip, 1u << 30});
     },
     nullptr},
    {"StripOffsets and StripByteCounts with more values than strips, past the end of the file",
     nullptr,
     [](Bytes& f) {
         // Both tables say 6 values; the two extra ones lie past the end of the file, as the
         // fields' offsets are left where they were.
         putLe(f, entryAt(f, 273) + 4, 6, 4);
         putLe(f, entryAt(f, 279) + 4, 6, 4);
         const std::size_t offsets = f[entryAt(f, 273) + 8] | f[entryAt(f, 273) + 9] << 8;
         const std::size_t counts = f[entryAt(f, 279) + 8] | f[entryAt(f, 279) + 9] << 8;
         const std::size_t end = std::max(offsets, counts) + 16;
         if (f.size() > end) f.resize(end);
     }},
    {"ImageWidth as SHORT of count 2",
     [](TiffBuilder& b, const Image& im) {
         b.set(256, SHORT, {std::uint32_t(im.width), 7});
     },
     nullptr},
    {"PlanarConfiguration 3, read as 1",
     [](TiffBuilder& b, const Image&) { b.set(284, SHORT, {3}); }, nullptr},
    {"Compression as a list of three, the first 1",
     [](TiffBuilder& b, const Image&) {
         b.set(259, SHORT, {1, 5, 5});
     },
     nullptr},
    {"ImageWidth twice, the first 0",
     [](TiffBuilder& b, const Image& im) {
         b.set(256, LONG, {0}).append(Entry{256, LONG, {Value{std::uint32_t(im.width), -1}}, {}});
     },
     nullptr},
    {"BitsPerSample as LONG",
     [](TiffBuilder& b, const Image& im) {
         b.set(258, LONG, std::vector<std::uint32_t>(3, std::uint32_t(im.bps)));
     },
     nullptr},
    {"BitsPerSample of which only the first value lies in the file", nullptr,
     [](Bytes& f) {
         const std::size_t at = f.size();
         f.push_back(8);  // the first of three SHORT values, the rest cut off
         f.push_back(0);
         putLe(f, entryAt(f, 258) + 8, std::uint32_t(at), 4);
     }},
    {"a first directory cut short in an entry the picture does not need", nullptr,
     [](Bytes& f) {
         // A copy of directory 0 at the end of the file, with one more entry that the end of
         // the file cuts in half; the values of the others stay where they were.
         const std::size_t ifd = f[4] | f[5] << 8 | f[6] << 16 | std::size_t(f[7]) << 24;
         const std::size_t n = f[ifd] | f[ifd + 1] << 8;
         const Bytes entries(f.begin() + long(ifd + 2), f.begin() + long(ifd + 2 + 12 * n));
         const std::size_t at = f.size();
         f.push_back(std::uint8_t(n + 1));
         f.push_back(0);
         f.insert(f.end(), entries.begin(), entries.end());
         for (std::uint8_t b : {0xE8, 0xFD, 3, 0, 1, 0}) f.push_back(b);  // tag 65000, SHORT, 1...
         putLe(f, 4, std::uint32_t(at), 4);
     }},
    {"TileLength without TileWidth and TileOffsets",
     [](TiffBuilder& b, const Image&) { b.set(323, SHORT, {16}); }, nullptr},
};

TEST(Leniency, EachConvertsToThePictureItDescribes) {
    for (const Leniency& l : kLeniencies) {
        SCOPED_TRACE(l.name);
        WorkDir dir;
        Image image(20, 16, 3, 8, 4);
        TiffBuilder b = imageTiff(image);
        if (l.tags) l.tags(b, image);
        Bytes file = b.build();
        if (l.bytes) l.bytes(file);
        const std::string tif = dir.write("in.tif", file);
        for (int depth : {10, 16}) {
            const std::string dpx = dir.path("out.dpx");
            const RunResult run = runProgram({"-bi", std::to_string(depth), tif, dpx});
            ASSERT_EQ(run.status, 0) << run.err;
            const Bytes out = readFile(dpx);
            const Bytes expected = expectedImageData(image, depth);
            ASSERT_EQ(out.size(), 8192 + expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 8192))
                << "image data differs at -bi " << depth;
        }
    }
}

}  // namespace
