#pragma once

#include "main/command_line.h"

// Everything after the command line: the scan, the information lines, the image checks and
// the conversion. Returns the result code that main ends with.
int convertTiff(const CommandLine& line);
