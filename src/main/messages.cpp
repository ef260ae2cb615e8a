/*
 * Turns an outcome into what the user sees: a line on standard error and the number the process
 * ends with. A constant table ties each failure to its text and result code, and report() looks
 * the failure up there. The system's reason for an output failure travels apart from the outcome:
 * it is noted when the write or open fails and kept in a file-wide string until report() prints
 * it. So it has to be noted before report() runs.
 */
#include "main/messages.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "tiff/codecs/compressions.h"

namespace {

// A text that takes a detail ends in a space, because the detail is appended with nothing between.
// Many failures share -211, so the code alone doesn't identify one. POSIX keeps the low eight bits
// of an exit status: -211 arrives as 45.
constexpr MessageRow kRows[] = {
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
     "Unsupported TIFF: progressive JPEG coefficients larger than 1 GiB"},
    {Failure::JpegPrecision, -211, "Unsupported TIFF: JPEG samples of other than 8 bits"},
    {Failure::JpegMismatch, -211,
     "Unsupported TIFF: JPEG stream of another size or components than its strip or tile"},
    {Failure::JpegProcess, -211, "Unsupported TIFF: lossless, hierarchical or arithmetic JPEG"},
    {Failure::ZstdWindow, -211, "Unsupported TIFF: ZSTD window larger than 1 GiB"},
    {Failure::LzmaDictionary, -211, "Unsupported TIFF: LZMA dictionary larger than 1 GiB"},
    {Failure::TooWide, -211, "Unsupported TIFF: image too wide to convert in bounded memory: "},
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

// fputs rather than a format string, so a percent sign in a path prints as it stands. The flush
// matters because main makes stderr fully buffered.
void writeLine(const char* text, const std::string& detail) {
    std::fputs(text, stderr);
    std::fputs(detail.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Never cleared, so it serves one conversion per process.
std::string systemReason;

}  // namespace

void noteSystemReason(const std::string& reason) {
    // Cleaning up after a failure may fail too; keeping the first reason stops that from hiding
    // the cause. An empty reason doesn't take the place.
    if (systemReason.empty()) systemReason = reason;
}

void writeReason(const std::string& reason) {
    if (!reason.empty()) writeLine("Reason: ", reason);
}

int report(const Outcome& outcome) {
    if (!outcome.failed()) return 0;
    // Other failures leave a noted reason unprinted, even one noted earlier in the same run.
    const bool ofOutput =
        outcome.failure == Failure::OpenOutput || outcome.failure == Failure::WriteOutput;
    if (ofOutput) writeReason(systemReason);
    // Damage that a codec names is reported as the read failure it is.
    const Failure shown =
        tiff::refusalOf(outcome.failure) == Failure::None ? Failure::ReadInput : outcome.failure;
    // The first matching row wins, so a second row for the same failure would have no effect.
    for (const MessageRow& row : kRows)
        if (row.failure == shown) {
            writeLine(row.message, outcome.detail);
            return row.result;
        }
    std::abort();  // every Failure has a row above
}

std::vector<MessageRow> messageTable() {
    return {std::begin(kRows), std::end(kRows)};
}

std::string compressionDetail(int compression) {
    std::string detail = std::to_string(compression);
    const char* name = tiff_codecs::compressionRow(compression).name;
    // With a name X, 5 becomes "5 (X)"; without one, just "5".
    return name ? detail + " (" + name + ")" : detail;
}

void usage(const char* program) {
    // The program name may be null when the process is started with no arguments.
    writeLine("Usage: ",
              std::string(program ? program : "tiff2dpx") + " -bi out-bit-depth in-file out-file");
    std::exit(-2);
}
