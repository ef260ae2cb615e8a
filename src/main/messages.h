#pragma once

#include <string>

// Every way a run can fail; each has one message text and one result code.
enum class Failure {
    MissingBitDepth,
    BadBitDepth,
    ScanFailed,
    BadDimension,
    Compressed,
    SeparatePlanes,
    NotUnsignedIntegers,
    MixedBitDepths,
    ColourSpace,
    ExtraSamples,
    ReverseBitOrder,
    NotInStrips,
    TooLarge,
    OpenOutput,
    OutputCannotSeek,
    ReadInput,
    WriteOutput,
    OutOfMemory,
    ConvertError,
    ConvertUnknown,
};

// Writes the failure's message line, followed by `detail`, to standard error and returns the
// result code that main ends with.
int fail(Failure failure, const std::string& detail = {});

// Writes the usage line and ends the process with -2.
[[noreturn]] void usage(const char* program);
