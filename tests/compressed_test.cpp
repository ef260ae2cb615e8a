// Compressed strips end to end: LZW, Deflate, PackBits, ZSTD and LZMA, with and without the
// horizontal predictor, as photo applications write them; and what damaged compressed data give.
#include <gtest/gtest.h>

#include <algorithm>

#include "tag_reader.h"
#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

enum Codec {
    Lzw = 5,
    Deflate = 8,
    AdobeDeflate = 32946,
    PackBits = 32773,
    Zstd = 50000,
    Lzma = 34925
};

TiffBuilder compressedTiff(Image& image, Codec codec, bool predictor,
                           std::vector<Bytes>* strips = nullptr) {
    return fixture::compressedTiff(image, int(codec), predictor, strips);
}

std::vector<Codec> codecs() {
    std::vector<Codec> all = {Lzw, PackBits};
#ifdef TIFF2DPX_HAVE_ZLIB
    all.insert(all.end(), {Deflate, AdobeDeflate});
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
    all.push_back(Zstd);
#endif
#ifdef TIFF2DPX_HAVE_LZMA
    all.push_back(Lzma);
#endif
    return all;
}

TEST(Compressed, EveryCodecPredictorDepthAndByteOrder) {
    for (Codec codec : codecs())
        for (bool predictor : {false, true}) {
            if (codec == PackBits && predictor) continue;  // not a PackBits pairing
            for (int bps : {8, 16})
                for (int spp : {1, 3})
                    for (bool little : {true, false})
                        for (int rps : {7, 0}) {
                            SCOPED_TRACE(testing::Message()
                                         << "codec " << codec << (predictor ? " predictor" : "")
                                         << " " << bps << "-bit spp " << spp
                                         << (little ? " II" : " MM") << " strips of " << rps);
                            Image image(29, 23, spp, bps, rps, little);
                            WorkDir dir;
                            const std::string tif = dir.write(
                                "in.tif", compressedTiff(image, codec, predictor).build());
                            const std::string dpx = dir.path("out.dpx");
                            const RunResult run = runProgram({"-bi", "12", tif, dpx});
                            ASSERT_EQ(run.status, 0) << run.err;
                            const Bytes got = readFile(dpx);
                            EXPECT_EQ(Bytes(got.begin() + 8192, got.end()),
                                      expectedImageData(image, 12));
                        }
        }
}

// The lines of a run are those of an uncompressed file of the same geometry, with the
// compressed strips' offsets; the picture is the samples' own.
TEST(Compressed, DiagnosticLinesAreThoseOfTheUncompressedFile) {
    Image image(30, 40, 3, 16, 16);
    WorkDir dir;
    const std::string lzw = dir.write("lzw.tif", compressedTiff(image, Lzw, true).build());
    const RunResult run = runProgram({"-bi", "10", lzw, dir.path("out.dpx")});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<double> offsets = TagReader(lzw).numbers(273);
    ASSERT_EQ(offsets.size(), 3u);
    std::string want = scanLines(lzw, true);
    for (int strip = 0; strip < 3; ++strip)
        want += stripLines(30, 40, 16, strip, std::int64_t(offsets[std::size_t(strip)])) +
                "read_strip_tif returned:  " + std::to_string(strip < 2 ? 16 : 8) + "\n";
    EXPECT_EQ(run.err, want);
    EXPECT_EQ(run.out, "File name: " + lzw + "endianOrder: 2\nFile dim: 30x40 spp 3 bps 16\n");
    EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), expectedImageData(image, 10));
}

