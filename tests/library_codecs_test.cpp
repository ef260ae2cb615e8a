// The codecs of the libraries: Deflate blocks inflated at once (libdeflate) against zlib's
// streaming on every kind of stream, damaged ones included; WebP blocks, alone and end to end.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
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

// A block's own picture gives its rows, whole or (over 1 MiB of RGB) in bands of any rows,
// lossy bands' edges as in the whole picture; any other picture is damage, and a larger block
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
        // Larger ones in bands of one row, of a row and a byte, of 10 rows and all of them.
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
    // 592 x 592 tiles are more than 1 MiB of RGB, decoded in bands.
    for (auto [width, height, tileWidth, tileLength] :
         {std::tuple{29, 23, 16, 16}, std::tuple{300, 530, 256, 256},
          std::tuple{1000, 600, 592, 592}}) {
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
        int tile;  // square, in a picture of its size
        bool encoded;
        const char* message;
    };
    // A lossless tile of 1024 x 1024 would hold its 4 MiB of 32-bit pixels inside libwebp.
    const Refused refused[] = {
        {"16-bit", 3, 16, false, 16, false, "Unsupported TIFF: compression 50001 (WebP)\n"},
        {"grey", 1, 8, false, 16, false, "Unsupported TIFF: compression 50001 (WebP)\n"},
        {"separate planes", 3, 8, true, 16, false, "Unsupported TIFF: compression 50001 (WebP)\n"},
        {"a lossless tile of 1024 x 1024", 3, 8, false, 1024, true,
         "Unsupported TIFF: compression 50001 (WebP)\n"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        Image image(r.tile == 16 ? 32 : r.tile, r.tile == 16 ? 32 : r.tile, r.spp, r.bps, 0);
        WorkDir dir;
        BlockCoding coding = r.encoded ? webpCoding() : BlockCoding{};
        coding.compression = 50001;  // else never read: refused before
        const std::string tif =
            dir.write("in.tif", tiledTiff(image, r.tile, r.tile, r.separate, coding).build());
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_EQ(run.status, 45);
        EXPECT_EQ(run.err, scanLines(tif, true) + r.message);
        EXPECT_FALSE(exists(dir.path("out.dpx")));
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

// Blocks whose decoding would hold a ZSTD window or LZMA dictionary of more than 2 MiB are
// refused by name: the first before the output opens, a later one when it is read (a later
// plane's too), nothing of the picture left. Strips of fewer bytes than that, or streams within
// it, convert.
TEST(StreamWindows, OverTheBoundAreRefused) {
    struct Case {
        const char* name;
        int compression, height, rowsPerStrip;
        int first, later;  // ZSTD's windowLog or LZMA's preset, of strip 0 and of the others
        int status;
        const char* message;
    };
    const char* zstdRefused =
        "Unsupported TIFF: ZSTD window too large to decode in bounded memory\n";
    const char* lzmaRefused =
        "Unsupported TIFF: LZMA dictionary too large to decode in bounded memory\n";
    // 16-bit grey 2048 wide: 600 rows are 2.4 MB.
    const Case cases[] = {
        {"ZSTD one-shot strip at level 3", 50000, 600, 0, 0, 0, 0, nullptr},  // 2 MiB window
        {"ZSTD strip of a 4 MiB window", 50000, 600, 0, 22, 22, 45, zstdRefused},
        {"ZSTD strip of a 2 MiB window", 50000, 600, 0, 21, 21, 0, nullptr},
        {"ZSTD 16-row strips", 50000, 600, 16, 0, 0, 0, nullptr},
        {"ZSTD later strip", 50000, 1200, 600, 20, 22, 45, zstdRefused},
        {"LZMA strip of preset 1", 34925, 600, 0, 1, 1, 0, nullptr},
        {"LZMA strip of preset 6", 34925, 600, 0, 6, 6, 45, lzmaRefused},
        {"LZMA 16-row strips of preset 6", 34925, 600, 16, 6, 6, 0, nullptr},
        {"LZMA later strip", 34925, 1200, 600, 1, 6, 45, lzmaRefused},
    };
    // Separate planes of 16-bit RGB 2048 wide, a strip a plane: the first is plane 0's. Read side
    // by side, each plane has a share of the bound (512 KiB of three).
    const Case planes[] = {
        {"ZSTD planes within their share", 50000, 600, 0, 19, 19, 0, nullptr},
        {"ZSTD planes over their share", 50000, 600, 0, 20, 20, 45, zstdRefused},
        {"ZSTD later plane", 50000, 600, 0, 19, 20, 45, zstdRefused},
        {"LZMA later plane", 34925, 600, 0, 0, 1, 45, lzmaRefused},
    };
    std::vector<std::pair<Case, int>> all;  // with their samples a pixel
    for (const Case& c : cases) all.push_back({c, 1});
    for (const Case& c : planes) all.push_back({c, 3});
    for (const auto& entry : all) {
        const Case& c = entry.first;  // a name of its own, for the encoder to capture
        const int spp = entry.second;
        SCOPED_TRACE(c.name);
        Image image(2048, c.height, spp, 16, c.rowsPerStrip);
        // A gradient that compresses (a stored stream keeps no dictionary)
        for (int i = 0; i < 2048 * c.height * spp; ++i)
            image.samples.push_back(std::uint16_t(i % 2048 * 31 + i / 2048));
        BlockCoding coding;
        coding.compression = std::uint32_t(c.compression);
        int strip = 0;
        coding.encode = [&](Bytes block, int, int) {
            const int how = strip++ == 0 ? c.first : c.later;
            return c.compression == 50000 ? zstdWindowed(block, how)
                                          : lzmaPreset(block, std::uint32_t(how));
        };
        WorkDir dir;
        const std::string tif = dir.write("in.tif", planarTiff(image, coding).build());
        const RunResult run = runProgram({"-bi", "16", tif, dir.path("out.dpx")});
        ASSERT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            const Bytes got = readFile(dir.path("out.dpx"));
            ASSERT_GE(got.size(), 8192u);
            EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), expectedImageData(image, 16));
            continue;
        }
        const std::string message = c.message;
        ASSERT_GE(run.err.size(), message.size());
        EXPECT_EQ(run.err.substr(run.err.size() - message.size()), message);
        if (c.first == c.later) {
            EXPECT_EQ(run.err, scanLines(tif, true) + message);
        }
        EXPECT_FALSE(exists(dir.path("out.dpx")));
    }
}

