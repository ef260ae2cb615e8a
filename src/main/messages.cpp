#include "main/messages.h"

#include <cstdio>
#include <cstdlib>

#include "tiff/codecs/compressions.h"

namespace {

struct Row {
    Failure failure;
    int result;
    const char* message;
};

constexpr Row kRows[] = {
    {Failure::MissingBitDepth, -1, "Output bit depth must be supplied with -bi option"},
    {Failure::BadBitDepth, -1, "Output bit depth must be 10, 12 or 16"},
    {Failure::ScanFailed, -212, "Could not open file "},
    {Failure::BadDimension, -211, "Inconsistent image dimension"},
    {Failure::OldStyleJpeg, -211, "Unsupported TIFF: old-style JPEG compression"},
    {Failure::TwelveBitJpeg, -211, "Unsupported TIFF: 12-bit JPEG"},
    {Failure::CompressionKind, -211, "Unsupported TIFF: compression "},
    {Failure::Compressed, -211, "Unsupported TIFF: compressed image data"},
    {Failure::PredictorDepth, -211, "Unsupported TIFF: horizontal predictor on samples of "},
    {Failure::SeparatePlanes, -211, "Unsupported TIFF: JPEG or YCbCr in separate colour planes"},
    {Failure::NotUnsignedIntegers, -211, "Unsupported TIFF: samples are not unsigned integers"},
    {Failure::MixedBitDepths, -211, "Unsupported TIFF: samples of different bit depths"},
    {Failure::ColourSpace, -211, "Unsupported TIFF: colour space is not RGB, grey or palette"},
    {Failure::ExtraSamples, -211, "Unsupported TIFF: extra samples such as alpha"},
    {Failure::ReverseBitOrder, -211, "Unsupported TIFF: bits in reverse order"},
    {Failure::NotInStrips, -211, "Unsupported TIFF: image data is not in strips"},
    {Failure::TooLarge, -211, "Unsupported TIFF: image too large for a DPX file"},
    {Failure::JpegTooLarge, -211,
     "Unsupported TIFF: progressive JPEG strip or tile too large to decode"},
    {Failure::JpegPrecision, -211, "Unsupported TIFF: JPEG samples of other than 8 bits"},
    {Failure::JpegMismatch, -211,
     "Unsupported TIFF: JPEG stream of another size or components than its strip or tile"},
    {Failure::JpegProcess, -211, "Unsupported TIFF: lossless, hierarchical or arithmetic JPEG"},
    {Failure::ZstdWindow, -211,
     "Unsupported TIFF: ZSTD window too large to decode in bounded memory"},
    {Failure::LzmaDictionary, -211,
     "Unsupported TIFF: LZMA dictionary too large to decode in bounded memory"},
    {Failure::TooWide, -211, "Unsupported TIFF: image too wide to convert in bounded memory: "},
    {Failure::OpenOutput, -213, "Unable to open output file "},
    {Failure::OutputCannotSeek, -213,
     "Unable to write a turned or flipped picture to an output that cannot seek: "},
    {Failure::TiledOutputCannotSeek, -213,
     "Unable to write a tiled picture to an output that cannot seek: "},
    {Failure::ReadInput, -113, "Error reading file "},
    {Failure::JpegTooManyScans, -113, "Error reading file "},  // damage, as any read failure
    {Failure::WriteOutput, -214, "Error writing output file "},
    {Failure::OutOfMemory, -4, "Insufficient memory to convert image"},
    {Failure::ConvertError, -220, "Error converting file "},
    {Failure::ConvertUnknown, -220, "Error converting file"},
};

void writeLine(const char* text, const std::string& detail) {
    std::fputs(text, stderr);
    std::fputs(detail.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

std::string systemReason;

}  // namespace

void noteSystemReason(const std::string& reason) {
    if (systemReason.empty()) systemReason = reason;
}

int report(const Outcome& outcome) {
    if (!outcome.failed()) return 0;
    const bool ofOutput =
        outcome.failure == Failure::OpenOutput || outcome.failure == Failure::WriteOutput;
    if (ofOutput && !systemReason.empty()) writeLine("Reason: ", systemReason);
    for (const Row& row : kRows)
        if (row.failure == outcome.failure) {
            writeLine(row.message, outcome.detail);
            return row.result;
        }
    std::abort();  // every Failure has a row above
}

std::string compressionDetail(int compression) {
    std::string detail = std::to_string(compression);
    const char* name = tiff_codecs::compressionRow(compression).name;
    return name ? detail + " (" + name + ")" : detail;
}

void usage(const char* program) {
    writeLine("Usage: ",
              std::string(program ? program : "tiff2dpx") + " -bi out-bit-depth in-file out-file");
    std::exit(-2);
}
