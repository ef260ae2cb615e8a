// The strip decoders: round trips through the fixture encoders, slices of any size, the ends
// of the data, damage, and the predictor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tiff/codecs/strip_decoder.h"
#include "tiff_encoders.h"

using namespace fixture;
using tiff_codecs::DecodeStatus;
using tiff_codecs::makeDecoder;
using tiff_codecs::StripDecoder;

namespace {

Bytes randomBytes(std::size_t n, unsigned seed = 1) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& v : b) v = std::uint8_t(random() >> 24);
    return b;
}

// 16-bit little-endian samples of a gentle ramp with a little noise, as in a scan.
Bytes smoothBytes(std::size_t n) {
    std::mt19937 random(7);
    Bytes b(n);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const unsigned v = unsigned(20000 + i / 8 + random() % 4);
        b[i] = std::uint8_t(v);
        b[i + 1] = std::uint8_t(v >> 8);
    }
    return b;
}

// The strip in a temporary file between junk bytes, the file left at the strip's start.
class StripFile {
  public:
    StripFile(const Bytes& strip, const Bytes& junk = Bytes(100, 0xA5))
        : file(std::tmpfile()), size(strip.size()) {
        EXPECT_NE(file, nullptr);
        write(junk);
        start = std::ftell(file);
        write(strip);
        write(junk);
        rewind();
    }
    ~StripFile() { std::fclose(file); }
    StripFile(const StripFile&) = delete;
    StripFile& operator=(const StripFile&) = delete;

    void rewind() const { std::fseek(file, start, SEEK_SET); }
    // Puts another strip in the same place, cheaper than a new file.
    void replace(const Bytes& strip) {
        rewind();
        write(strip);
        size = strip.size();
        rewind();
    }
    std::FILE* const file;
    long start = 0;
    std::size_t size;

  private:
    void write(const Bytes& b) {
        if (!b.empty()) std::fwrite(b.data(), 1, b.size(), file);
    }
};

// Decodes `total` bytes in slices, stopping at the first status other than Ok.
DecodeStatus decodeInSlices(StripDecoder& decoder, std::size_t total, std::size_t slice,
                            Bytes& out) {
    out.assign(total, 0);
    for (std::size_t at = 0; at < total; at += slice) {
        const DecodeStatus s = decoder.fill(out.data() + at, std::min(slice, total - at));
        if (s != DecodeStatus::Ok) return s;
    }
    return DecodeStatus::Ok;
}

struct Codec {
    const char* name;
    int compression;
    Bytes (*encode)(const Bytes&);
};

const Codec kCodecs[] = {
    {"Lzw", 5, lzwEncode},
    {"PackBits", 32773, packBitsEncode},
#ifdef TIFF2DPX_HAVE_ZLIB
    {"Deflate", 8, [](const Bytes& d) { return deflateEncode(d); }},
    {"OldDeflate", 32946, [](const Bytes& d) { return deflateEncode(d, 9); }},
#endif
};

class CodecTest : public testing::TestWithParam<Codec> {
  protected:
    std::unique_ptr<StripDecoder> decoder = makeDecoder(GetParam().compression);
};

TEST_P(CodecTest, RoundTripsInSlicesOfAnySize) {
    const std::pair<const char*, Bytes> data[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"random", randomBytes(5000)},
        {"smooth", smoothBytes(200000)},
        {"constant", Bytes(70000, 0x5A)},  // long LZW strings and runs, cut by every slice
        {"random, many blocks", randomBytes(300000, 2)},
    };
    ASSERT_NE(decoder, nullptr);
    for (const auto& [name, original] : data) {
        const StripFile strip(GetParam().encode(original));
        for (std::size_t slice :
             {std::size_t(1), std::size_t(7), std::size_t(4099), original.size()}) {
            SCOPED_TRACE(std::string(name) + ", slices of " + std::to_string(slice));
            strip.rewind();
            decoder->begin(strip.file, strip.size);
            Bytes out;
            ASSERT_EQ(
                decodeInSlices(*decoder, original.size(), std::max<std::size_t>(slice, 1), out),
                DecodeStatus::Ok);
            EXPECT_EQ(out, original);
            unsigned char extra;
            EXPECT_EQ(decoder->fill(&extra, 1), DecodeStatus::Short);
        }
    }
}

