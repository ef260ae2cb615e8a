#pragma once

// How a conversion fails, in one vocabulary from the codecs up to the exit code: the gate's
// refusals, what a codec finds in a block's stream, read and write failures, memory. A kind and
// its detail; the driver's one table (messages.cpp) gives each its message line and result
// code.

#include <string>
#include <utility>

namespace tiff {

// Every way a conversion can fail; each has one message text and one result code.
enum class Failure {
    None,
    MissingBitDepth,
    BadBitDepth,
    ScanFailed,
    BadDimension,
    OldStyleJpeg,
    TwelveBitJpeg,    // the gate's, or a block's 12-bit JPEG stream
    CompressionKind,  // a Compression this build does not decode, or JPEG of other samples
    Compressed,       // a predictor or an LZW variant that is not decoded
    PredictorDepth,
    SeparatePlanes,
    NotUnsignedIntegers,
    MixedBitDepths,
    ColourSpace,
    ExtraSamples,
    ReverseBitOrder,
    NotInStrips,
    TooLarge,
    // Found by a codec in a block's stream: the first block's before the output is opened, a
    // later one's where it is read.
    JpegTooLarge,    // several scans whose coefficients exceed what the bound leaves them
    JpegPrecision,   // samples of another precision than 8 or 12 bits
    JpegMismatch,    // a stream of another size or components than its strip or tile
    JpegProcess,     // lossless, hierarchical or arithmetic-coded
    ZstdWindow,      // a ZSTD frame's window beyond kStreamStateLimit
    LzmaDictionary,  // an LZMA stream's dictionary beyond that
    TooWide,
    OpenOutput,
    OutputCannotSeek,
    TiledOutputCannotSeek,
    ReadInput,
    // Damage, not a refusal: a JPEG stream of more scans than kJpegScanLimit, a read failure
    // whose reason a diagnostic line gives.
    JpegTooManyScans,
    WriteOutput,
    OutOfMemory,  // an allocation that failed, anywhere: never an abort, never damage
    ConvertError,
    ConvertUnknown,
};

// What a conversion (or a step of it) came to: no failure, or the one that stopped it, with the
// text that its message line ends with (a path, a number, or an exception's text).
struct Outcome {
    Outcome() = default;
    Outcome(Failure failure, std::string detail = {})  // NOLINT: a kind alone is an outcome
        : failure(failure), detail(std::move(detail)) {}
    bool failed() const { return failure != Failure::None; }

    Failure failure = Failure::None;
    std::string detail;
};

// The refusal that a codec's finding calls for: None for damage, which ends as a read failure.
inline Failure refusalOf(Failure found) {
    return found == Failure::JpegTooManyScans ? Failure::None : found;
}

}  // namespace tiff
