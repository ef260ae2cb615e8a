// The 8192-byte DPX header area, checked against the SMPTE 268M field table.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "dpx/dpx_writer.h"
#include "test_support.h"

using namespace fixture;

namespace {

// Fixed moment given to the writer, which the golden headers spell as 2011:03:07:14:05:09:UTC.
constexpr std::time_t k20110307_140509 = 1299506709;

// The header area as the on-disk table describes it, built field by field.
Bytes expectedHeader(std::uint32_t w, std::uint32_t h, int depth, const std::string& created) {
    // Starts from zeros, so a byte not set below is expected to be zero; the golden test compares
    // the whole area, not just the named fields.
    Bytes b(8192, 0);
    // Numbers are stored most significant byte first: 8192 becomes 00 00 20 00.
    auto u32 = [&](std::size_t o, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b[o + i] = std::uint8_t(v >> (24 - 8 * i));
    };
    auto u16 = [&](std::size_t o, std::uint32_t v) {
        b[o] = std::uint8_t(v >> 8);
        b[o + 1] = std::uint8_t(v);
    };
    auto r32 = [&](std::size_t o, float f) {
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        u32(o, bits);
    };
    auto text = [&](std::size_t o, const std::string& s) {
        std::memcpy(&b[o], s.data(), s.size());
    };
    // A 10-bit pixel packs into one 32-bit word, while 12 or 16 bits take three 16-bit words.
    const std::uint32_t cell = depth == 10 ? 4 : 6;
    u32(0, 0x53445058);  // "SDPX"
    u32(4, 8192);
    text(8, "V2.0");
    u32(16, 8192 + w * h * cell);
    u32(20, 1);
    u32(24, 1664);
    u32(28, 384);
    u32(32, 0);
    text(136, created);
    text(160, "Tessary DPX conversion export plug-in");
    u32(660, 0xFFFFFFFF);
    u16(768, 0);
    u16(770, 1);
    u32(772, w);
    u32(776, h);
    b[800] = 50;  // RGB
    b[803] = std::uint8_t(depth);
    u16(804, depth == 16 ? 0 : 1);
    u32(808, 8192);
    // The centre may fall on a half: 11 / 2 = 5.5, whose float bits are 40 B0 00 00.
    r32(1416, float(w) / 2.0f);
    r32(1420, float(h) / 2.0f);
    u32(1424, w);
    u32(1428, h);
    u32(1628, 1);  // pixel aspect ratio 1:1
    u32(1632, 1);
    std::memset(&b[1712], 0xFF, 20);  // film: frame position to shutter angle
    std::memset(&b[1920], 0xFF, 52);  // television: time code to integration time
    return b;
}

// Writing zero rows makes a writer put out its header alone. The writer must be fresh, as the
// header goes out only on the first call.
Bytes headerArea(DPXWriter& writer) {
    std::ostringstream out;
    writer.WriteRows(0, nullptr, out);
    const std::string s = out.str();
    return Bytes(s.begin(), s.end());
}

TEST(DpxHeader, GoldenHeaders) {
    struct Case {
        int w, h, depth;
        std::uint32_t fileSize;
        std::uint8_t xCentre[4];
    };
    // File sizes and centre bytes are given as literals, so they also check the arithmetic of
    // expectedHeader: 3000 * 2000 * 4 + 8192 = 24008192.
    const std::vector<Case> cases = {
        {10, 10, 10, 8592, {0x40, 0xA0, 0, 0}},
        {10, 10, 12, 8792, {0x40, 0xA0, 0, 0}},
        {10, 10, 16, 8792, {0x40, 0xA0, 0, 0}},
        {11, 10, 12, 8852, {0x40, 0xB0, 0, 0}},
        {3000, 2000, 10, 24008192, {0x44, 0xBB, 0x80, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.depth);
        DPXWriter writer(c.w, c.h, 16, c.depth, k20110307_140509);
        const Bytes header = headerArea(writer);
        ASSERT_EQ(header, expectedHeader(c.w, c.h, c.depth, "2011:03:07:14:05:09:UTC"));
        EXPECT_EQ(be32(header, 16), c.fileSize);
        EXPECT_TRUE(std::equal(c.xCentre, c.xCentre + 4, header.begin() + 1416));
        EXPECT_EQ(header[1931], 0xFF);  // the television header's alignment byte
        EXPECT_EQ(header[1972], 0x00);
    }
}

TEST(DpxHeader, FileSizeKeepsTheLow32Bits) {
    // 65536 * 65536 pixels of 4 bytes are a multiple of 2^32, so just the header's 8192 remains in
    // the field.
    DPXWriter writer(65536, 65536, 8, 10, k20110307_140509);  // 2^34 bytes of pixels
    EXPECT_EQ(be32(headerArea(writer), 16), 8192u);
}

TEST(DpxHeader, CreationTimeIsTheMomentOfConstruction) {
    const std::time_t before = std::time(nullptr);
    DPXWriter writer(10, 10, 8, 10);
    const std::time_t after = std::time(nullptr);
    const Bytes header = headerArea(writer);
    // The text is 23 characters long, bytes 136 to 158, with its terminating zero at 159.
    const std::string created(header.begin() + 136, header.begin() + 159);
    EXPECT_EQ(header[159], 0);
    bool matches = false;
    // The clock may tick while the writer is built, so any second between the two readings is
    // accepted.
    for (std::time_t t = before; t <= after; ++t) {
        char text[32];
        std::strftime(text, sizeof text, "%Y:%m:%d:%H:%M:%S:UTC", std::gmtime(&t));
        matches = matches || created == text;
    }
    EXPECT_TRUE(matches) << created;
}

TEST(DpxHeader, InvalidOutputDepthIsRefused) {
    for (int depth : {8, 14, 0, -1, 32}) {
        try {
            DPXWriter writer(10, 10, 8, depth);
            ADD_FAILURE() << depth << " accepted";
        } catch (const std::exception& e) {
            // Caught as std::exception to check the message seen through the base class, then cast
            // to confirm the concrete type.
            EXPECT_STREQ(e.what(), "Invalid bit depth: must be 10, 12 or 16");
            EXPECT_NE(dynamic_cast<const DPXException*>(&e), nullptr);
        }
    }
}

}  // namespace
