// The strip decoders: round trips through the fixture encoders, slices of any size, the ends
// of the data, damage, and the predictor.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "tiff/byte_source.h"
#include "tiff/codecs/codec.h"
#include "tiff/codecs/compressions.h"
#include "tiff/codecs/jpeg.h"
#include "tiff/codecs/predictor.h"
#include "tiff/decode_pipeline.h"
#include "tiff_encoders.h"

using namespace fixture;
using tiff_codecs::Codec;
using tiff_codecs::CodecInput;
using tiff_codecs::DecodeStatus;
using tiff_codecs::makeCodec;

namespace {

// The fixed seed makes a failure repeatable, since std::mt19937 yields the same sequence with
// every standard library. Tests pass different seeds where they want unrelated data.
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
    // The step of i / 8 raises the ramp by one every four samples, and the noise adds 0 to 3. For
    // 200000 bytes the largest possible value is 20000 + 24999 + 3 = 45002, which still fits 16
    // bits. Testing i + 1 < n keeps n = 0 from wrapping; an odd n leaves its last byte zero.
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        const unsigned v = unsigned(20000 + i / 8 + random() % 4);
        b[i] = std::uint8_t(v);
        b[i + 1] = std::uint8_t(v >> 8);
    }
    return b;
}

// Decodes `total` bytes of `stream` in output slices of `slice` bytes, the stream handed over in
// pieces of `piece` bytes as the codec asks for more; stops at the first status other than Ok.
DecodeStatus decodeInSlices(Codec& codec, const Bytes& stream, std::size_t total, std::size_t slice,
                            Bytes& out, std::size_t piece = SIZE_MAX) {
    // The buffer has its full size from the start, so after a failure it still holds `total`
    // bytes: what was decoded, then zeros. DecodeKnownStreams relies on this when it compares a
    // prefix.
    out.assign(total, 0);
    std::size_t given = std::min(piece, stream.size());
    // The third field tells the codec that no input follows this piece. A stream of 3 bytes in
    // pieces of 1 sets it with the third piece; a stream that fits in one piece sets it at once.
    CodecInput in{stream.data(), stream.data() + given, given == stream.size()};
    // With `total` 0 the codec is not called at all and the result is Ok. Otherwise `slice` must
    // be above 0, or `at` would not advance.
    for (std::size_t at = 0; at < total; at += slice) {
        unsigned char* p = out.data() + at;
        unsigned char* const end = out.data() + std::min(total, at + slice);
        DecodeStatus s;
        // The codec moves p forward as it writes, so a call repeated after NeedInput carries on
        // inside the same slice. The loop counts on the codec not answering NeedInput once it has
        // been told the input is complete.
        while ((s = codec.decode(in, p, end)) == DecodeStatus::NeedInput) {
            EXPECT_EQ(in.pos, in.end) << "asked for more before using what it had";
            const std::size_t n = std::min(piece, stream.size() - given);
            in = {stream.data() + given, stream.data() + given + n, given + n == stream.size()};
            given += n;
        }
        // Ok promises a full slice, which is what the check of p against `end` holds the codec to.
        // A partly filled slice has to come back as another status.
        if (s != DecodeStatus::Ok) return s;
        EXPECT_EQ(p, end);
    }
    return DecodeStatus::Ok;
}

// One more byte after the end of what was decoded.
DecodeStatus oneMore(Codec& codec, CodecInput& in) {
    // The codec keeps its state from the decoding before, so this shows whether it would produce
    // output beyond the expected length, such as the rest of a run that is still pending.
    unsigned char extra, *p = &extra;
    return codec.decode(in, p, p + 1);
}

struct CodecCase {
    const char* name;
    int compression;
    // A plain function pointer, to which lambdas without captures convert. That lets one row of
    // the table pass deflateEncode a second argument.
    Bytes (*encode)(const Bytes&);
};

// A codec whose library is not in the build has no row here, so its tests do not exist rather than
// being skipped.
const CodecCase kCodecs[] = {
    {"Lzw", 5, lzwEncode},
    {"PackBits", 32773, packBitsEncode},
#ifdef TIFF2DPX_HAVE_ZLIB
    {"Deflate", 8, [](const Bytes& d) { return deflateEncode(d); }},
    {"OldDeflate", 32946, [](const Bytes& d) { return deflateEncode(d, 9); }},
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
    {"Zstd", 50000, zstdEncode},
#endif
#ifdef TIFF2DPX_HAVE_LZMA
    {"Lzma", 34925, lzmaEncode},
#endif
};

class CodecTest : public testing::TestWithParam<CodecCase> {
  protected:
    // GoogleTest constructs the fixture anew for each test, so tests share no decoder. Inside a
    // test one decoder serves many blocks, with begin() called before each of them.
    std::unique_ptr<Codec> decoder = makeCodec(GetParam().compression);
};

