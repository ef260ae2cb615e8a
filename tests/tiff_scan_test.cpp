// The tag scan: byte orders, directory chains, the value rules, and damaged files.
#include <gtest/gtest.h>

#include "test_support.h"
#include "tiff/tiff_reader.h"

using namespace fixture;

namespace {

struct Scan {
    int result;
    TiffInfo info;
};

Scan scan(const Bytes& bytes, TiffInfo start = {}) {
    WorkDir dir;
    const std::string path = dir.write("scan.tif", bytes);
    testing::internal::CaptureStderr();
    Scan s{getTiffInfo(path.c_str(), start), start};
    testing::internal::GetCapturedStderr();
    return s;
}

TEST(TagScan, BothByteOrdersFillTheRecord) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        Image image(300, 200, 3, 16, 64, little);
        TiffBuilder b = imageTiff(image);
        b.set(282, RATIONAL, {300, 1}).set(274, SHORT, {1}).set(339, SHORT, {1, 1, 1});
        b.set(Entry{34675, 7 /* UNDEFINED */, {Value{1234, -1}}, 560u});
        const Bytes file = b.build();
        const Scan s = scan(file);
        EXPECT_EQ(s.result, little ? kLittleEndian : kBigEndian);
        EXPECT_EQ(s.info[kImageWidth], 300);
        EXPECT_EQ(s.info[kImageLength], 200);
        EXPECT_EQ(s.info[kBitsPerSample], 16);  // read at the entry's offset
        EXPECT_EQ(s.info[kSamplesPerPixel], 3);
        EXPECT_EQ(s.info[kXResolution], 300);
        EXPECT_EQ(s.info[kIccProfileLength], 560);
        EXPECT_EQ(s.info[kRowsPerStrip], 64);
        EXPECT_EQ(s.info[kPlanarConfiguration], 1);
        EXPECT_EQ(s.info[kOrientation], 1);
        EXPECT_EQ(s.info[kCompression], 1);
        EXPECT_EQ(s.info[kSampleFormat], 1);  // the first of three, at the entry's offset
        // Four strips: slot 5 is the offset of the table, which holds the first strip's offset.
        const std::size_t table = std::uint32_t(s.info[kStripOffsets]);
        ASSERT_LT(table + 4, file.size());
        const std::uint32_t first = little ? file[table] | file[table + 1] << 8
                                           : file[table] << 24 | file[table + 1] << 16 |
                                                 file[table + 2] << 8 | file[table + 3];
        EXPECT_EQ(first, 8u);  // strips follow the header
    }
}

TEST(TagScan, SingleStripOffsetIsTheStripItself) {
    Image image(10, 10);
    const Scan s = scan(imageTiff(image).build());
    EXPECT_EQ(s.info[kStripOffsets], 8);
    EXPECT_EQ(s.info[kStripByteCounts], 300);
}

// The first directory alone describes the image: later pages, thumbnails and layers have tags
// of their own.
TEST(TagScan, OnlyTheFirstDirectoryFillsTheRecord) {
    TiffBuilder b;
    b.set(256, LONG, {100}).set(257, LONG, {0}).set(282, RATIONAL, {72, 0});
    b.append(Entry{257, LONG, {Value{40, -1}}, std::nullopt});  // a zero value leaves it open
    b.nextDirectory();
    b.set(256, LONG, {50}).set(257, LONG, {60}).set(278, SHORT, {8}).set(282, RATIONAL, {72, 1});
    b.nextDirectory();
    b.set(257, LONG, {70}).set(277, SHORT, {1});
    TiffInfo given{};
    given[kSamplesPerPixel] = 3;  // a record passed in with a slot set keeps it
    const Scan s = scan(b.build(), given);
    EXPECT_EQ(s.result, kLittleEndian);
    EXPECT_EQ(s.info[kImageWidth], 100);
    EXPECT_EQ(s.info[kImageLength], 40);
    EXPECT_EQ(s.info[kRowsPerStrip], 0);  // only in later directories
    EXPECT_EQ(s.info[kXResolution], 0);   // denominator 0
    EXPECT_EQ(s.info[kSamplesPerPixel], 3);
}

