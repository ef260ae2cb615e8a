// The codecs of the libraries: Deflate blocks inflated at once (libdeflate) against zlib's
// streaming on every kind of stream, damaged ones included; WebP blocks, alone and end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff/codecs/codec.h"
#include "tiff_encoders.h"

#ifdef TIFF2DPX_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef TIFF2DPX_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef TIFF2DPX_HAVE_WEBP
#include <webp/decode.h>
#endif

using namespace fixture;
using tiff_codecs::Codec;
using tiff_codecs::CodecInput;
using tiff_codecs::DecodeStatus;

namespace {

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t(i / 64 + (random() >> 29));
    return b;
}

// What a decoding gave: its last status and the bytes written before it.
struct Result {
    DecodeStatus status;
    Bytes written;
    bool operator==(const Result& o) const { return status == o.status && written == o.written; }
};

std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "status " << int(r.status) << ", " << r.written.size() << " bytes";
}

// `total` bytes asked in slices of `slice`, the stream handed over in pieces of `piece`, as the
// codec asks for more and, `withMore`, as it takes them itself.
Result decode(Codec& codec, const Bytes& stream, std::size_t total, std::size_t slice,
              std::size_t piece, bool withMore = false) {
    struct Pieces final : tiff_codecs::PieceSource {
        const Bytes* stream;
        std::size_t given, piece;
        bool next(const unsigned char*& data, std::size_t& size) noexcept override {
            size = std::min(piece, stream->size() - given);
            data = stream->data() + given;
            given += size;
            return size > 0;
        }
    } pieces;
    pieces.stream = &stream;
    pieces.piece = piece;
    pieces.given = std::min(piece, stream.size());
    Bytes out(total, 0);
    CodecInput in{stream.data(), stream.data() + pieces.given, pieces.given == stream.size(),
                  withMore ? &pieces : nullptr};
    unsigned char* p = out.data();
    DecodeStatus s = DecodeStatus::Ok;
    for (std::size_t at = 0; at < total && s == DecodeStatus::Ok; at += slice) {
        unsigned char* const end = out.data() + std::min(total, at + slice);
        while ((s = codec.decode(in, p, end)) == DecodeStatus::NeedInput) {
            const unsigned char* data = nullptr;
            std::size_t n = 0;
            pieces.next(data, n);
            in = {data, data + n, pieces.given == stream.size(), in.more};
        }
    }
    out.resize(std::size_t(p - out.data()));
    return {s, out};
}

// Whatever the stream, a block of known size gives what the codec's streaming gives: the same
// rows before any damage and the same status, whether it comes whole or in pieces, asked for
// whole or in slices. Deflate through libdeflate, ZSTD at once into the rows.
void wholeBlocksGiveWhatStreamingGives(int compression, Bytes (*encode)(const Bytes&)) {
    const std::size_t rowBytes = 600, rows = 16, block = rowBytes * rows;
    const Bytes original = noise(block, 1);
    const Bytes good = encode(original);
    auto changed = [&](auto&& change) {
        Bytes b = good;
        change(b);
        return b;
    };
    const std::vector<std::pair<const char*, Bytes>> streams = {
        {"good", good},
        {"cut in half", Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2))},
        {"without its last 4 bytes (a checksum)", Bytes(good.begin(), good.end() - 4)},
        {"last byte changed (a bad checksum)", changed([](Bytes& b) { b.back() ^= 0x55; })},
        {"trailing garbage", changed([](Bytes& b) { b.insert(b.end(), 100, 0xA5); })},
        {"damaged in the middle", changed([](Bytes& b) { b[b.size() / 2] ^= 0xFF; })},
        {"damaged header", changed([](Bytes& b) { b[0] ^= 1; })},
        {"longer than the block", encode(noise(block + 700, 1))},
        {"shorter than the block", encode(Bytes(original.begin(), original.end() - 700))},
        {"empty", {}},
    };
    tiff_codecs::CodecSetup setup;
    setup.compression = compression;
    setup.rowBytes = rowBytes;
    for (const auto& [name, stream] : streams)
        for (std::size_t slice : {block, std::size_t(1000)})
            for (std::size_t piece : {SIZE_MAX, std::size_t(4096)})
                for (bool withMore : {false, true}) {
                    SCOPED_TRACE(std::string(name) + ", slices of " + std::to_string(slice) +
                                 ", pieces of " + std::to_string(piece) +
                                 (withMore ? " taken" : ""));
                    const auto whole = tiff_codecs::makeCodec(setup);
                    const auto streaming = tiff_codecs::makeCodec(compression);
                    ASSERT_TRUE(whole && streaming);
                    whole->startBlock(rows);
                    streaming->begin();
                    const Result got = decode(*whole, stream, block, slice, piece, withMore);
                    EXPECT_EQ(got, decode(*streaming, stream, block, slice, piece));
                    if (std::string(name) == "good") {
                        EXPECT_EQ(got.written, original);
                    }
                }
}