TEST_P(CodecTest, ShortWhenTheDataEndEarly) {
    const Bytes original = randomBytes(100000, 3);
    const Bytes full = GetParam().encode(original);
    const Bytes half(full.begin(), full.begin() + std::ptrdiff_t(full.size() / 2));
    const StripFile cut(half);
    const StripFile cutFile(half, {});  // the file itself ends inside the strip
    for (auto [file, claimed] : {std::pair(&cut, half.size()), std::pair(&cutFile, full.size())}) {
        decoder->begin(file->file, claimed);
        Bytes out;
        EXPECT_EQ(decodeInSlices(*decoder, original.size(), 4099, out), DecodeStatus::Short);
    }
}

TEST_P(CodecTest, ReadsNothingPastItsStrip) {
    const Bytes original = randomBytes(200000, 4);  // more than one 64 KiB block of input
    const Bytes compressed = GetParam().encode(original);
    // The junk after the strip is a whole strip again, which would decode if it were read.
    const StripFile strip(compressed, compressed);
    decoder->begin(strip.file, strip.size);
    Bytes out;
    ASSERT_EQ(decodeInSlices(*decoder, original.size(), 65536, out), DecodeStatus::Ok);
    EXPECT_EQ(out, original);
    unsigned char extra;
    EXPECT_EQ(decoder->fill(&extra, 1), DecodeStatus::Short);
    EXPECT_LE(std::ftell(strip.file), strip.start + long(strip.size));
}