TEST(TagScan, ValueRules) {
    struct Case {
        const char* name;
        Entry entry;
        int slot;
        std::int32_t expected;
    };
    auto e = [](std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values,
                std::optional<std::uint32_t> count = std::nullopt) {
        Entry entry{tag, type, {}, count};
        for (std::uint32_t v : values) entry.values.push_back(Value{v, -1});
        return entry;
    };
    const std::vector<Case> cases = {
        {"grey 16", e(258, SHORT, {16}), kBitsPerSample, 16},
        {"grey 8 as LONG", e(258, LONG, {8}), kBitsPerSample, 8},
        {"32 bits", e(258, SHORT, {32}), kBitsPerSample, 32},
        {"12 bits stand in the entry", e(258, SHORT, {12}), kBitsPerSample, 12},
        {"two samples", e(258, SHORT, {8, 8}), kBitsPerSample, 8},
        {"RGB depths at the offset", e(258, SHORT, {16, 8, 8}), kBitsPerSample, 16},
        {"SampleFormat inline", e(339, SHORT, {1}), kSampleFormat, 1},
        {"SampleFormat at the offset", e(339, SHORT, {3, 1, 1}), kSampleFormat, 3},
        {"SHORT pair keeps the first", e(256, SHORT, {640, 480}), kImageWidth, 640},
        {"SHORT of count 0", e(257, SHORT, {77}, 0u), kImageLength, 77},
        {"LONG", e(257, LONG, {70000}), kImageLength, 70000},
        {"72/1", e(282, RATIONAL, {72, 1}), kXResolution, 72},
        {"1/3 truncates to 0", e(282, RATIONAL, {1, 3}), kXResolution, 0},
        {"599/2", e(282, RATIONAL, {599, 2}), kXResolution, 299},
        {"negative denominator", e(282, RATIONAL, {300, 0xFFFFFFFF}), kXResolution, 0},
        {"large terms", e(282, RATIONAL, {0x7FFFFFFF, 0x7FFFFFFF}), kXResolution, 1},
        {"ICC length is the count", e(34675, 7, {0}, 3144u), kIccProfileLength, 3144},
    };
    for (bool little : {true, false})
        for (const Case& c : cases) {
            TiffBuilder b(little);
            b.set(c.entry);
            EXPECT_EQ(scan(b.build()).info[c.slot], c.expected)
                << c.name << (little ? " II" : " MM");
        }
}

TEST(TagScan, HugeResolutionLeavesTheSlotOpen) {
    // 2^31 - 1 over a denominator that makes a quotient beyond the signed range
    TiffBuilder b;
    b.set(282, RATIONAL, {0x7FFFFFFF, 1});  // rounds to 2^31 in single precision
    EXPECT_EQ(scan(b.build()).info[kXResolution], 0);
}

