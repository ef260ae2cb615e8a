#include "main/command_line.h"

#include <cctype>
#include <climits>
#include <cstring>

#include "main/messages.h"

int bitDepthValue(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + (*text - '0');
        if (value > -(long long)INT_MIN) return 0;  // out of range: never a valid depth
    }
    if (negative) value = -value;
    return value > INT_MAX ? 0 : int(value);
}

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    int i = 1;
    // Options come only before the input path, so an input path cannot begin with "-".
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i] + 1, "bi") != 0 || i + 1 >= argc) usage(argv[0]);
        line.outputBitDepth = bitDepthValue(argv[++i]);
    }
    if (argc - i != 2) usage(argv[0]);
    line.inPath = argv[i];
    line.outPath = argv[i + 1];
    return line;
}