#ifdef TIFF2DPX_HAVE_ZLIB
TEST(DeflateBlocks, WholeBlocksGiveWhatZlibGives) {
    wholeBlocksGiveWhatStreamingGives(8, [](const Bytes& d) { return deflateEncode(d); });
}

// Blocks too large to be held are inflated by zlib as they come.
TEST(DeflateBlocks, LargeBlocksAreStreamed) {
    const std::size_t rowBytes = 6000 * 6, rows = 64;  // 2.3 MB
    const Bytes original = noise(rowBytes * rows, 2);
    const Bytes stream = deflateEncode(original);
    tiff_codecs::CodecSetup setup;
    setup.compression = 8;
    setup.rowBytes = rowBytes;
    const auto codec = tiff_codecs::makeCodec(setup);
    codec->startBlock(rows);
    const Result got = decode(*codec, stream, original.size(), 65536, 65536, true);
    EXPECT_EQ(got.status, DecodeStatus::Ok);
    EXPECT_EQ(got.written, original);
}
#endif

#ifdef TIFF2DPX_HAVE_ZSTD
TEST(ZstdBlocks, WholeBlocksGiveWhatStreamingGives) {
    wholeBlocksGiveWhatStreamingGives(50000, zstdEncode);
}
#endif

#ifdef TIFF2DPX_HAVE_WEBP
Bytes rgbPicture(int width, int rows) {
    Bytes rgb(std::size_t(width) * std::size_t(rows) * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i * 7 + i / 97);
    return rgb;
}

// libwebp's own decoding of a whole picture.
Bytes webpDecoded(const Bytes& stream, int width, int rows) {
    Bytes rgb(std::size_t(width) * std::size_t(rows) * 3);
    if (!WebPDecodeRGBInto(stream.data(), stream.size(), rgb.data(), rgb.size(), width * 3))
        throw std::runtime_error("WebPDecodeRGBInto failed");
    return rgb;
}