TEST_P(CodecTest, RoundTripsInSlicesAndPiecesOfAnySize) {
    const std::pair<const char*, Bytes> data[] = {
        {"empty", {}},
        {"one byte", {0x42}},
        {"random", randomBytes(5000)},
        {"smooth", smoothBytes(200000)},
        {"constant", Bytes(70000, 0x5A)},  // long LZW strings and runs, cut by every slice
        {"random, many blocks", randomBytes(300000, 2)},
    };
    // A null decoder has to end the test here, before the loops dereference it.
    ASSERT_NE(decoder, nullptr);
    for (const auto& [name, original] : data) {
        const Bytes stream = GetParam().encode(original);
        for (std::size_t slice :
             {std::size_t(1), std::size_t(7), std::size_t(4099), original.size()})
            for (std::size_t piece :
                 {std::size_t(1), std::size_t(5), std::size_t(65536), SIZE_MAX}) {
                // This drops slices of 1 byte with pieces of 1 or 5 bytes for the three large
                // inputs. The random input of exactly 5000 bytes still runs every combination.
                if (slice < 7 && piece < 7 && original.size() > 5000) continue;  // slow, no news
                SCOPED_TRACE(std::string(name) + ", slices of " + std::to_string(slice) +
                             ", pieces of " + std::to_string(piece));
                decoder->begin();
                Bytes out;
                // The last slice size is original.size(), which is 0 for the empty case; the
                // maximum turns it into 1.
                ASSERT_EQ(decodeInSlices(*decoder, stream, original.size(),
                                         std::max<std::size_t>(slice, 1), out, piece),
                          DecodeStatus::Ok);
                EXPECT_EQ(out, original);
                // An empty input marked as complete: the decoder can draw on nothing but its own
                // state, and must fail instead of inventing a byte. The begin() of the next round
                // then has to recover from that failure.
                CodecInput rest{stream.data() + stream.size(), stream.data() + stream.size(), true};
                EXPECT_EQ(oneMore(*decoder, rest), DecodeStatus::Failed);
            }
    }
}

TEST_P(CodecTest, ShortWhenTheDataEndEarly) {
    const Bytes original = randomBytes(100000, 3);
    const Bytes full = GetParam().encode(original);
    const Bytes half(full.begin(), full.begin() + std::ptrdiff_t(full.size() / 2));
    // In pieces of 3 bytes the decoder learns late that the input is complete, after several
    // NeedInput answers; in one piece it knows from the first call. Both must end in Failed, not
    // in Ok with zeros left in the output.
    for (std::size_t piece : {std::size_t(3), SIZE_MAX}) {
        decoder->begin();
        Bytes out;
        EXPECT_EQ(decodeInSlices(*decoder, half, original.size(), 4099, out, piece),
                  DecodeStatus::Failed);
    }
}

// A block's input hands the codec its bytes and none of what follows them, also where the file
// ends inside the block.
TEST_P(CodecTest, ReadsNothingPastItsBlock) {
    const Bytes original = randomBytes(200000, 4);  // more than one 64 KiB piece of input
    const Bytes compressed = GetParam().encode(original);
    WorkDir dir;
    // The bytes after the block are the block again, which would decode if they were read.
    Bytes file(100 + 2 * compressed.size(), 0xA5);
    // The layout is 100 filler bytes, the block, then its copy, so a block read from the wrong
    // offset would start with filler.
    std::copy(compressed.begin(), compressed.end(), file.begin() + 100);
    std::copy(compressed.begin(), compressed.end(), file.begin() + 100 + long(compressed.size()));
    const std::string path = dir.write("blocks", file);
    tiff::ByteSource source;
    ASSERT_TRUE(source.open(path.c_str()));
    tiff::BlockInput input;
    input.fromSource(source, 100, compressed.size());
    decoder->begin();
    Bytes out(original.size());
    ASSERT_TRUE(input.decode(*decoder, out.data(), out.size()));
    EXPECT_EQ(out, original);
    unsigned char extra;
    // PackBits has no end code, so for it the byte count given to fromSource is what stops the
    // decoder from running on into the copy.
    EXPECT_FALSE(input.decode(*decoder, &extra, 1));

    // Cut inside the block: the block decodes short.
    const std::string cut =
        dir.write("cut", Bytes(file.begin(), file.begin() + long(100 + compressed.size() / 2)));
    tiff::ByteSource cutSource;
    ASSERT_TRUE(cutSource.open(cut.c_str()));
    // The same input object is pointed at the cut file with the full byte count, so the file ends
    // before the count is used up.
    input.fromSource(cutSource, 100, compressed.size());
    decoder->begin();
    EXPECT_FALSE(input.decode(*decoder, out.data(), out.size()));
}

