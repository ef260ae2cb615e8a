// JPEG streams end to end, built here by libjpeg's compressor: progressive ones decoded within
// the bound on their coefficients, and the streams that cannot be decoded refused by name (before
// the output is opened where the first strip or tile shows it); too many scans end as damage.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jpeg_encoder.h"
#include "tag_reader.h"
#include "test_support.h"

using namespace fixture;

namespace {

#ifdef TIFF2DPX_HAVE_JPEG

// Something like a photograph: gradients with a little noise.
Bytes photo(int width, int height, int components) {
    Bytes out;
    std::uint32_t seed = 7;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < components; ++c) {
                seed = seed * 1103515245u + 12345u;
                const int v = (c == 0   ? x * 255 / width
                               : c == 1 ? y * 255 / height
                                        : (x + y) / 4) +
                              int(seed >> 27) - 16;
                out.push_back(std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v));
            }
    return out;
}

// The rectangle of a picture at (x, y), padded by repeating its last column and row.
Bytes rectangle(const Bytes& pixels, int width, int height, int components, int x0, int y0, int w,
                int h) {
    Bytes out;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int c = 0; c < components; ++c)
                out.push_back(pixels[(std::size_t(std::min(y, height - 1)) * std::size_t(width) +
                                      std::size_t(std::min(x, width - 1))) *
                                         std::size_t(components) +
                                     std::size_t(c)]);
    return out;
}

// A JPEG TIFF of a picture in strips of `rowsPerStrip` rows (tile 0) or in tiles of `tile`
// square, each block one whole stream, coded by `coding(block)`; `change` may alter each stream.
struct JpegPicture {
    int width = 64, height = 48, components = 3;
    int rowsPerStrip = 0;  // 0: one strip
    int tile = 0;
    std::function<JpegCoding(int block)> coding = [](int) { return JpegCoding{}; };
    std::function<void(int block, Bytes& stream)> change = [](int, Bytes&) {};
};

Bytes jpegTiff(const JpegPicture& p) {
    const Bytes pixels = photo(p.width, p.height, p.components);
    TiffBuilder b;
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    auto add = [&](int block, int x, int y, int w, int h) {
        JpegCoding coding = p.coding(block);
        coding.components = p.components;
        Bytes stream = jpegEncode(rectangle(pixels, p.width, p.height, p.components, x, y, w, h), w,
                                  h, coding);
        p.change(block, stream);
        counts.push_back(std::uint32_t(stream.size()));
        offsets.push_back(blockOffset(b.addBlock(std::move(stream))));
    };
    const int rps = p.rowsPerStrip > 0 ? p.rowsPerStrip : p.height;
    int block = 0;
    if (p.tile > 0) {
        for (int y = 0; y < p.height; y += p.tile)
            for (int x = 0; x < p.width; x += p.tile) add(block++, x, y, p.tile, p.tile);
    } else {
        for (int y = 0; y < p.height; y += rps)
            add(block++, 0, y, p.width, std::min(rps, p.height - y));
    }
    b.set(256, LONG, {std::uint32_t(p.width)});
    b.set(257, LONG, {std::uint32_t(p.height)});
    b.set(258, SHORT, std::vector<std::uint32_t>(std::size_t(p.components), 8));
    b.set(259, SHORT, {7});
    b.set(262, SHORT, {p.components == 1 ? 1u : 6u});
    if (p.tile == 0) b.set(Entry{273, LONG, offsets, std::nullopt});
    b.set(277, SHORT, {std::uint32_t(p.components)});
    if (p.tile == 0) {
        b.set(278, LONG, {std::uint32_t(rps)});
        b.set(279, LONG, counts);
    } else {
        b.set(322, LONG, {std::uint32_t(p.tile)});
        b.set(323, LONG, {std::uint32_t(p.tile)});
        b.set(Entry{324, LONG, offsets, std::nullopt});
        b.set(325, LONG, counts);
    }
    if (p.components == 3) b.set(530, SHORT, {2, 2});
    return b.build();
}

struct Converted {
    RunResult run;
    Bytes dpx;
    bool written;
};

// Converts at 10 bits over an existing file, which a refusal leaves as it was.
Converted convert(const Bytes& tiff) {
    WorkDir dir;
    const std::string tif = dir.write("in.tif", tiff);
    const std::string out = dir.write("out.dpx", Bytes{'o', 'l', 'd'});
    Converted r{runProgram({"-bi", "10", tif, out}), readFile(out), false};
    r.written = r.dpx != Bytes{'o', 'l', 'd'};
    // The input's path in the messages, as any other run has it.
    const std::string path = tif;
    for (std::string* text : {&r.run.err, &r.run.out})
        for (std::size_t at; (at = text->find(path)) != std::string::npos;)
            text->replace(at, path.size(), "IN");
    return r;
}

