// Windows file names: UTF-8 paths as wide strings for the W functions (so that any name works
// whatever the ANSI code page is) and back, and their directories and base names.
#ifdef _WIN32

#include "platform/windows_paths.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/files.h"

namespace platform {

namespace {

bool toWide(const char* path, std::wstring& wide) {
    wide.clear();
    if (*path == '\0') return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (n <= 0) return false;
    wide.resize(std::size_t(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), n);
    wide.pop_back();  // the terminator
    return true;
}

bool isSeparator(char c) {
    return c == '/' || c == '\\';
}

// Length of a drive prefix ("C:"), 0 when there is none.
std::size_t driveLength(const std::string& path) {
    return path.size() >= 2 && path[1] == ':' ? 2 : 0;
}

}  // namespace

// A wide path for the W functions. Long ones get the \\?\ form, which has no MAX_PATH limit but
// takes only absolute paths with backslashes.
bool widePath(const char* path, std::wstring& wide) {
    if (!toWide(path, wide)) return false;
    if (wide.size() < MAX_PATH - 12 || wide.rfind(L"\\\\?\\", 0) == 0) return true;
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return true;
    std::wstring full(n, L'\0');
    const DWORD used = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (used == 0 || used >= n) return true;
    full.resize(used);
    if (full.rfind(L"\\\\", 0) == 0)
        wide = L"\\\\?\\UNC\\" + full.substr(2);
    else
        wide = L"\\\\?\\" + full;
    return true;
}

std::string toUtf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(std::size_t(std::max(n, 0)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), s.data(), n, nullptr, nullptr);
    return s;
}

bool namesAnOpenStream(const char*) {
    // CON, CONOUT$ and NUL are devices, which the open tells apart.
    return false;
}

std::string directoryOf(const std::string& path) {
    const std::size_t drive = driveLength(path);
    std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos || slash < drive)
        return drive ? path.substr(0, drive) + "." : ".";  // "C:name" is in C:'s current directory
    // Keep a root whole ("\", "C:\"); elsewhere drop the separators before the name.
    while (slash > drive && isSeparator(path[slash - 1])) --slash;
    if (slash == drive) return path.substr(0, drive + 1);
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash != std::string::npos) return path.substr(slash + 1);
    return path.substr(driveLength(path));
}

std::string joinPath(const std::string& directory, const std::string& name) {
    // The \\?\ form takes no forward slash: backslashes always.
    if (directory.empty() || isSeparator(directory.back())) return directory + name;
    return directory + "\\" + name;
}

}  // namespace platform

#endif  // _WIN32