TEST_P(CodecTest, BeginStartsAFreshBlock) {
    const Bytes first(70000, 0x33), second = randomBytes(20000, 5);
    const Bytes a = GetParam().encode(first), b = GetParam().encode(second);
    Bytes out;
    decoder->begin();
    // 1001 bytes stop in the middle of a repeat. With PackBits runs of 128, for example, seven
    // runs give 896 bytes and the eighth is left after 105. If begin() kept the remainder, the
    // second block would start with 0x33.
    ASSERT_EQ(decodeInSlices(*decoder, a, 1001, 1001, out), DecodeStatus::Ok);  // inside a run
    decoder->begin();
    ASSERT_EQ(decodeInSlices(*decoder, b, second.size(), second.size(), out), DecodeStatus::Ok);
    EXPECT_EQ(out, second);
}

// The names become part of the test names, so they must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecTest, testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// Codes of the given widths, most significant bit first.
Bytes lzwCodes(const std::vector<std::pair<unsigned, unsigned>>& codes) {
    Bytes out;
    std::uint32_t acc = 0;
    unsigned count = 0;
    for (auto [code, width] : codes) {
        // At most 7 bits wait from earlier codes, so a code of up to 12 bits fits easily. Older
        // bits stay in the accumulator's upper part, where the cast to a byte drops them. Codes
        // 256 and 65 of 9 bits give 0x80, 0x10 and two waiting bits, 01.
        acc = acc << width | code;
        for (count += width; count >= 8; count -= 8)
            out.push_back(std::uint8_t(acc >> (count - 8)));
    }
    // The waiting bits move to the top of the last byte and zeros fill the rest: 01 becomes 0x40.
    if (count > 0) out.push_back(std::uint8_t(acc << (8 - count)));
    return out;
}

// A Clear and single-byte codes only: after the 254th the decoder's table holds 511 entries,
// so TIFF's early change makes the later codes 10 bits wide.
Bytes lzwLiterals(std::size_t n) {
    std::vector<std::pair<unsigned, unsigned>> codes{{256, 9}};
    for (std::size_t k = 1; k <= n; ++k) codes.push_back({unsigned(k % 256), k <= 254 ? 9u : 10u});
    // The end code is written 10 bits wide, which matches the decoder for n from 254 to 765. With
    // fewer codes it would still expect 9 bits, with more it would expect 11.
    codes.push_back({257, 10});
    return lzwCodes(codes);
}

// The bytes that lzwLiterals(n) decodes to: 1, 2, up to 255, then 0, 1 and so on.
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
    // How many bytes the decoder is asked for. The streams that end early ask for more than they
    // hold, so that the end is reached.
    std::size_t ask;
    DecodeStatus status;
    Bytes expected;  // the first bytes of what is decoded
};

std::vector<KnownStream> knownStreams() {
    // Both names stand for the same status: they record in the table why a stream fails, while the
    // decoder reports no difference.
    constexpr auto Ok = DecodeStatus::Ok, Short = DecodeStatus::Failed,
                   Corrupt = DecodeStatus::Failed;
    const unsigned A = 'A', B = 'B';
    // After a Clear the first free code is 258. In Clear, A, B, 259 the B defines 258 as AB, and
    // 259 is used while it is being defined: the previous string B plus its own first byte, BB,
    // giving ABBB. In the same position 260 lies one beyond what can be defined, so it fails.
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
    // The copy is made before either is damaged, so each stream has a single defect. The type bits
    // follow the two header bytes and the final-block bit, hence the mask 0x06 on byte 2.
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
        for (std::size_t slice : {std::size_t(1), c.ask}) {
            SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice));
            auto decoder = makeCodec(c.compression);
            ASSERT_NE(decoder, nullptr);
            decoder->begin();
            Bytes out;
            // `slice` is passed for the input pieces as well, so the first round moves one byte at
            // a time on both sides.
            EXPECT_EQ(decodeInSlices(*decoder, c.stream, c.ask, slice, out, slice), c.status);
            // Output before the failure counts too: the bytes decoded up to that point must be
            // right.
            EXPECT_EQ(Bytes(out.begin(), out.begin() + std::ptrdiff_t(c.expected.size())),
                      c.expected);
        }
    }
}

