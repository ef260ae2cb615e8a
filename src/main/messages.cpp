#include "main/messages.h"

#include <cstdio>
#include <cstdlib>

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
    {Failure::Compressed, -211, "Unsupported TIFF: compressed image data"},
    {Failure::NotUnsignedIntegers, -211, "Unsupported TIFF: samples are not unsigned integers"},
    {Failure::MixedBitDepths, -211, "Unsupported TIFF: samples of different bit depths"},
    {Failure::ColourSpace, -211, "Unsupported TIFF: colour space is not RGB, grey or palette"},
    {Failure::ExtraSamples, -211, "Unsupported TIFF: extra samples such as alpha"},
    {Failure::ReverseBitOrder, -211, "Unsupported TIFF: bits in reverse order"},
    {Failure::NotInStrips, -211, "Unsupported TIFF: image data is not in strips"},
    {Failure::TooLarge, -211, "Unsupported TIFF: image too large for a DPX file"},
    {Failure::OpenOutput, -213, "Unable to open output file "},
    {Failure::OutputCannotSeek, -213,
     "Unable to write a turned or flipped picture to an output that cannot seek: "},
    {Failure::TiledOutputCannotSeek, -213,
     "Unable to write a tiled picture to an output that cannot seek: "},
    {Failure::ReadInput, -113, "Error reading file "},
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

}  // namespace

int report(const Outcome& outcome) {
    if (!outcome.failed()) return 0;
    for (const Row& row : kRows)
        if (row.failure == outcome.failure) {
            writeLine(row.message, outcome.detail);
            return row.result;
        }
    std::abort();  // every Failure has a row above
}

void usage(const char* program) {
    writeLine("Usage: ",
              std::string(program ? program : "tiff2dpx") + " -bi out-bit-depth in-file out-file");
    std::exit(-2);
}
