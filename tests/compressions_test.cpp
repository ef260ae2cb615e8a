// The table of compressions end to end: every row this build decodes converts files of its
// own, its Predictor read or ignored as the row says; every other row is refused by name.
#include "tiff/codecs/compressions.h"

#include <gtest/gtest.h>

#include <string>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff_encoders.h"
#ifdef TIFF2DPX_HAVE_JPEG
#include "jpeg_encoder.h"
#endif

using namespace fixture;

namespace {

// The tests' encoder of a compression's blocks, and whether TIFF writers (libtiff) difference
// the samples before it where Predictor 2 is asked for.
struct Coder {
    BlockEncoder encode;  // empty where the tests have none
    bool predictor = false;
};

Coder coderOf(int compression) {
    switch (compression) {
        case 1:
            return {[](Bytes block, int, int) { return block; }};
        case 5:
            return {[](Bytes block, int, int) { return lzwEncode(block); }, true};
        case 32773:
            return {[](Bytes block, int, int) { return packBitsEncode(block); }};
#ifdef TIFF2DPX_HAVE_ZLIB
        case 8:
        case 32946:
            return {[](Bytes block, int, int) { return deflateEncode(block); }, true};
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
        case 50000:
            return {[](Bytes block, int, int) { return zstdEncode(block); }, true};
#endif
#ifdef TIFF2DPX_HAVE_LZMA
        case 34925:
            return {[](Bytes block, int, int) { return lzmaEncode(block); }, true};
#endif
#ifdef TIFF2DPX_HAVE_WEBP
        case 50001:
            return {[](Bytes block, int width, int spp) {
                return webpEncode(block, width, int(block.size() / std::size_t(width * spp)));
            }};
#endif
#ifdef TIFF2DPX_HAVE_JPEG
        case 7:
            return {[](Bytes block, int width, int spp) {
                return jpegEncode(block, width, int(block.size() / std::size_t(width * spp)));
            }};
#endif
        default:
            return {};
    }
}

// 8-bit RGB (which every decoded compression takes) in 16 x 16 tiles with Compression
// `compression`, with Predictor 2 where `predictor`, differenced first where its writers do.
Bytes tiles(int compression, bool predictor) {
    Image image(29, 23, 3, 8);
    BlockCoding coding;
    coding.compression = std::uint32_t(compression);
    coding.predictor = predictor ? 2 : 1;
    const Coder coder = coderOf(compression);
    const bool difference = predictor && coder.predictor;
    coding.encode = [coder, difference](Bytes block, int width, int spp) {
        if (difference) applyHorizontalPredictor(block, width, spp, 8, true);
        return coder.encode(std::move(block), width, spp);
    };
    TiffBuilder b = tiledTiff(image, 16, 16, false, coding);
    if (compression == 7) {  // libjpeg's streams of RGB pixels hold YCbCr, chroma halved
        b.set(262, SHORT, {6});
        b.set(530, SHORT, {2, 2});
    }
    return b.build();
}

}  // namespace

// A row's Predictor rule decides what its samples are: where its writers difference them,
// Predictor 2 is undone after decoding; where they do not (PackBits, WebP, JPEG, none), the
// field is ignored, as libtiff ignores it. A row decoded without an encoder here fails.
TEST(CompressionTable, EveryRowBuiltConvertsItsOwnFiles) {
    const Converted stored = convert(tiles(1, false), 10);
    ASSERT_EQ(stored.run.status, 0) << stored.run.err;
    for (const tiff_codecs::CompressionRow& row : tiff_codecs::compressionRows()) {
        if (!row.built) continue;
        SCOPED_TRACE(std::to_string(row.code) + " (" + row.name + ")");
        if (!coderOf(row.code).encode) {
            ADD_FAILURE() << "decoded, but the tests have no encoder for it";
            continue;
        }
        const Converted plain = convert(tiles(row.code, false), 10);
        EXPECT_EQ(plain.run.status, 0) << plain.run.err;
        ASSERT_FALSE(plain.data.empty());
        if (row.code != 7) {  // lossless
            EXPECT_EQ(plain.data, stored.data);
        }
        const Converted predicted = convert(tiles(row.code, true), 10);
        EXPECT_EQ(predicted.run.status, 0) << predicted.run.err;
        EXPECT_EQ(predicted.data, plain.data) << "Predictor 2 taken as its writers take it";
    }
}

// A compression this build does not decode, named or not by the table, is refused with its
// name where the table has one, and leaves no output.
TEST(CompressionTable, EveryRowNotBuiltIsRefusedByName) {
    int refused = 0;
    for (const tiff_codecs::CompressionRow& row : tiff_codecs::compressionRows()) {
        if (row.built) continue;
        SCOPED_TRACE(row.code);
        WorkDir dir;
        Image image(10, 10);
        TiffBuilder b = imageTiff(image);
        b.set(259, SHORT, {std::uint32_t(row.code)});
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        const std::string message = row.code == 6
                                        ? "Unsupported TIFF: old-style JPEG compression\n"
                                        : "Unsupported TIFF: compression " +
                                              std::to_string(row.code) + " (" + row.name + ")\n";
        EXPECT_EQ(run.status, 45);
        EXPECT_EQ(run.err, scanLines(tif, true) + message);
        EXPECT_FALSE(exists(dir.path("out.dpx")));
        ++refused;
    }
    EXPECT_GE(refused, 20);  // the values writers are known to use beyond the decoded ones
}
