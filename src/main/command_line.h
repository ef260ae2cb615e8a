#pragma once

// tiff2dpx -bi <out-bit-depth> <in-file> <out-file>
struct CommandLine {
    int outputBitDepth = -1;  // -1: not supplied
    const char* inPath = nullptr;
    const char* outPath = nullptr;
};

// Calls usage() for a malformed command line; the bit depth is checked by the caller.
CommandLine readCommandLine(int argc, char** argv);

// atoi's reading of decimal text; 0 for digit strings beyond the range of int.
int bitDepthValue(const char* text);