TEST_P(CodecTest, BeginStartsAFreshStrip) {
    const Bytes first(70000, 0x33), second = randomBytes(20000, 5);
    const StripFile a(GetParam().encode(first)), b(GetParam().encode(second));
    Bytes out;
    decoder->begin(a.file, a.size);
    ASSERT_EQ(decodeInSlices(*decoder, 1001, 1001, out), DecodeStatus::Ok);  // inside a run
    decoder->begin(b.file, b.size);
    ASSERT_EQ(decodeInSlices(*decoder, second.size(), second.size(), out), DecodeStatus::Ok);
    EXPECT_EQ(out, second);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// Codes of the given widths, most significant bit first.
Bytes lzwCodes(const std::vector<std::pair<unsigned, unsigned>>& codes) {
    Bytes out;
    std::uint32_t acc = 0;
    unsigned count = 0;
    for (auto [code, width] : codes) {
        acc = acc << width | code;
        for (count += width; count >= 8; count -= 8)
            out.push_back(std::uint8_t(acc >> (count - 8)));
    }
    if (count > 0) out.push_back(std::uint8_t(acc << (8 - count)));
    return out;
}

// A Clear and single-byte codes only: after the 254th the decoder's table holds 511 entries,
// so TIFF's early change makes the later codes 10 bits wide.
Bytes lzwLiterals(std::size_t n) {
    std::vector<std::pair<unsigned, unsigned>> codes{{256, 9}};
    for (std::size_t k = 1; k <= n; ++k) codes.push_back({unsigned(k % 256), k <= 254 ? 9u : 10u});
    codes.push_back({257, 10});
    return lzwCodes(codes);
}

Bytes literalBytes(std::size_t n) {
    Bytes b(n);
    for (std::size_t k = 1; k <= n; ++k) b[k - 1] = std::uint8_t(k % 256);
    return b;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct KnownStream {
    const char* name;
    int compression;
    Bytes stream;
    std::size_t ask;
    DecodeStatus status;
    Bytes expected;  // the first bytes of what is decoded
};

std::vector<KnownStream> knownStreams() {
    constexpr auto Ok = DecodeStatus::Ok, Short = DecodeStatus::Short,
                   Corrupt = DecodeStatus::Corrupt;
    const unsigned A = 'A', B = 'B';
    std::vector<KnownStream> cases = {
        // Readers differ on such a stream (libtiff makes a string of the first code).
        {"LZW, no initial Clear",
         5,
         lzwCodes({{A, 9}, {B, 9}, {258, 9}, {257, 9}}),
         4,
         Corrupt,
         {}},
        {"LZW, code of the string being defined", 5,
         lzwCodes({{256, 9}, {A, 9}, {B, 9}, {259, 9}, {257, 9}}), 4, Ok, text("ABBB")},
        {"LZW, 9 then 10 bits wide", 5, lzwLiterals(400), 400, Ok, literalBytes(400)},
        {"LZW, no EOI", 5, lzwCodes({{256, 9}, {A, 9}, {B, 9}}), 3, Short, text("AB")},
        {"LZW, nothing after EOI", 5, lzwCodes({{256, 9}, {A, 9}, {257, 9}, {B, 9}}), 2, Short,
         text("A")},
        {"LZW, code beyond the table", 5, lzwCodes({{256, 9}, {A, 9}, {B, 9}, {260, 9}}), 4,
         Corrupt, text("AB")},
        {"LZW, table code first", 5, lzwCodes({{258, 9}}), 1, Corrupt, {}},
        {"LZW, table code after Clear", 5, lzwCodes({{256, 9}, {A, 9}, {256, 9}, {258, 9}}), 2,
         Corrupt, text("A")},
        {"PackBits, literal of 1", 32773, {0x00, 'a'}, 1, Ok, text("a")},
        {"PackBits, literal of 128", 32773, cat({{0x7F}, literalBytes(128)}), 128, Ok,
         literalBytes(128)},
        {"PackBits, repeat of 2", 32773, {0xFF, 'x'}, 2, Ok, text("xx")},
        {"PackBits, repeat of 128", 32773, {0x81, 'y'}, 128, Ok, Bytes(128, 'y')},
        {"PackBits, -128 is skipped",
         32773,
         {0x80, 0x01, 'a', 'b', 0x80, 0x80, 0xFE, 'c'},
         5,
         Ok,
         text("abccc")},
        {"PackBits, cut in a literal", 32773, {0x03, 'a', 'b'}, 4, Short, text("ab")},
        {"PackBits, cut after a repeat's count",
         32773,
         {0x01, 'a', 'b', 0xFD},
         3,
         Short,
         text("ab")},
    };
#ifdef TIFF2DPX_HAVE_ZLIB
    const Bytes original = randomBytes(1000);
    Bytes header = deflateEncode(original), block = header;
    header[0] ^= 1;    // breaks the header's check bits
    block[2] |= 0x06;  // block type 3, which does not exist
    cases.push_back({"Deflate, damaged header", 8, header, 1000, Corrupt, {}});
    cases.push_back({"Deflate, invalid block type", 8, block, 1000, Corrupt, {}});
#endif
    return cases;
}

TEST(StripDecoders, DecodeKnownStreams) {
    for (const KnownStream& c : knownStreams()) {
        const StripFile strip(c.stream);
        for (std::size_t slice : {std::size_t(1), c.ask}) {
            SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
            auto decoder = makeDecoder(c.compression);
            ASSERT_NE(decoder, nullptr);
            strip.rewind();
            decoder->begin(strip.file, strip.size);
            Bytes out;
            EXPECT_EQ(decodeInSlices(*decoder, c.ask, slice, out), c.status);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + std::ptrdiff_t(c.expected.size())),
                      c.expected);
        }
    }
}

TEST(StripDecoders, LzwAtEveryLengthAcrossWidthChangesAndClears) {
    // These random bytes reach 10, 11 and 12 bits after some 260, 780 and 1830 bytes, and
    // fill the table (the first Clear) after 3947.
    const Bytes data = randomBytes(4200, 6);
    auto decoder = makeDecoder(5);
    StripFile strip({}, {});
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const Bytes original(data.begin(), data.begin() + std::ptrdiff_t(n));
        strip.replace(lzwEncode(original));
        decoder->begin(strip.file, strip.size);
        Bytes out;
        ASSERT_EQ(decodeInSlices(*decoder, n, n + 1, out), DecodeStatus::Ok) << n << " bytes";
        ASSERT_EQ(out, original) << n << " bytes";
        unsigned char extra;
        ASSERT_EQ(decoder->fill(&extra, 1), DecodeStatus::Short) << n << " bytes";
    }
}