TEST(StripDecoders, LzwAtEveryLengthAcrossWidthChangesAndClears) {
    // These random bytes reach 10, 11 and 12 bits after some 260, 780 and 1830 bytes, and
    // fill the table (the first Clear) after 3947.
    const Bytes data = randomBytes(4200, 6);
    auto decoder = makeCodec(5);
    // Each length stops the codes at another point of the table's growth, so streams end just
    // before, at and just after the width changes and the Clear. The slice of n + 1 bytes keeps
    // the step above 0 for n = 0.
    for (std::size_t n = 0; n <= data.size(); ++n) {
        const Bytes original(data.begin(), data.begin() + std::ptrdiff_t(n));
        const Bytes stream = lzwEncode(original);
        decoder->begin();
        Bytes out;
        // Out of step with the codes: pieces of 7 bytes.
        ASSERT_EQ(decodeInSlices(*decoder, stream, n, n + 1, out, 7), DecodeStatus::Ok)
            << n << " bytes";
        ASSERT_EQ(out, original) << n << " bytes";
        CodecInput rest{stream.data() + stream.size(), stream.data() + stream.size(), true};
        ASSERT_EQ(oneMore(*decoder, rest), DecodeStatus::Failed) << n << " bytes";
    }
}

TEST(StripDecoders, WhichCompressionsDecode) {
#ifdef TIFF2DPX_HAVE_ZLIB
    const bool zlib = true;
#else
    const bool zlib = false;
#endif
    const bool jpeg = tiff_codecs::JpegDecoder::available();
#ifdef TIFF2DPX_HAVE_ZSTD
    const bool zstd = true;
#else
    const bool zstd = false;
#endif
#ifdef TIFF2DPX_HAVE_LZMA
    const bool lzma = true;
#else
    const bool lzma = false;
#endif
#ifdef TIFF2DPX_HAVE_WEBP
    const bool webp = true;
#else
    const bool webp = false;
#endif
    // The table's column against the build's libraries; JPEG and WebP need their block's width.
    const std::pair<int, bool> cases[] = {
        {1, true},     {2, false},    {5, true},      {6, false},     {7, jpeg},
        {8, zlib},     {32773, true}, {32946, zlib},  {34712, false}, {34925, lzma},
        {50000, zstd}, {50001, webp}, {50002, false}, {12345, false}};
    // The table and the factory are separate answers to the same question and must agree, also for
    // 12345, a number outside the known compressions.
    for (auto [compression, decodable] : cases) {
        EXPECT_EQ(tiff_codecs::compressionRow(compression).built, decodable) << compression;
        tiff_codecs::CodecSetup setup;
        setup.compression = compression;
        setup.width = 16;
        EXPECT_EQ(makeCodec(setup) != nullptr, decodable) << compression;
    }
    // Both streams start with Clear, 256 in 9 bits. Packed from the low bit it is 0x00 and then a
    // set lowest bit; packed from the high bit it is 0x80, 0x00. Two zero bytes hold a Clear in
    // neither order, so they must not count as old style.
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

// Copying the 16-bit value's own memory gives host order without asking which order that is.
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
        // An empty `differenced` means that the row has no known answer and is checked by the
        // round trip alone.
        std::vector<std::uint16_t> row, differenced;
    };
    // Differences are taken per sample of neighbouring pixels and wrap at the sample's depth: 5 -
    // 20 is 241 in 8 bits, and 0 - 1000 is 64536 in 16 bits.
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
            // Odd sample counts are big-endian and even ones little-endian, so the random 16-bit
            // rows cover both byte orders.
            cases.push_back({bps, spp, 37, spp % 2 == 0, row, {}});
        }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + " bits, " + std::to_string(c.spp) + " samples");
        // For the row 10, 20, 5 the second row must begin with 10 again; a difference carried
        // across the row's end would give 10 - 5 = 5.
        std::vector<std::uint16_t> twoRows = c.row;  // the second row must start afresh
        twoRows.insert(twoRows.end(), c.row.begin(), c.row.end());
        Bytes strip = sampleBytes(twoRows, c.bps, c.littleEndian);
        applyHorizontalPredictor(strip, c.width, c.spp, c.bps, c.littleEndian);

        std::vector<std::uint16_t> differenced(twoRows.size());
        // Samples are assembled from the file's byte order by hand, which is the state the
        // predictor's input must be in: differences apply to whole 16-bit values, so undoing them
        // on swapped bytes would carry wrongly.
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
        // undoHorizontalPredictor works in place on one row, with the width in pixels, so the
        // caller steps through the rows. Comparing both rows afterwards also covers the second
        // one, which the known differences leave out.
        for (int r = 0; r < 2; ++r)
            tiff_codecs::undoHorizontalPredictor(host.data() + std::size_t(r) * rowBytes,
                                                 std::size_t(c.width), c.spp, c.bps);
        EXPECT_EQ(host, hostBytes(twoRows, c.bps));
    }
}

}  // namespace