// A block's own picture gives its rows, asked for whole or (over 1 MiB of RGB too) in slices of
// any rows, as libwebp decodes the whole picture; any other picture is damage, and a larger block
// that holds more than its limit is refused.
TEST(WebpBlocks, DecodeTheirPictureOnly) {
    const int width = 40, rows = 10;
    const Bytes rgb = rgbPicture(width, rows);
    const Bytes good = webpEncode(rgb, width, rows);
    const int wide = 16000, tall = 23;  // 1.1 MB of RGB, in few rows
    const Bytes large = rgbPicture(wide, tall);
    const Bytes lossless = webpEncode(large, wide, tall);
    const Bytes lossy = webpEncode(large, wide, tall, 80);
    const Bytes lossyRgb = webpDecoded(lossy, wide, tall);
    struct Case {
        const char* name;
        Bytes stream;
        std::uint32_t width;
        std::size_t rows;
        DecodeStatus status;
        const Bytes* picture;
        std::size_t heldLimit;
        tiff::Failure fault = tiff::Failure::None;  // None for damage
    };
    const std::size_t held = tiff_codecs::webpHeldBytes(wide, tall, true, lossless.size());
    const Case cases[] = {
        {"its own picture", good, width, rows, DecodeStatus::Ok, &rgb, 0},
        {"another width", good, width + 1, rows, DecodeStatus::Failed, nullptr, 0},
        {"other rows", good, width, rows - 1, DecodeStatus::Failed, nullptr, 0},
        {"cut short", Bytes(good.begin(), good.begin() + std::ptrdiff_t(good.size() / 2)), width,
         rows, DecodeStatus::Failed, nullptr, 0},
        {"not WebP", Bytes(good.size(), 0x5A), width, rows, DecodeStatus::Failed, nullptr, 0},
        {"a larger lossless one", lossless, wide, tall, DecodeStatus::Ok, &large, held},
        {"a larger lossy one", lossy, wide, tall, DecodeStatus::Ok, &lossyRgb, held},
        {"a larger one cut short",
         Bytes(lossless.begin(), lossless.begin() + std::ptrdiff_t(lossless.size() / 2)), wide,
         tall, DecodeStatus::Failed, nullptr, held},
        {"a larger lossless one over its limit", lossless, wide, tall, DecodeStatus::Failed,
         nullptr, held - 1, tiff::Failure::CompressionKind},
    };
    for (const Case& c : cases) {
        const std::size_t total = std::size_t(c.width) * c.rows * 3;
        // Larger ones in slices of one row, of a row and a byte, of 10 rows and all of them.
        const std::vector<std::size_t> slices =
            c.rows > rows
                ? std::vector<std::size_t>{c.width * 3, c.width * 3 + 1, c.width * 30, total}
                : std::vector<std::size_t>{1, c.width * 3, total};
        for (std::size_t slice : slices)
            for (std::size_t piece : {std::size_t(7), SIZE_MAX}) {
                SCOPED_TRACE(std::string(c.name) + ", slices of " + std::to_string(slice) +
                             ", pieces of " + std::to_string(piece));
                tiff_codecs::CodecSetup setup;
                setup.compression = 50001;
                setup.width = c.width;
                setup.webpHeldLimit = c.heldLimit;
                const auto codec = tiff_codecs::makeCodec(setup);
                ASSERT_NE(codec, nullptr);
                codec->startBlock(c.rows);
                const Result got = decode(*codec, c.stream, total, slice, piece);
                EXPECT_EQ(got.status, c.status);
                EXPECT_EQ(codec->fault(), c.fault);
                if (c.status == DecodeStatus::Ok) {
                    EXPECT_EQ(got.written, *c.picture);
                }
            }
    }
}

BlockCoding webpCoding() {
    BlockCoding coding;
    coding.compression = 50001;
    coding.encode = [](Bytes block, int width, int spp) {
        const int rows = int(block.size() / std::size_t(width * spp));
        return webpEncode(block, width, rows);
    };
    return coding;
}

// 8-bit RGB in WebP tiles converts; what WebP in TIFF does not hold is refused by name.
TEST(WebpBlocks, TilesEndToEnd) {
    // 592 x 592 tiles are more than 1 MiB of RGB, held as they are handed on; a lossless tile of
    // 1024 x 1024 holds 4 MiB of 32-bit pixels inside libwebp besides.
    for (auto [width, height, tileWidth, tileLength] :
         {std::tuple{29, 23, 16, 16}, std::tuple{300, 530, 256, 256},
          std::tuple{1000, 600, 592, 592}, std::tuple{1024, 1024, 1024, 1024}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Image image(width, height, 3, 8, 0);
        WorkDir dir;
        const std::string tif = dir.write(
            "in.tif", tiledTiff(image, tileWidth, tileLength, false, webpCoding()).build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes got = readFile(dir.path("out.dpx"));
        ASSERT_GE(got.size(), 8192u);
        EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), expectedImageData(image, 10));
    }
    struct Refused {
        const char* name;
        int spp, bps;
        bool separate;
    };
    const Refused refused[] = {
        {"16-bit", 3, 16, false},
        {"grey", 1, 8, false},
        {"separate planes", 3, 8, true},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Image image(32, 32, r.spp, r.bps, 0);
        WorkDir dir;
        BlockCoding coding;
        coding.compression = 50001;  // never read: refused before
        const std::string tif =
            dir.write("in.tif", tiledTiff(image, 16, 16, r.separate, coding).build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 45);
        EXPECT_EQ(run.err, scanLines(tif, true) + "Unsupported TIFF: compression 50001 (WebP)\n");
        EXPECT_FALSE(exists(dir.path("out.dpx")));
    }
}