JpegCoding progressive() {
    JpegCoding c;
    c.progressive = true;
    return c;
}

// Grey `width` x `height` in one strip whose stream is a small progressive one, its frame header
// saying it is of that size: what the header declares its coefficients need, nothing decoded.
Bytes declaredProgressiveTiff(int width, int height) {
    JpegCoding coding = progressive();
    coding.components = 1;
    Bytes stream = jpegEncode(photo(16, 16, 1), 16, 16, coding);
    const std::size_t sof = frameHeaderAt(stream);
    stream[sof + 5] = std::uint8_t(height >> 8);
    stream[sof + 6] = std::uint8_t(height);
    stream[sof + 7] = std::uint8_t(width >> 8);
    stream[sof + 8] = std::uint8_t(width);
    TiffBuilder b;
    const int strip = b.addBlock(stream);
    b.set(256, LONG, {std::uint32_t(width)});
    b.set(257, LONG, {std::uint32_t(height)});
    b.set(258, SHORT, {8});
    b.set(259, SHORT, {7});
    b.set(262, SHORT, {1});
    b.set(Entry{273, LONG, {blockOffset(strip)}, std::nullopt});
    b.set(277, SHORT, {1});
    b.set(278, LONG, {std::uint32_t(height)});
    b.set(279, LONG, {std::uint32_t(stream.size())});
    return b.build();
}

// Progressive strips and tiles are decoded, their coefficients held as their streams declare
// them: the picture libtiff reads from the same file (through the same libjpeg). A grey 1024 x
// 1024 stream needs 2 MiB, a tile of 1024 x 1024 YCbCr 3 MiB. Progressive tiles after a baseline
// first one are met by the decode workers, which hold no coefficients, and decoded here instead.
TEST(JpegStreams, ProgressiveWithinTheBoundIsDecoded) {
    struct Case {
        const char* name;
        JpegPicture picture;
        std::function<JpegCoding(int block)> coding = [](int) { return progressive(); };
    };
    std::vector<Case> cases(8);
    cases[0] = {"YCbCr, one strip", {}};
    cases[0].picture.width = 300;
    cases[0].picture.height = 200;
    cases[1] = {"YCbCr, strips of 16", {}};
    cases[1].picture.rowsPerStrip = 16;
    cases[2] = {"YCbCr, 32 x 32 tiles", {}};
    cases[2].picture.width = 100;
    cases[2].picture.tile = 32;
    cases[3] = {"grey 1024 x 1024", {}};
    cases[3].picture.width = cases[3].picture.height = 1024;
    cases[3].picture.components = 1;
    cases[4] = {"YCbCr 64 x 64 tiles, progressive after the first", {}};
    cases[4].picture.width = cases[4].picture.height = 512;
    cases[4].picture.tile = 64;
    cases[4].coding = [](int block) { return block < 1 ? JpegCoding{} : progressive(); };
    cases[5] = {"grey 1024 x 1032", {}};
    cases[5].picture.width = 1024;
    cases[5].picture.height = 1032;
    cases[5].picture.components = 1;
    cases[6] = {"YCbCr 1024 x 1024 tile", {}};
    cases[6].picture.width = cases[6].picture.height = cases[6].picture.tile = 1024;
    cases[7] = {"the second of two 1200 x 1000 strips", {}};
    cases[7].picture.width = 1200;
    cases[7].picture.height = 2000;
    cases[7].picture.rowsPerStrip = 1000;
    cases[7].coding = [](int block) { return block == 1 ? progressive() : JpegCoding{}; };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.picture.coding = c.coding;
        const Bytes tiff = jpegTiff(c.picture);
        // libtiff's reading of the same file, through the same libjpeg: the same samples.
        WorkDir dir;
        std::string whyNot;
        const Bytes rgb = libtiffRgb(dir.write("in.tif", tiff), whyNot);
        if (rgb.empty()) GTEST_SKIP() << whyNot;
        const Converted got = convert(tiff);
        ASSERT_EQ(got.run.status, 0) << got.run.err;
        EXPECT_EQ(imageDataOf(got.dpx),
                  expectedImageData(rgbImage(c.picture.width, c.picture.height, rgb), 10));
    }
}

