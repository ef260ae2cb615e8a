/*
 * On Windows, rebuilds argc and argv as UTF-8 from the process's wide command line and switches
 * stdout and stderr to binary; elsewhere it does nothing.
 */
#include "platform/arguments.h"

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// shellapi.h needs the types of windows.h
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform {

void useUtf8Arguments(int& argc, char**& argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // On failure argc and argv stay as the caller passed them, though the streams are already
    // binary.
    if (!wide) return;
    // Kept for the whole process, as argv is.
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    arguments.assign(std::size_t(count), std::string());
    for (int i = 0; i < count; ++i) {
        const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        // The size n counts the terminator: "é" gives 3 and keeps 2 bytes, while 1 (empty) or 0
        // (failed) leaves an empty string.
        if (n > 1) {
            arguments[std::size_t(i)].resize(std::size_t(n));
            WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arguments[std::size_t(i)].data(), n,
                                nullptr, nullptr);
            arguments[std::size_t(i)].pop_back();  // the terminator
        }
    }
    LocalFree(wide);
    pointers.clear();
    // Taken only once every string has its final size, since resizing could move its bytes.
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    argc = count;
    argv = pointers.data();
}

}  // namespace platform

#else

namespace platform {

void useUtf8Arguments(int&, char**&) {}

}  // namespace platform

#endif