// Damaged, cut or unplaceable compressed strips are read failures; the strips before stay.
TEST(Compressed, DamagedStripsAreReadFailures) {
    // The second strip's byte count cut to what `keep` leaves of it; none without one.
    struct Case {
        std::string name;
        Codec codec;
        std::size_t (*keep)(std::size_t);
    };
    std::vector<Case> cases = {
        {"LZW strip cut short", Lzw, [](std::size_t n) { return n / 2; }},
        {"PackBits strip cut short", PackBits, [](std::size_t n) { return n - 5; }},
        {"no StripByteCounts", Lzw, nullptr},
    };
    for (Codec codec : codecs())
        if (codec == Deflate || codec == Zstd || codec == Lzma)
            cases.push_back({"codec " + std::to_string(codec) + " strip cut short", codec,
                             [](std::size_t n) { return n / 3; }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(20, 30, 3, 8, 10);
        std::vector<Bytes> strips;
        TiffBuilder b = compressedTiff(image, c.codec, false, &strips);
        if (c.keep)
            b.set(279, LONG,
                  {std::uint32_t(strips[0].size()), std::uint32_t(c.keep(strips[1].size())),
                   std::uint32_t(strips[2].size())});
        else
            b.remove(279);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const std::string dpx = dir.path("out.dpx");
        const RunResult run = runProgram({"-bi", "10", tif, dpx});
        EXPECT_EQ(run.status, 143) << run.err;
        const std::string last = "Error reading file " + tif + "\n";
        ASSERT_GE(run.err.size(), last.size());
        EXPECT_EQ(run.err.substr(run.err.size() - last.size()), last);
        const Bytes got = readFile(dpx);
        if (!c.keep) {
            EXPECT_FALSE(exists(dpx));
        } else {
            const Bytes all = expectedImageData(image, 10);
            EXPECT_EQ(Bytes(got.begin() + 8192, got.end()),
                      Bytes(all.begin(), all.begin() + 10 * 20 * 4));  // strip 0 only
        }
    }
}

// Bytes that are not a stream of codes: a corrupt strip fails, it is never taken for pixels.
TEST(Compressed, CorruptDataAreReadFailures) {
    for (Codec codec : codecs()) {
        if (codec == PackBits) continue;  // every byte string is PackBits data
        SCOPED_TRACE(codec);
        Image image(20, 30, 3, 8, 0);
        TiffBuilder b = compressedTiff(image, codec, false);
        WorkDir dir;
        Bytes file = b.build();
        // The strip is the first block, right after the header: damage its start.
        for (int i = 8; i < 20; ++i) file[std::size_t(i)] = 0xFF;
        const std::string tif = dir.write("in.tif", file);
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 143) << run.err;
        EXPECT_FALSE(exists(dir.path("out.dpx")));
    }
}

// Old-style LZW (the bit order before TIFF 6.0) is refused before anything is read.
TEST(Compressed, OldStyleLzwIsRefused) {
    Image image(20, 12, 3, 8, 0);
    TiffBuilder b = compressedTiff(image, Lzw, false);
    Bytes file = b.build();
    file[8] = 0x00;  // the first code of an old-style stream: 256 written low bit first
    file[9] = 0x01;
    WorkDir dir;
    const std::string tif = dir.write("in.tif", file);
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    EXPECT_EQ(run.status, 45);
    EXPECT_EQ(run.err, scanLines(tif, true) + "Unsupported TIFF: compressed image data\n");
}

// A later strip that does not start with a Clear, as in the old bit order (only the first strip
// is looked at before the output is opened), is a read failure, not a picture decoded as some
// other reader would not.
TEST(Compressed, LaterLzwStripWithoutClearIsAReadFailure) {
    const std::vector<std::pair<const char*, Bytes>> starts = {
        {"old bit order", {0x00, 0x01}},
        {"first code a byte", {0x40, 0x20}},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        Image image(20, 30, 3, 8, 10);
        std::vector<Bytes> strips;
        Bytes file = compressedTiff(image, Lzw, false, &strips).build();
        const auto at = std::search(file.begin(), file.end(), strips[1].begin(), strips[1].end());
        ASSERT_NE(at, file.end());
        std::copy(start.begin(), start.end(), at);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", file);
        const std::string dpx = dir.path("out.dpx");
        const RunResult run = runProgram({"-bi", "10", tif, dpx});
        EXPECT_EQ(run.status, 143) << run.err;
        const Bytes all = expectedImageData(image, 10);
        const Bytes got = readFile(dpx);
        ASSERT_GE(got.size(), 8192u);
        EXPECT_EQ(Bytes(got.begin() + 8192, got.end()),
                  Bytes(all.begin(), all.begin() + 10 * 20 * 4));  // strip 0 only
    }
}

// A one-strip compressed image much larger than the memory the program may use.
TEST(Compressed, LargeStripInConstantMemory) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    Image image(3000, 2000, 3, 16, 0);       // 36 MB in one strip
    image.samples = gradientSamples(image);  // compressed quickly
    const Bytes want = expectedImageData(image, 16);
    TiffBuilder deflated;  // Adobe Deflate's strip is Deflate's, under its own number
    for (Codec codec : codecs()) {
        SCOPED_TRACE(codec);
        TiffBuilder b = codec == AdobeDeflate ? deflated.set(259, SHORT, {AdobeDeflate})
                                              : compressedTiff(image, codec, codec != PackBits);
        if (codec == Deflate) deflated = b;
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runInLimitedMemory({"-bi", "16", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(dir.path("out.dpx"))), want);
    }
}

}  // namespace