// WebP strips as writers make them, small and larger than a band (one strip, 1.8 MB of RGB),
// lossless and lossy, each strip decoded once: the picture libwebp gives of each strip alone.
TEST(WebpBlocks, StripsEndToEnd) {
    struct Case {
        const char* name;
        int rowsPerStrip;
        float quality;  // lossless below 0
    };
    const Case cases[] = {
        {"lossless strips of 128 rows", 128, -1},
        {"a lossless strip", 0, -1},
        {"a lossy strip", 0, 75},
    };
    const int width = 2000, height = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image(width, height, 3, 8, c.rowsPerStrip);
        image.samples = patternSamples(image);
        Bytes rgb(image.samples.begin(), image.samples.end());
        Image want = image;
        const int rps = c.rowsPerStrip > 0 ? c.rowsPerStrip : height;
        TiffBuilder b;
        std::vector<Value> offsets;
        std::vector<std::uint32_t> counts;
        for (int row = 0; row < height; row += rps) {
            const int rows = std::min(rps, height - row);
            const auto at = rgb.begin() + std::ptrdiff_t(row) * width * 3;
            const Bytes strip(at, at + std::ptrdiff_t(rows) * width * 3);
            const Bytes packed = webpEncode(strip, width, rows, c.quality);
            const Bytes decoded = webpDecoded(packed, width, rows);
            std::copy(decoded.begin(), decoded.end(),
                      want.samples.begin() + std::ptrdiff_t(row) * width * 3);
            counts.push_back(std::uint32_t(packed.size()));
            offsets.push_back(blockOffset(b.addBlock(packed)));
        }
        b.set(256, LONG, {std::uint32_t(width)});
        b.set(257, LONG, {std::uint32_t(height)});
        b.set(258, SHORT, {8, 8, 8});
        b.set(259, SHORT, {50001});
        b.set(262, SHORT, {2});
        b.set(Entry{273, LONG, offsets, std::nullopt});
        b.set(277, SHORT, {3});
        b.set(278, LONG, {std::uint32_t(rps)});
        b.set(279, LONG, counts);
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        for (const char* depth : {"10", "16"}) {
            const RunResult run = runProgram({"-bi", depth, tif, dir.path("out.dpx")});
            ASSERT_EQ(run.status, 0) << run.err;
            const Bytes got = readFile(dir.path("out.dpx"));
            ASSERT_GE(got.size(), 8192u);
            EXPECT_EQ(Bytes(got.begin() + 8192, got.end()),
                      expectedImageData(want, std::atoi(depth)));
        }
    }
}

#if defined(TIFF2DPX_HAVE_ZSTD) && defined(TIFF2DPX_HAVE_LZMA)
// A ZSTD frame of the given window (0: one-shot at level 3, which gives 2 MiB).
Bytes zstdWindowed(const Bytes& block, int windowLog) {
    if (windowLog == 0) return zstdEncode(block);
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
    Bytes out(ZSTD_compressBound(block.size()));
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), block.data(), block.size());
    ZSTD_freeCCtx(c);
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress2 failed");
    out.resize(n);
    return out;
}

// An .xz stream of the given preset: 1 has a 1 MiB dictionary, 6 one of 8 MiB.
Bytes lzmaPreset(const Bytes& block, std::uint32_t preset) {
    Bytes out(lzma_stream_buffer_bound(block.size()));
    std::size_t n = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, block.data(), block.size(),
                                out.data(), &n, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma_easy_buffer_encode failed");
    out.resize(n);
    return out;
}

