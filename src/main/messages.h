#pragma once

#include <string>
#include <utility>
#include <vector>

// Every way a conversion can fail; each has one message text and one result code.
enum class Failure {
    None,
    MissingBitDepth,
    BadBitDepth,
    ScanFailed,
    BadDimension,
    OldStyleJpeg,
    TwelveBitJpeg,
    CompressionKind,
    Compressed,
    PredictorDepth,
    SeparatePlanes,
    NotUnsignedIntegers,
    MixedBitDepths,
    ColourSpace,
    ExtraSamples,
    ReverseBitOrder,
    NotInStrips,
    TooLarge,
    JpegTooLarge,
    JpegPrecision,
    JpegMismatch,
    JpegProcess,
    ZstdWindow,
    LzmaDictionary,
    TooWide,
    OpenOutput,
    OutputCannotSeek,
    TiledOutputCannotSeek,
    ReadInput,
    WriteOutput,
    OutOfMemory,
    ConvertError,
    ConvertUnknown,
};

// What a conversion (or a step of it) came to: no failure, or the one that stopped it, with the
// text that its message line ends with (a path, or an exception's text).
struct Outcome {
    Outcome() = default;
    explicit Outcome(Failure failure, std::string detail = {})
        : failure(failure), detail(std::move(detail)) {}
    bool failed() const { return failure != Failure::None; }

    Failure failure = Failure::None;
    std::string detail;
};

// 0 for a conversion that did not fail; otherwise writes the failure's message line, followed by
// its detail, to standard error and returns the result code that main ends with.
int report(const Outcome& outcome);
// The system's reason for a failure of the output (the first one noted counts): report() puts
// it on a line of its own, "Reason: ...", just before the message line of such a failure.
void noteSystemReason(const std::string& reason);

// A line "Reason: ..." on standard error, for a failure whose message line follows it; nothing
// for an empty reason.
void writeReason(const std::string& reason);

// A failure's message line (the part before its detail, where one follows) and result code.
struct MessageRow {
    Failure failure;
    int result;
    const char* message;
};
// Every row of the table, for the check that the documents list exactly these messages.
std::vector<MessageRow> messageTable();

// The detail of CompressionKind's message: the Compression's number, with the name of a
// well-known one, as in "32909 (PixarLog)".
std::string compressionDetail(int compression);

// Writes the usage line and ends the process with -2.
[[noreturn]] void usage(const char* program);