// Streams that cannot be decoded: each refused by its name with 45, the output left as it was.
// The first strip or tile shows it before the output is opened (no chunk is read); a later
// one where it is read.
TEST(JpegStreams, UndecodableStreamsAreRefusedByName) {
    const std::string large = "Unsupported TIFF: progressive JPEG coefficients larger than 1 GiB";
    const std::string mismatch =
        "Unsupported TIFF: JPEG stream of another size or components than its strip or tile";
    auto precision = [](int bits) {
        return [bits](int, Bytes& s) { s[frameHeaderAt(s) + 4] = std::uint8_t(bits); };
    };
    auto lossless = [](int block) {
        return [block](int b, Bytes& s) {
            if (b == block) s[frameHeaderAt(s) + 1] = 0xC3;
        };
    };
    struct Case {
        const char* name;
        JpegPicture picture;
        std::string message;
        bool firstBlock;
    };
    std::vector<Case> cases(9);
    // A progressive stream past the bound is the one case below that reads no picture of its
    // own: its tags and header only.
    cases[0] = {"grey 40000 x 14000 progressive: 1.12 GB of coefficients", {}, large, true};
    cases[1] = {"12-bit samples", {}, "Unsupported TIFF: 12-bit JPEG", true};
    cases[1].picture.change = precision(12);
    cases[2] = {"16-bit samples", {}, "Unsupported TIFF: JPEG samples of other than 8 bits", true};
    cases[2].picture.change = precision(16);
    cases[3] = {
        "lossless", {}, "Unsupported TIFF: lossless, hierarchical or arithmetic JPEG", true};
    cases[3].picture.change = lossless(0);
    cases[4] = {"the third strip lossless",
                {},
                "Unsupported TIFF: lossless, hierarchical or arithmetic JPEG",
                false};
    cases[4].picture.rowsPerStrip = 16;
    cases[4].picture.change = lossless(2);
    cases[5] = {"a stream of another width", {}, mismatch, true};
    cases[5].picture.change = [](int, Bytes& s) { ++s[frameHeaderAt(s) + 8]; };
    cases[6] = {"a stream of fewer rows than its strip", {}, mismatch, true};
    cases[6].picture.change = [](int, Bytes& s) { --s[frameHeaderAt(s) + 6]; };
    cases[7] = {"a grey stream in a YCbCr tile", {}, mismatch, true};
    cases[7].picture.tile = 32;
    cases[7].picture.change = [](int, Bytes& s) {
        const Bytes grey = jpegEncode(photo(32, 32, 1), 32, 32, JpegCoding{1});
        s = grey;
    };
    cases[8] = {"the last tile lossless",
                {},
                "Unsupported TIFF: lossless, hierarchical or arithmetic JPEG",
                false};
    cases[8].picture.tile = 32;
    cases[8].picture.change = lossless(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Converted r =
            convert(&c == &cases[0] ? declaredProgressiveTiff(40000, 14000) : jpegTiff(c.picture));
        EXPECT_EQ(r.run.status, 45) << r.run.err;
        const std::string last = "\n" + c.message + "\n";
        ASSERT_GE(r.run.err.size(), last.size());
        EXPECT_EQ(r.run.err.substr(r.run.err.size() - last.size()), last) << r.run.err;
        EXPECT_EQ(r.run.err.find("read_strip_tif") == std::string::npos, c.firstBlock) << r.run.err;
        EXPECT_FALSE(r.written);
    }
}

// A stream of more than 500 scans ends as damage, with a line that says why: the chunks before
// it stay, as after any read failure. One of 500 is decoded.
TEST(JpegStreams, MoreThan500ScansAreAReadFailure) {
    JpegPicture p;
    p.components = 1;
    p.rowsPerStrip = 16;
    p.coding = [](int block) {
        JpegCoding coding;
        if (block == 1) coding.scans = 500;
        return coding;
    };
    const Converted fine = convert(jpegTiff(p));
    EXPECT_EQ(fine.run.status, 0) << fine.run.err;
    for (int strip : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "strip " << strip);
        p.coding = [strip](int block) {
            JpegCoding coding;
            if (block == strip) coding.scans = 501;
            return coding;
        };
        const Converted r = convert(jpegTiff(p));
        EXPECT_EQ(r.run.status, 143) << r.run.err;
        const std::string last =
            "JPEG stream of more than 500 scans\ndecoding failed for row: 0\n"
            "read_strip_tif returned:  -1\nError reading file IN\n";
        ASSERT_GE(r.run.err.size(), last.size());
        EXPECT_EQ(r.run.err.substr(r.run.err.size() - last.size()), last) << r.run.err;
        EXPECT_EQ(r.written, strip > 0);
        if (strip > 0) {
            EXPECT_EQ(r.dpx.size(), 8192u + 16 * 64 * 4);
        }
    }
}

#else

TEST(JpegStreams, NeedLibjpeg) {
    GTEST_SKIP() << "built without libjpeg";
}

#endif

}  // namespace