// A frame that declares a window of 2^windowLog bytes whatever its contents need: streamed with
// a window of 1 MiB, its size not given (as libtiff writes it), its window descriptor then
// raised.
Bytes zstdDeclaring(const Bytes& block, int windowLog) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 20);
    Bytes out(ZSTD_compressBound(block.size()) + 64);
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer i{block.data(), block.size(), 0};
    std::size_t left = ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    while (!ZSTD_isError(left) && (left = ZSTD_compressStream2(c, &o, &none, ZSTD_e_end)) > 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    // The frame header's descriptor byte follows it where it is not a single segment.
    if (ZSTD_isError(left) || out.size() < 6 || (out[4] & 0x20) != 0)
        throw std::runtime_error("no windowed ZSTD frame");
    out[5] = std::uint8_t((windowLog - 10) << 3);
    return out;
}

// An .xz stream of preset 1 whose block header declares an LZMA2 dictionary of `dictSize`.
Bytes lzmaDeclaring(const Bytes& block, std::uint32_t dictSize) {
    Bytes out = lzmaPreset(block, 1);
    unsigned char* header = out.data() + LZMA_STREAM_HEADER_SIZE;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block b{};
    b.check = LZMA_CHECK_CRC64;
    b.filters = filters;
    b.header_size = lzma_block_header_size_decode(header[0]);
    const std::uint32_t size = b.header_size;
    bool ok = lzma_block_header_decode(&b, nullptr, header) == LZMA_OK;
    if (ok) static_cast<lzma_options_lzma*>(filters[0].options)->dict_size = dictSize;
    // The header keeps its size, padded where the new one is shorter.
    ok = ok && lzma_block_header_size(&b) == LZMA_OK && b.header_size <= size;
    b.header_size = size;
    ok = ok && lzma_block_header_encode(&b, header) == LZMA_OK;
    for (std::size_t f = 0; ok && filters[f].id != LZMA_VLI_UNKNOWN; ++f) free(filters[f].options);
    if (!ok) throw std::runtime_error("no LZMA block header to rewrite");
    return out;
}

// 16-bit grey 2048 wide, a gradient that compresses (a stored stream keeps no dictionary).
Image gradient(int height, int spp, int rowsPerStrip) {
    Image image(2048, height, spp, 16, rowsPerStrip);
    for (int i = 0; i < 2048 * height * spp; ++i)
        image.samples.push_back(std::uint16_t(i % 2048 * 31 + i / 2048));
    return image;
}