TEST(TagScan, HeaderVerdicts) {
    struct Case {
        Bytes bytes;
        int result;
    };
    const std::vector<Case> cases = {
        {{'I', 'I', 42, 0, 0, 0, 0, 0}, kLittleEndian},  // no directory at all
        {{'M', 'M', 0, 42, 0, 0, 0, 0}, kBigEndian},
        // BigTIFF: 43, offsets of 8 bytes, 0, then an 8-byte offset; cut before it, or 0.
        {{'I', 'I', 43, 0, 8, 0, 0, 0}, kLittleEndian},
        {{'M', 'M', 0, 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, kBigEndian},
        {{'I', 'I', 43, 0, 4, 0, 0, 0, 0, 0, 0, 0}, -3},  // offsets of another size
        {{'I', 'I', 43, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -3},
        {{'M', 'M', 0, 43}, -3},
        {{'I', 'I', 44, 0, 8, 0, 0, 0}, -3},
        {{'I', 'I', 0x2B, 0x01}, -3},
        {{'I', 'I'}, -3},  // ends after the mark
        {{'I', 'M', 42, 0}, -2},
        {{'I'}, -2},
        {{}, -2},
        {{0xFF, 0xD8, 0xFF}, -2},
    };
    for (const Case& c : cases) {
        const Scan s = scan(c.bytes);
        EXPECT_EQ(s.result, c.result) << testing::PrintToString(c.bytes);
        EXPECT_EQ(s.info, TiffInfo{});
    }
    testing::internal::CaptureStderr();
    TiffInfo info{};
    EXPECT_EQ(getTiffInfo("/nonexistent/x.tif", info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "getTiffInfo - filename: /nonexistent/x.tif  \n"
              "getTiffInfo could not open: /nonexistent/x.tif  \n");
}

// A BigTIFF fills the record as the same picture in a classic file does: the slots of values
// hold the same numbers, those of offsets where the tables are; values that stand in the
// entry's 8 bytes (three depths, a resolution) are read there.
TEST(TagScan, BigTiffFillsTheRecordAsAClassicFileDoes) {
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        Image image(300, 200, 3, 16, 64, little);
        TiffBuilder b = imageTiff(image);
        b.set(282, RATIONAL, {300, 1}).set(274, SHORT, {1}).set(339, SHORT, {1, 1, 1});
        b.set(Entry{34675, 7 /* UNDEFINED */, {Value{1234, -1}}, 560u});
        const Scan classic = scan(b.build());
        const Bytes file = b.bigTiff().build();
        const Scan s = scan(file);
        EXPECT_EQ(s.result, classic.result);
        for (int slot : {kImageWidth, kImageLength, kBitsPerSample, kSamplesPerPixel, kXResolution,
                         kIccProfileLength, kRowsPerStrip, kPlanarConfiguration, kOrientation,
                         kCompression, kSampleFormat})
            EXPECT_EQ(s.info[slot], classic.info[slot]) << slot;
        // Four strips: slot 5 is the offset of the table (LONG, four values), which holds the
        // first strip's offset; the data follow the 16-byte header.
        const std::size_t table = std::uint32_t(s.info[kStripOffsets]);
        ASSERT_LT(table + 4, file.size());
        const std::uint32_t first = little ? file[table] | file[table + 1] << 8
                                           : file[table] << 24 | file[table + 1] << 16 |
                                                 file[table + 2] << 8 | file[table + 3];
        EXPECT_EQ(first, 16u);
    }
}

// LONG8 values and tables, and values beyond 32 bits: the slots take what fits, -1 for the rest.
TEST(TagScan, BigTiffLong8Entries) {
    TiffBuilder b;
    b.bigTiff();
    b.set(Entry{256, LONG8, {Value{300, -1}}, std::nullopt});
    b.set(Entry{257, LONG8, {Value{0x100000000ull, -1}}, std::nullopt});
    b.set(Entry{273, LONG8, {Value{0x7FFFFFF0ull, -1}, Value{16, -1}}, std::nullopt});
    b.set(Entry{279, LONG8, {Value{5000000000ull, -1}}, std::nullopt});
    const Scan s = scan(b.build());
    EXPECT_EQ(s.result, kLittleEndian);
    EXPECT_EQ(s.info[kImageWidth], 300);
    EXPECT_EQ(s.info[kImageLength], -1);
    EXPECT_GT(s.info[kStripOffsets], 16);  // two values: the offset of their table
    EXPECT_EQ(s.info[kStripByteCounts], -1);
}

TEST(TagScan, EmptyFirstDirectoryDescribesNothing) {
    TiffBuilder b;
    b.nextDirectory().set(256, LONG, {33});
    const Scan s = scan(b.build());
    EXPECT_EQ(s.result, kLittleEndian);
    EXPECT_EQ(s.info[kImageWidth], 0);
}

// Damaged files end the walk: no crash, no hang, the slots found so far kept.
TEST(TagScan, DamagedChainsEndTheWalk) {
    TiffBuilder loop;
    loop.set(256, LONG, {10}).nextDirectory().set(257, LONG, {20}).loopTo(0);
    Scan s = scan(loop.build());
    EXPECT_EQ(s.result, kLittleEndian);
    EXPECT_EQ(s.info[kImageWidth], 10);
    EXPECT_EQ(s.info[kImageLength], 0);

    TiffBuilder self;
    self.set(256, LONG, {10}).loopTo(0);
    EXPECT_EQ(scan(self.build()).info[kImageWidth], 10);

    for (std::uint32_t offset : {0x7FFFFFF0u, 0xFFFFFFF0u, 9u}) {
        TiffBuilder past;
        past.firstDirectoryOffset(offset);
        EXPECT_EQ(scan(past.build()).result, kLittleEndian) << offset;
    }

    // Directories that claim 65535 entries and overlap: the walk is bounded by the file.
    Bytes many = {'I', 'I', 42, 0, 8, 0, 0, 0};
    for (int i = 0; i < 20000; ++i) many.push_back(0xFF);
    EXPECT_EQ(scan(many).result, kLittleEndian);
    // A BigTIFF's: 2^64 - 1 entries, and directory offsets beyond any file.
    Bytes bigMany = {'I', 'I', 43, 0, 8, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 20000; ++i) bigMany.push_back(0xFF);
    EXPECT_EQ(scan(bigMany).result, kLittleEndian);
    for (std::uint64_t offset : {0xFFFFFFFFFFFFFFF0ull, 0x100000000ull, 17ull}) {
        TiffBuilder past;
        past.bigTiff().firstDirectoryOffset(offset);
        EXPECT_EQ(scan(past.build()).result, kLittleEndian) << offset;
    }
    TiffBuilder bigLoop;
    bigLoop.bigTiff().set(256, LONG, {10}).nextDirectory().set(257, LONG, {20}).loopTo(0);
    s = scan(bigLoop.build());
    EXPECT_EQ(s.info[kImageWidth], 10);
    EXPECT_EQ(s.info[kImageLength], 0);
}

TEST(TagScan, EveryCutOfAFixture) {
    for (bool big : {false, true}) {
        Image image(10, 12, 3, 16, 4, false);
        TiffBuilder b = imageTiff(image).set(282, RATIONAL, {300, 1});
        if (big) b.bigTiff();
        const Bytes file = b.build();
        for (std::size_t cut = 0; cut <= file.size(); ++cut) {
            const Scan s = scan(Bytes(file.begin(), file.begin() + long(cut)));
            EXPECT_TRUE(s.result == kBigEndian || s.result == -2 || s.result == -3) << cut;
            if (cut == file.size()) {
                EXPECT_EQ(s.info[kImageWidth], 10);
            }
        }
    }
}

}  // namespace
