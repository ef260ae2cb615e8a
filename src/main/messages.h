#pragma once

#include <string>
#include <vector>

#include "tiff/outcome.h"

// The one vocabulary of failures, from the codecs up.
using tiff::Failure;
using tiff::Outcome;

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

// The detail of CompressionKind's message: the Compression's number, with its name where the
// table of compressions (tiff/codecs/compressions.h) has one.
std::string compressionDetail(int compression);

// Writes the usage line and ends the process with -2.
[[noreturn]] void usage(const char* program);
