#pragma once

// Shared by the Windows files of the platform layer.
#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>

namespace platform {

// A wide path for the W functions; long ones in the \\?\ form.
bool widePath(const char* path, std::wstring& wide);
// A wide name (as the system gives it) in UTF-8.
std::string toUtf8(const std::wstring& wide);

inline HANDLE asHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

}  // namespace platform

#endif  // _WIN32
