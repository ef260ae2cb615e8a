// The fuzz mutator's knowledge of the format: a file turned into a BigTIFF and back still reads
// as the same picture and the same directory, and a boundary number lands in the entry and part
// named, as libtiff's tiffdump reads them.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "block_fixtures.h"
#include "tag_reader.h"
#include "test_support.h"
#include "tiff_builder.h"
#include "tiff_encoders.h"
#include "tiff_mutator.h"

using namespace fixture;
using fuzzing::EntryPart;

namespace {

// The index of `tag`'s first entry in directory 0.
std::size_t entryOf(const Bytes& file, std::uint16_t tag) {
    const auto dir = fuzzing::firstDirectory(file);
    if (dir)
        for (std::size_t i = 0; i < dir->entries.size(); ++i)
            if (dir->entries[i].tag == tag) return i;
    // ADD_FAILURE marks the test failed but does not leave the function, so the 0 returned next
    // makes the caller carry on with the directory's first entry.
    ADD_FAILURE() << "no entry " << tag;
    return 0;
}

// The DPX the program writes at 16 bits; empty where it refuses the file.
Bytes converted(const WorkDir& dir, const std::string& name, const Bytes& tiff) {
    const std::string in = dir.write(name + ".tif", tiff), out = dir.path(name + ".dpx");
    // A refusal becomes an empty result, so a caller that compares two conversions must first
    // check that one of them is not empty: two refusals would compare equal.
    if (runProgram({"-bi", "16", in, out}).status != 0) return {};
    Bytes dpx = readFile(out);
    // The header's creation time (bytes 136 to 159) differs between runs a second apart.
    for (std::size_t i = 136; i < 160 && i < dpx.size(); ++i) dpx[i] = 0;
    return dpx;
}

// The picture is built when a test calls `build`, not when the table is initialised.
struct Fixture {
    const char* name;
    std::function<Bytes()> build;
};

// Strips, tiles, separate planes, LZW with a predictor, a colour map; each with RATIONALs,
// whose 8 bytes lie outside a classic entry and inside a BigTIFF one, the tags sorted.
Bytes withResolution(TiffBuilder b) {
    return b.set(282, RATIONAL, {300, 1}).set(283, RATIONAL, {7, 2}).retag(256, 256).build();
}
const Fixture kFixtures[] = {
    {"strips-le",
     [] {
         Image image(12, 11, 3, 8, 4, true);
         return withResolution(imageTiff(image));
     }},
    {"grey16-be",
     [] {
         Image image(13, 10, 1, 16, 0, false);
         return withResolution(imageTiff(image));
     }},
    {"tiles",
     [] {
         // 20 x 18 pixels in 16 x 16 tiles make two columns and two rows of tiles, so the right
         // and bottom ones reach past the picture.
         Image image(20, 18, 3, 8, 0, true);
         return withResolution(tiledTiff(image, 16, 16));
     }},
    {"planar-tiles-lzw-predictor-be",
     [] {
         Image image(18, 21, 3, 16, 0, false);
         // Compression 5 is LZW and predictor 2 horizontal differencing. The differences are taken
         // before the LZW coding because a reader undoes the two in the opposite order. The
         // closing `false` matches the image's big-endian samples, whose 16-bit differences depend
         // on byte order.
         BlockCoding lzw{5, 2, [](Bytes block, int width, int spp) {
                             applyHorizontalPredictor(block, width, spp, 16, false);
                             return lzwEncode(block);
                         }};
         return withResolution(tiledTiff(image, 16, 16, true, lzw));
     }},
    {"palette",
     [] {
         Image image(12, 10, 1, 8, 4, true);
         std::vector<std::uint32_t> map(3 * 256);
         // A TIFF colour map holds all 256 reds, then the greens, then the blues. Colour 1 is
         // therefore entries 1, 257 and 513: 83, 21331 and 42579. The last entry, 767 * 83 =
         // 63661, still fits a SHORT, so no two entries are equal and a misplaced one changes the
         // picture.
         for (std::uint32_t i = 0; i < map.size(); ++i) map[i] = i * 83 % 65536;
         return withResolution(imageTiff(image).set(262, SHORT, {3}).set(320, SHORT, map));
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Fixture; without it a failing parameter is printed as raw bytes.
void PrintTo(const Fixture& f, std::ostream* os) {
    *os << f.name;
}

class BigTiffRoundTrip : public testing::TestWithParam<Fixture> {};

TEST_P(BigTiffRoundTrip, ReadsTheSamePictureAndDirectory) {
    WorkDir dir;
    const Bytes classic = GetParam().build();
    const Bytes dpx = converted(dir, "classic", classic);
    ASSERT_FALSE(dpx.empty());

    // The conversions work in place and report success as a bool, so each step starts from a copy
    // and `classic` stays intact for the comparison at the end.
    Bytes big = classic;
    ASSERT_TRUE(fuzzing::toBigTiff(big));
    // The version number takes bytes 2 and 3, one of them zero: 43, 0 in a little-endian file and
    // 0, 43 in a big-endian one. The OR gives 43 for both.
    ASSERT_EQ(big[2] | big[3], 43);
    EXPECT_EQ(converted(dir, "big", big), dpx);
    // A file that is a BigTIFF already is turned down.
    EXPECT_FALSE(fuzzing::toBigTiff(big));

    Bytes back = big;
    ASSERT_TRUE(fuzzing::toClassic(back));
    EXPECT_EQ(converted(dir, "back", back), dpx);
    const TagReader before(dir.write("before.tif", classic)), after(dir.write("after.tif", back));
    ASSERT_TRUE(before.ok() && after.ok());
    // The offset tags 273 and 324 are left out, since blocks may lie elsewhere after the round
    // trip; their contents are compared below instead. A tag that a fixture lacks, such as 320
    // outside the palette, has to be missing on both sides.
    for (std::uint16_t tag :
         {256, 257, 258, 259, 262, 277, 278, 279, 282, 283, 284, 320, 322, 323, 325, 339}) {
        EXPECT_EQ(before.has(tag), after.has(tag)) << tag;
        EXPECT_EQ(before.numbers(tag), after.numbers(tag)) << tag;
    }
    ASSERT_EQ(before.blockCount(), after.blockCount());
    for (std::size_t i = 0; i < before.blockCount(); ++i)
        EXPECT_EQ(before.block(i), after.block(i)) << "block " << i;
}

INSTANTIATE_TEST_SUITE_P(Mutator, BigTiffRoundTrip, testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores here, so
                             // "grey16-be" becomes "grey16_be".
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

#ifndef _WIN32
// What libtiff's tiffdump lists for the file's first directory.
std::string dumped(const Bytes& file) {
    WorkDir dir;
    const std::string path = dir.write("dumped.tif", file);
    std::string text;
    // With stderr joined to the output, a shell that cannot find tiffdump leaves only its error
    // message in the text, which the caller recognises by the absence of "Directory 0".
    if (std::FILE* p = popen(("tiffdump " + path + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
            text.append(buffer, n);
        pclose(p);
    }
    return text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
#endif

struct Mutation {
    const char* name;
    bool big, little;
    std::function<bool(Bytes&)> apply;
    // Has to contain the tag in parentheses, as "(256)": the test uses that to tell the changed
    // entry from those that must stay the same.
    const char* line;  // as tiffdump lists it
    // 2 for a repeated entry, 0 for one that must be gone.
    std::size_t times;
};

Bytes stripsFixture(bool big, bool little) {
    Image image(12, 11, 3, 8, 0, little);
    TiffBuilder b = imageTiff(image);
    b.set(282, RATIONAL, {300, 1}).retag(256, 256);  // in ascending order
    if (big) b.bigTiff();
    return b.build();
}

bool setPart(Bytes& f, std::uint16_t tag, EntryPart part, std::uint64_t number,
             std::uint64_t element = 0) {
    return fuzzing::setEntryPart(f, entryOf(f, tag), part, number, element);
}

const std::uint64_t k2to15 = 1u << 15, k2to31 = std::uint64_t(1) << 31,
                    k2to32 = std::uint64_t(1) << 32, k2to63 = std::uint64_t(1) << 63;

// The expected text shows where each number went. 2^32 + 1 in a LONG keeps its low 32 bits, 1.
// Three SHORTs take 6 bytes, more than a classic entry's 4, so element 2 of BitsPerSample is
// changed out of line. A denominator of 2^16 under the numerator 300 gives 300 / 65536 =
// 0.00457764.
const Mutation kMutations[] = {
    {"width-2^32+1-in-a-long", false, true,
     [](Bytes& f) { return setPart(f, 256, EntryPart::Value, k2to32 + 1); },
     "ImageWidth (256) LONG (4) 1<1>", 1},
    {"bits-element-2^15-out-of-line", false, false,
     [](Bytes& f) { return setPart(f, 258, EntryPart::Value, k2to15, 2); },
     "BitsPerSample (258) SHORT (3) 3<8 8 32768>", 1},
    {"resolution-numerator-2^31-1", false, true,
     [](Bytes& f) { return setPart(f, 282, EntryPart::Value, k2to31 - 1, 0); },
     "XResolution (282) RATIONAL (5) 1<2.14748e+09>", 1},
    {"length-long8-2^63-1", true, true,
     [](Bytes& f) {
         // The type goes first: 2^63 - 1 needs the 8 bytes of a LONG8, and a number is cut to the
         // type its entry has, as the first case shows.
         return setPart(f, 257, EntryPart::Type, 16) &&
                setPart(f, 257, EntryPart::Value, k2to63 - 1);
     },
     "ImageLength (257) LONG8 (16) 1<9223372036854775807>", 1},
    {"resolution-denominator-2^16-in-a-bigtiff-entry", true, false,
     [](Bytes& f) { return setPart(f, 282, EntryPart::Value, 1u << 16, 1); },
     "XResolution (282) RATIONAL (5) 1<0.00457764>", 1},
    {"strip-offset-field-2^32-1", false, false,
     [](Bytes& f) { return setPart(f, 273, EntryPart::Field, k2to32 - 1); },
     "StripOffsets (273) LONG (4) 1<4294967295>", 1},
    {"samples-count-0", true, false, [](Bytes& f) { return setPart(f, 277, EntryPart::Count, 0); },
     "SamplesPerPixel (277) SHORT (3) 0<>", 1},
    {"compression-repeated", false, true,
     [](Bytes& f) { return fuzzing::repeatEntry(f, entryOf(f, 259)); },
     "Compression (259) SHORT (3) 1<1>", 2},
    {"planar-dropped", true, true, [](Bytes& f) { return fuzzing::dropEntry(f, entryOf(f, 284)); },
     "PlanarConfig (284)", 0},
};

void PrintTo(const Mutation& m, std::ostream* os) {
    *os << m.name;
}

class BoundaryLands : public testing::TestWithParam<Mutation> {};

TEST_P(BoundaryLands, InTheEntryNamed) {
#ifdef _WIN32
    GTEST_SKIP() << "tiffdump is a host tool; the Windows build has none";
#else
    const Mutation& m = GetParam();
    const Bytes original = stripsFixture(m.big, m.little);
    const std::string before = dumped(original);
    // The dump of the unchanged file serves twice: as proof that the tool runs, and as the
    // reference for the untouched entries below.
    if (before.find("Directory 0") == std::string::npos)
        GTEST_SKIP() << "libtiff's tiffdump is not installed";
    Bytes file = original;
    ASSERT_TRUE(m.apply(file));
    const std::string after = dumped(file);
    EXPECT_EQ(occurrences(after, m.line), m.times) << after;
    // Every other entry as it was.
    const auto entries = fuzzing::firstDirectory(original)->entries;
    for (const auto& e : entries) {
        const std::string tag = "(" + std::to_string(e.tag) + ")";
        if (std::string(m.line).find(tag) != std::string::npos) continue;
        const std::size_t at = before.find(tag);
        // From the tag's number to the end of the line: type, count and values. StripOffsets is
        // among them, so a mutation that moved the pixels would fail here too, unless that entry
        // is the one changed.
        const std::string line = before.substr(at, before.find('\n', at) - at);
        EXPECT_EQ(occurrences(after, line), 1u) << line << "\n" << after;
    }
#endif
}

INSTANTIATE_TEST_SUITE_P(Mutator, BoundaryLands, testing::ValuesIn(kMutations),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // "width-2^32+1-in-a-long" becomes "width_2_32_1_in_a_long".
                             for (char& c : name)
                                 if (c == '-' || c == '^' || c == '+') c = '_';
                             return name;
                         });

// Deterministic given the seed, within the size given, and format-aware most of the time: the
// fallback (libFuzzer's own mutation in the targets) is for the rest.
std::size_t fallbacks = 0;
// Leaves the bytes and the size alone, so a call that ends here is still repeatable and can be
// counted.
std::size_t countedFallback(std::uint8_t*, std::size_t size, std::size_t) {
    ++fallbacks;
    return size;
}

TEST(Mutator, DeterministicAndWithinMaxSize) {
    const Bytes original = stripsFixture(false, true);
    std::size_t bigTiffs = 0;
    // The counter outlives the test, so a repeated run in one process would otherwise start from
    // the previous total.
    fallbacks = 0;
    for (unsigned seed = 0; seed < 400; ++seed) {
        // Even seeds leave 16 spare bytes, odd ones 4096. A BigTIFF entry takes 20 bytes against a
        // classic one's 12, so growth soon meets the smaller limit.
        const std::size_t maxSize = original.size() + (seed % 2 ? 4096 : 16);
        Bytes a = original, b = original;
        // Both buffers get their full capacity beforehand, with zeros after the file, since the
        // mutator is told it may use up to `maxSize` bytes.
        a.resize(maxSize);
        b.resize(maxSize);
        const std::size_t na =
            fuzzing::mutateTiff(a.data(), original.size(), maxSize, seed, countedFallback);
        const std::size_t nb =
            fuzzing::mutateTiff(b.data(), original.size(), maxSize, seed, countedFallback);
        // These two checks come first and stop the test, because the comparison after them reads
        // `na` bytes of both buffers.
        ASSERT_LE(na, maxSize);
        ASSERT_EQ(na, nb);
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + long(na), b.begin())) << seed;
        // Byte 2 is enough here, as the fixture is little-endian.
        if (a[2] == 43) ++bigTiffs;
    }
    EXPECT_GT(bigTiffs, 10u);
    EXPECT_LT(fallbacks, 400u);  // of 800 calls
}

}  // namespace
