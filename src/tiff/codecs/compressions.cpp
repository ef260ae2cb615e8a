// The table of compressions: a row for each value the program names.
#include "tiff/codecs/compressions.h"

#include <iterator>

#include "platform/checked_size.h"

namespace tiff_codecs {

namespace {

using tiff::Failure;

#ifdef TIFF2DPX_HAVE_ZLIB
constexpr bool kZlib = true;
#else
constexpr bool kZlib = false;
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
constexpr bool kZstd = true;
#else
constexpr bool kZstd = false;
#endif
#ifdef TIFF2DPX_HAVE_LZMA
constexpr bool kLzma = true;
#else
constexpr bool kLzma = false;
#endif
#ifdef TIFF2DPX_HAVE_WEBP
constexpr bool kWebp = true;
#else
constexpr bool kWebp = false;
#endif
#ifdef TIFF2DPX_HAVE_JPEG
constexpr bool kJpeg = true;
#else
constexpr bool kJpeg = false;
#endif

std::unique_ptr<Codec> copyCodec(const CodecSetup&) {
    return makeCopyCodec();
}
std::unique_ptr<Codec> lzwCodec(const CodecSetup&) {
    return makeLzwCodec();
}
std::unique_ptr<Codec> packBitsCodec(const CodecSetup&) {
    return makePackBitsCodec();
}

Failure oldJpegGate(const PictureShape&) {
    return Failure::OldStyleJpeg;
}

// JPEG holds 8-bit samples (12-bit ones are named); lossy palette indices would be other
// colours.
Failure jpegGate(const PictureShape& p) {
    if (p.bitsPerSample == 12) return Failure::TwelveBitJpeg;
    return p.bitsPerSample != 8 || p.palette ? Failure::CompressionKind : Failure::None;
}

// WebP holds 8-bit RGB in chunky blocks, each decoded whole (alpha is refused as extra samples).
Failure webpGate(const PictureShape& p) {
    const bool taken = p.bitsPerSample == 8 && p.rgb && !p.separatePlanes &&
                       canDecodeWebpBlock(p.blockWidth, p.blockRows);
    return taken ? Failure::None : Failure::CompressionKind;
}

// A ZSTD frame's or LZMA stream's header, from the block's first part.
template <Failure (*probeHeader)(const CodecSetup&, std::size_t, const unsigned char*, std::size_t)>
Failure streamProbe(const CodecSetup& setup, const FirstBlock& block, std::size_t*) {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    if (!block.bytes->next(data, size)) return Failure::None;
    return probeHeader(setup, block.rows, data, size);
}

constexpr FirstBlockProbe zstdProbe = streamProbe<probeZstdBlock>;
constexpr FirstBlockProbe lzmaProbe = streamProbe<probeLzmaBlock>;

Failure jpegProbe(const CodecSetup& setup, const FirstBlock& block, std::size_t* held) {
    return probeJpegBlock(setup, block.rows, *block.bytes, held);
}

// What a WebP block of more than kWebpBlockBytes holds as its own state, decoded once.
Failure webpProbe(const CodecSetup& setup, const FirstBlock& block, std::size_t* held) {
    std::size_t kept = 0;
    const std::uint64_t width = setup.width;
    if (!(platform::CheckedSize(width) * 3 * block.rows).within(kWebpBlockBytes)) {
        // Taken for lossy where its header cannot be read: the reading finds the damage.
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        const bool lossless = block.bytes->next(data, size) && isLosslessWebp(data, size);
        kept = webpHeldBytes(width, block.rows, lossless, block.largestBytes);
    }
    if (held) *held = kept;
    return Failure::None;
}

constexpr Held kNothing = Held::Nothing;
constexpr Held kWindow = Held::Window;
constexpr Held kCoefficients = Held::Coefficients;
constexpr Held kPicture = Held::Picture;

// A value only named, for the refusal's detail, takes the first two columns. WebP's own
// blocks are its pixels with their Huffman tables and caches.
// clang-format off
constexpr CompressionRow kRows[] = {
//   code   name                  built  stored make              gate         predictor
//          oldStyle       YCbCr  workers own rows, blocks  held           probe
    {1,     "none",               true,  true,  copyCodec,        nullptr,     false,
            nullptr,       false, false,  0, 0,             kNothing,      nullptr},
    {2,     "CCITT modified Huffman"},
    {3,     "CCITT Group 3 fax"},
    {4,     "CCITT Group 4 fax"},
    {5,     "LZW",                true,  false, lzwCodec,         nullptr,     true,
            isOldStyleLzw, false, true,   0, 0,             kNothing,      nullptr},
    {6,     "old-style JPEG",     false, false, nullptr,          oldJpegGate, false},
    {7,     "JPEG",               kJpeg, false, makeJpegCodec,    jpegGate,    false,
            nullptr,       true,  true,   16, 0,            kCoefficients, jpegProbe},
    {8,     "Deflate",            kZlib, false, makeDeflateCodec, nullptr,     true,
            nullptr,       false, true,   0, 0,             kNothing,      nullptr},
    {9,     "JBIG, ITU-T T.85"},
    {10,    "JBIG, ITU-T T.43"},
    {32766, "NeXT"},
    {32771, "CCITT modified Huffman, word-aligned"},
    {32773, "PackBits",           true,  false, packBitsCodec,    nullptr,     false,
            nullptr,       false, false,  0, 0,             kNothing,      nullptr},
    {32809, "ThunderScan"},
    {32895, "IT8 CT with padding"},
    {32896, "IT8 line art"},
    {32897, "IT8 monochrome picture"},
    {32898, "IT8 binary line art"},
    {32908, "PixarFilm"},
    {32909, "PixarLog"},
    {32946, "Deflate",            kZlib, false, makeDeflateCodec, nullptr,     true,
            nullptr,       false, true,   0, 0,             kNothing,      nullptr},
    {32947, "Kodak DCS"},
    {34661, "JBIG"},
    {34676, "SGILog"},
    {34677, "SGILog24"},
    {34712, "JPEG 2000"},
    {34887, "LERC"},
    {34892, "lossy JPEG"},
    {34925, "LZMA",               kLzma, false, makeLzmaCodec,    nullptr,     true,
            nullptr,       false, true,   0, 1,             kWindow,       lzmaProbe},
    {50000, "ZSTD",               kZstd, false, makeZstdCodec,    nullptr,     true,
            nullptr,       false, true,   0, 0,             kWindow,       zstdProbe},
    {50001, "WebP",               kWebp, false, makeWebpCodec,    webpGate,    false,
            nullptr,       false, true,   0, 3,             kPicture,      webpProbe},
    {50002, "JPEG XL"},
};
// clang-format on

constexpr CompressionRow kUnknown{};

}  // namespace

const CompressionRow& compressionRow(int code) {
    for (const CompressionRow& row : kRows)
        if (row.code == code) return row;
    return kUnknown;
}

CompressionRows compressionRows() {
    return {kRows, std::size(kRows)};
}

}  // namespace tiff_codecs
