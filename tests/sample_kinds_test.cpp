// The sample kinds beyond 8- and 16-bit integers, from fixtures the other writers cannot make:
// every integer depth from 1 to 32, WhiteIsZero and palettes of other depths, floats of 32 and
// 64 bits with both predictors, in strips, tiles and separate planes, turned, compressed and
// cut. The expected levels are worked out from the rule for each kind (sample_fixtures.cpp).
#include <gtest/gtest.h>

#include "sample_fixtures.h"
#include "test_support.h"

using namespace fixture;

namespace {

void expectConverted(const Picture& p, const Storage& s) {
    const Bytes tiff = pictureTiff(p, s).build();
    for (int depth : {10, 12, 16}) {
        SCOPED_TRACE(depth);
        const Converted r = convert(tiff, depth);
        ASSERT_EQ(r.run.status, 0) << r.run.err;
        EXPECT_EQ(r.data, expectedData(p, depth, s.orientation));
        EXPECT_NE(r.run.out.find(" bps " + std::to_string(p.bits) + "\n"), std::string::npos);
    }
}

TEST(SampleKinds, EveryIntegerDepth) {
    for (int bits = 1; bits <= 32; ++bits)
        for (int spp : {1, 3}) {
            SCOPED_TRACE(testing::Message() << bits << " bits, spp " << spp);
            expectConverted(picture(bits, spp, bits % 2 == 0), Storage{});
        }
}

TEST(SampleKinds, WhiteIsZeroInvertsAtTheStoredDepth) {
    for (int bits : {1, 2, 4, 5, 10, 12, 15, 20, 24, 32}) {
        SCOPED_TRACE(bits);
        expectConverted(picture(bits, 1, false, 0), Storage{});
    }
}

TEST(SampleKinds, PalettesOfOtherDepths) {
    for (int bits : {1, 2, 4, 7, 12, 16}) {
        SCOPED_TRACE(bits);
        Picture p = picture(bits, 1, bits > 4, 3);
        const std::size_t colours = std::size_t(1) << bits;
        for (std::size_t i = 0; i < 3 * colours; ++i)
            p.colourMap.push_back(std::uint16_t(i * 40503u + 17));
        expectConverted(p, Storage{});
    }
    // A ColorMap of another length is not a map of these indices.
    Picture p = picture(4, 1, true, 3);
    p.colourMap.assign(3 * 256, 1000);
    const Converted r = convert(pictureTiff(p, Storage{}).build(), 10);
    EXPECT_EQ(r.run.status, 143);
    EXPECT_FALSE(r.written);
}

TEST(SampleKinds, FloatsOfBothWidthsAndPredictors) {
    for (int bits : {32, 64})
        for (bool little : {true, false})
            for (int predictor : {1, 2, 3})
                for (int spp : {3, 1}) {
                    SCOPED_TRACE(testing::Message()
                                 << bits << " bits " << (little ? "II" : "MM") << " predictor "
                                 << predictor << " spp " << spp);
                    Storage s;
                    s.compression = predictor == 1 ? 1 : 5;
                    s.predictor = predictor;
                    expectConverted(picture(bits, spp, little, 1, true), s);
                }
}

// Tiles, separate planes, turns and the codecs, on depths whose rows end inside a byte, the
// whole-byte ones of 24 and 32 bits, and floats.
TEST(SampleKinds, EveryLayoutAndCodec) {
    struct Case {
        const char* name;
        Storage storage;
    };
    const std::vector<Case> layouts = {
        {"16 x 16 tiles", {4, 16, 16, false, 1, 1, 1}},
        {"16 x 32 tiles in planes, LZW", {4, 16, 32, true, 5, 1, 1}},
        {"planes in strips of 3, PackBits", {3, 0, 0, true, 32773, 1, 1}},
        {"strips of 2, Deflate, turned (6)", {2, 0, 0, false, 8, 1, 6}},
        {"tiles, PackBits, flipped (3)", {4, 16, 16, false, 32773, 1, 3}},
        {"planes in tiles, Deflate, turned (7)", {4, 16, 16, true, 8, 1, 7}},
    };
    for (const Case& c : layouts)
        for (int bits : {1, 3, 12, 24, 32, -32, -64}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << bits << " bits");
#ifndef TIFF2DPX_HAVE_ZLIB
            if (c.storage.compression == 8) continue;
#endif
            Picture p = picture(bits < 0 ? -bits : bits, 3, bits != 12, 1, bits < 0);
            p.width = 37;
            p.height = 21;
            fill(p);
            expectConverted(p, c.storage);
        }
}

// Predictor 2 on 32-bit integers, as libtiff differences them; in tiles and planes as well.
TEST(SampleKinds, HorizontalPredictorOn32BitIntegers) {
    for (bool little : {true, false})
        for (const Storage& s :
             {Storage{4, 0, 0, false, 5, 2, 1}, Storage{4, 16, 16, true, 5, 2, 1}}) {
            SCOPED_TRACE(little);
            expectConverted(picture(32, 3, little), s);
        }
}

// Cut data end with 143 and the rows read before them, as for the other kinds.
TEST(SampleKinds, CutDataGive143) {
    for (int bits : {4, 12, -32}) {
        SCOPED_TRACE(bits);
        Picture p = picture(bits < 0 ? 32 : bits, 3, true, 1, bits < 0);
        Storage s;
        s.compression = 5;
        s.rowsPerStrip = 2;
        const Bytes whole = pictureTiff(p, s).directoriesFirst().build();
        const Converted r = convert(Bytes(whole.begin(), whole.end() - 30), 10);
        EXPECT_EQ(r.run.status, 143) << r.run.err;
        EXPECT_TRUE(r.written);
        const Bytes want = expectedData(p, 10);
        ASSERT_GT(r.data.size(), 0u);
        EXPECT_EQ(
            Bytes(r.data.begin(), r.data.begin() + long(std::min(r.data.size(), want.size()))),
            Bytes(want.begin(), want.begin() + long(std::min(r.data.size(), want.size()))));
    }
}

}  // namespace