TEST(StripDecoders, WhichCompressionsDecode) {
#ifdef TIFF2DPX_HAVE_ZLIB
    const bool zlib = true;
#else
    const bool zlib = false;
#endif
    const std::pair<int, bool> cases[] = {{1, false}, {2, false},    {5, true},     {7, false},
                                          {8, zlib},  {32773, true}, {32946, zlib}, {34712, false}};
    for (auto [compression, decodable] : cases) {
        EXPECT_EQ(tiff_codecs::canDecode(compression), decodable) << compression;
        EXPECT_EQ(makeDecoder(compression) != nullptr, decodable) << compression;
    }
    const unsigned char oldStyle[2] = {0x00, 0x01}, newStyle[2] = {0x80, 0x00},
                        zeros[2] = {0x00, 0x00};
    EXPECT_TRUE(tiff_codecs::isOldStyleLzw(oldStyle));
    EXPECT_FALSE(tiff_codecs::isOldStyleLzw(newStyle));
    EXPECT_FALSE(tiff_codecs::isOldStyleLzw(zeros));
}

// Samples in file order, and in host order as the decoder hands them to the predictor.
Bytes sampleBytes(const std::vector<std::uint16_t>& samples, int bps, bool littleEndian) {
    Bytes out;
    for (std::uint16_t s : samples) put(out, s, bps / 8, littleEndian);
    return out;
}

Bytes hostBytes(const std::vector<std::uint16_t>& samples, int bps) {
    Bytes out(samples.size() * std::size_t(bps / 8));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (bps == 8)
            out[i] = std::uint8_t(samples[i]);
        else
            std::memcpy(&out[2 * i], &samples[i], 2);
    }
    return out;
}

TEST(StripDecoders, HorizontalPredictor) {
    struct Case {
        int bps, spp, width;
        bool littleEndian;
        std::vector<std::uint16_t> row, differenced;
    };
    std::vector<Case> cases = {
        {8, 1, 3, true, {10, 20, 5}, {10, 10, 241}},
        {8, 3, 3, true, {1, 2, 3, 4, 4, 4, 0, 0, 0}, {1, 2, 3, 3, 2, 1, 252, 252, 252}},
        {16, 1, 3, true, {1000, 0, 65535}, {1000, 64536, 65535}},
        {16, 3, 2, false, {0, 65535, 1, 65535, 0, 2}, {0, 65535, 1, 65535, 1, 1}},
    };
    // Random rows of every depth and sample count, with no known differences to compare.
    std::mt19937 random(8);
    for (int bps : {8, 16})
        for (int spp : {1, 2, 3, 4}) {
            std::vector<std::uint16_t> row(std::size_t(37 * spp));
            for (auto& s : row) s = std::uint16_t(random() >> (bps == 8 ? 24 : 16));
            cases.push_back({bps, spp, 37, spp % 2 == 0, row, {}});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " bits, " + std::to_string(c.spp) + " samples");
        std::vector<std::uint16_t> twoRows = c.row;  // the second row must start afresh
        twoRows.insert(twoRows.end(), c.row.begin(), c.row.end());
        Bytes strip = sampleBytes(twoRows, c.bps, c.littleEndian);
        applyHorizontalPredictor(strip, c.width, c.spp, c.bps, c.littleEndian);

        std::vector<std::uint16_t> differenced(twoRows.size());
        for (std::size_t i = 0; i < differenced.size(); ++i)
            differenced[i] = c.bps == 8       ? strip[i]
                             : c.littleEndian ? std::uint16_t(strip[2 * i] | strip[2 * i + 1] << 8)
                                              : std::uint16_t(strip[2 * i] << 8 | strip[2 * i + 1]);
        if (!c.differenced.empty()) {
            EXPECT_EQ(std::vector<std::uint16_t>(
                          differenced.begin(), differenced.begin() + std::ptrdiff_t(c.row.size())),
                      c.differenced);
        }
        Bytes host = hostBytes(differenced, c.bps);
        const std::size_t rowBytes = host.size() / 2;
        for (int r = 0; r < 2; ++r)
            tiff_codecs::undoHorizontalPredictor(host.data() + std::size_t(r) * rowBytes,
                                                 std::size_t(c.width), c.spp, c.bps);
        EXPECT_EQ(host, hostBytes(twoRows, c.bps));
    }
}

}  // namespace