// What a ZSTD frame or LZMA stream declares it needs is allotted to it: large windows and
// dictionaries, in strips of any size and in separate planes read side by side, convert to the
// picture, up to 1 GiB (a window the block cannot fill is never filled).
TEST(StreamWindows, LargeWindowsConvert) {
    struct Case {
        const char* name;
        int compression, height, rowsPerStrip;
        int first, later;  // ZSTD's windowLog or LZMA's preset, of strip 0 and of the others
    };
    // 600 rows of 2048 16-bit samples are 2.4 MB.
    const Case cases[] = {
        {"ZSTD one-shot strip at level 3", 50000, 600, 0, 0, 0},
        {"ZSTD strip of a 4 MiB window", 50000, 600, 0, 22, 22},
        {"ZSTD 16-row strips", 50000, 600, 16, 0, 0},
        {"ZSTD later strip of a 4 MiB window", 50000, 1200, 600, 20, 22},
        {"ZSTD strip declaring a 2 GiB window", 50000, 600, 0, -31, -31},
        {"LZMA strip of preset 6", 34925, 600, 0, 6, 6},
        {"LZMA 16-row strips of preset 6", 34925, 600, 16, 6, 6},
        {"LZMA later strip of preset 6", 34925, 1200, 600, 1, 6},
        {"LZMA strip declaring a 1.5 GiB dictionary", 34925, 600, 0, -1, -1},
    };
    // Separate planes of 16-bit RGB, a strip a plane: the first is plane 0's.
    const Case planes[] = {
        {"ZSTD planes of 1 MiB windows", 50000, 600, 0, 20, 20},
        {"ZSTD later plane of a 4 MiB window", 50000, 600, 0, 19, 22},
        {"LZMA later plane of preset 6", 34925, 600, 0, 0, 6},
    };
    std::vector<std::pair<Case, int>> all;  // with their samples a pixel
    for (const Case& c : cases) all.push_back({c, 1});
    for (const Case& c : planes) all.push_back({c, 3});
    for (const auto& entry : all) {
        const Case& c = entry.first;  // a name of its own, for the encoder to capture
        SCOPED_TRACE(c.name);
        Image image = gradient(c.height, entry.second, c.rowsPerStrip);
        BlockCoding coding;
        coding.compression = std::uint32_t(c.compression);
        int strip = 0;
        coding.encode = [&](Bytes block, int, int) {
            const int how = strip++ == 0 ? c.first : c.later;
            if (c.compression == 50000)
                return how < 0 ? zstdDeclaring(block, -how) : zstdWindowed(block, how);
            return how < 0 ? lzmaDeclaring(block, 3u << 29) : lzmaPreset(block, std::uint32_t(how));
        };
        WorkDir dir;
        const std::string tif = dir.write("in.tif", planarTiff(image, coding).build());
        const RunResult run = runProgram({"-bi", "16", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes got = readFile(dir.path("out.dpx"));
        ASSERT_GE(got.size(), 8192u);
        EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), expectedImageData(image, 16));
    }
}