// YCbCr's data units are held to the same bound, a block of them counted in rows of units: a
// strip of 2 x 2 units 2048 wide and 1400 rows is 700 rows of 6144 bytes. Within it, the
// picture is the one its units give uncompressed.
TEST(StreamWindows, YCbCrUnitsAreHeldToo) {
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
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"ZSTD of a 2 MiB window", 50000, 21, 0, nullptr},
        {"ZSTD of a 4 MiB window", 50000, 22, 45,
         "Unsupported TIFF: ZSTD window too large to decode in bounded memory\n"},
        {"LZMA of preset 1", 34925, 1, 0, nullptr},
        {"LZMA of preset 6", 34925, 6, 45,
         "Unsupported TIFF: LZMA dictionary too large to decode in bounded memory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = c.compression == 50000 ? zstdWindowed(units, c.how)
                                                  : lzmaPreset(units, std::uint32_t(c.how));
        const std::string tif = dir.write("in.tif", tiff(c.compression, data));
        const std::string out = dir.path("out.dpx");
        std::remove(out.c_str());
        const RunResult run = runProgram({"-bi", "10", tif, out});
        ASSERT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            const Bytes got = readFile(out);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(Bytes(got.begin() + 8192, got.end()), Bytes(want.begin() + 8192, want.end()));
            continue;
        }
        EXPECT_EQ(run.err, scanLines(tif, true) + c.message);
        EXPECT_FALSE(exists(out));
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