// A block that would fill more than 1 GiB of a window or dictionary its stream declares larger
// than that is refused by name: the first before the output opens (65535 x 8200 16-bit grey in
// one strip is 1.07 GB; the probe reads its header only), a later one where it is read, as the
// codec finds it (here against a limit of 1 MiB).
TEST(StreamWindows, PastOneGibibyteAreRefused) {
    const Bytes data = noise(4096, 5);
    struct Case {
        const char* name;
        int compression;
        Bytes stream;
        const char* message;
    };
    const Case cases[] = {
        {"ZSTD declaring a 2 GiB window", 50000, zstdDeclaring(data, 31),
         "Unsupported TIFF: ZSTD window larger than 1 GiB\n"},
        {"LZMA declaring a 1.5 GiB dictionary", 34925, lzmaDeclaring(data, 3u << 29),
         "Unsupported TIFF: LZMA dictionary larger than 1 GiB\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiffBuilder b;
        const int strip = b.addBlock(c.stream);
        b.set(256, LONG, {65535});
        b.set(257, LONG, {8200});
        b.set(258, SHORT, {16});
        b.set(259, SHORT, {std::uint32_t(c.compression)});
        b.set(262, SHORT, {1});
        b.set(Entry{273, LONG, {blockOffset(strip)}, std::nullopt});
        b.set(277, SHORT, {1});
        b.set(278, LONG, {8200});
        b.set(279, LONG, {std::uint32_t(c.stream.size())});
        WorkDir dir;
        const std::string tif = dir.write("in.tif", b.build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 45);
        EXPECT_EQ(run.err, scanLines(tif, true) + c.message);
        EXPECT_FALSE(exists(dir.path("out.dpx")));
    }
    // A later block's stream, decoded against a limit of 1 MiB: 600 rows of 4096 bytes.
    const Bytes block = noise(600 * 4096, 6);
    struct Later {
        const char* name;
        int compression;
        Bytes stream;
        tiff::Failure fault;
    };
    const Later later[] = {
        {"ZSTD of a 1 MiB window", 50000, zstdWindowed(block, 20), tiff::Failure::None},
        {"ZSTD of a 4 MiB window", 50000, zstdWindowed(block, 22), tiff::Failure::ZstdWindow},
        {"LZMA of preset 0", 34925, lzmaPreset(block, 0), tiff::Failure::None},
        {"LZMA of preset 6", 34925, lzmaPreset(block, 6), tiff::Failure::LzmaDictionary},
    };
    for (const Later& c : later) {
        SCOPED_TRACE(c.name);
        tiff_codecs::CodecSetup setup;
        setup.compression = c.compression;
        setup.rowBytes = 4096;
        setup.windowLimit = 1 << 20;
        const auto codec = tiff_codecs::makeCodec(setup);
        ASSERT_NE(codec, nullptr);
        codec->startBlock(600);
        const Result got = decode(*codec, c.stream, block.size(), 64 << 10, 64 << 10);
        EXPECT_EQ(got.status,
                  c.fault == tiff::Failure::None ? DecodeStatus::Ok : DecodeStatus::Failed);
        EXPECT_EQ(codec->fault(), c.fault);
        if (c.fault == tiff::Failure::None) {
            EXPECT_EQ(got.written, block);
        }
    }
}

// YCbCr's data units, a block of them counted in rows of units (a strip of 2 x 2 units 2048 wide
// and 1400 rows is 700 rows of 6144 bytes), through streams of windows and dictionaries large
// and small: the picture is the one its units give uncompressed.
TEST(StreamWindows, YCbCrUnitsConvert) {
    const int width = 2048, height = 1400;
    Bytes units;
    for (int i = 0; i < width / 2 * 6 * height / 2; ++i)
        units.push_back(std::uint8_t(i % 6 < 4 ? i / 6 % 200 + 16 : 128 + (i / 4096) % 32));
    auto tiff = [&](int compression, const Bytes& data) {
        TiffBuilder b;
        const int strip = b.addBlock(data);
        b.set(256, LONG, {width});
        b.set(257, LONG, {height});
        b.set(258, SHORT, {8, 8, 8});
        b.set(259, SHORT, {std::uint32_t(compression)});
        b.set(262, SHORT, {6});
        b.set(Entry{273, LONG, {blockOffset(strip)}, std::nullopt});
        b.set(277, SHORT, {3});
        b.set(278, LONG, {height});
        b.set(279, LONG, {std::uint32_t(data.size())});
        b.set(530, SHORT, {2, 2});
        return b.build();
    };
    WorkDir dir;
    const std::string plain = dir.write("plain.tif", tiff(1, units));
    ASSERT_EQ(runProgram({"-bi", "10", plain, dir.path("plain.dpx")}).status, 0);
    const Bytes want = readFile(dir.path("plain.dpx"));
    struct Case {
        const char* name;
        int compression, how;  // ZSTD's windowLog or LZMA's preset
    };
    const Case cases[] = {
        {"ZSTD of a 2 MiB window", 50000, 21},
        {"ZSTD of a 4 MiB window", 50000, 22},
        {"LZMA of preset 1", 34925, 1},
        {"LZMA of preset 6", 34925, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = c.compression == 50000 ? zstdWindowed(units, c.how)
                                                  : lzmaPreset(units, std::uint32_t(c.how));
        const std::string tif = dir.write("in.tif", tiff(c.compression, data));
        const std::string out = dir.path("out.dpx");
        std::remove(out.c_str());
        const RunResult run = runProgram({"-bi", "10", tif, out});
        ASSERT_EQ(run.status, 0) << run.err;
        const Bytes got = readFile(out);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), Bytes(want.begin() + 8192, want.end()));
    }
}
#endif

// A damaged WebP tile is a read failure.
TEST(WebpBlocks, DamagedTileIsAReadFailure) {
    Image image(32, 32, 3, 8, 0);
    WorkDir dir;
    Bytes file = tiledTiff(image, 16, 16, false, webpCoding()).build();
    for (int i = 8; i < 40; ++i) file[std::size_t(i)] ^= 0x5A;  // the first tile's start
    const std::string tif = dir.write("in.tif", file);
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    EXPECT_EQ(run.status, 143) << run.err;
}
#endif

}  // namespace
