// The new output file on Windows: hidden and marked for deletion while it is written, given
// the old file's access list and attributes, and moved into place while console events wait.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "platform/files.h"
#include "platform/windows_paths.h"

namespace platform {

// --- process ---------------------------------------------------------------------------------

void ignoreWriteSignals() {
    // Windows has no SIGPIPE or SIGXFSZ: a failed write is already a failed call.
}

namespace {
// Read by the console's handler thread, which waits while the new file is moved.
wchar_t interruptedRemove[32768];
bool removeArmed = false;
SRWLOCK moving = SRWLOCK_INIT;

BOOL WINAPI removeAndEnd(DWORD) {
    AcquireSRWLockExclusive(&moving);
    if (removeArmed) DeleteFileW(interruptedRemove);
    ReleaseSRWLockExclusive(&moving);
    return FALSE;  // and the default handler ends the process
}

// Call with `moving` held.
void removeOnInterrupt(const std::wstring& path) {
    removeArmed = false;
    if (path.empty() || path.size() >= 32768) return;
    path.copy(interruptedRemove, path.size());
    interruptedRemove[path.size()] = L'\0';
    removeArmed = true;
}

class Moving {
  public:
    Moving() { AcquireSRWLockExclusive(&moving); }
    ~Moving() { ReleaseSRWLockExclusive(&moving); }
    Moving(const Moving&) = delete;
    Moving& operator=(const Moving&) = delete;
};

bool markForDeletion(HANDLE h, bool mark) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = mark ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

bool setAttributes(HANDLE h, DWORD attributes) {
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
}

// The old file's access list given to the new one, where both have the same owner.
bool copySecurity(HANDLE from, HANDLE to) {
    PSID oldOwner = nullptr, newOwner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR oldSd = nullptr, newSd = nullptr;
    const DWORD got = GetSecurityInfo(from, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &oldOwner, nullptr, &dacl, nullptr, &oldSd);
    if (got != ERROR_SUCCESS) return false;
    bool ok = GetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &newOwner, nullptr,
                              nullptr, nullptr, &newSd) == ERROR_SUCCESS &&
              oldOwner && newOwner && EqualSid(oldOwner, newOwner);
    if (ok && dacl) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(oldSd, &control, &revision);
        const SECURITY_INFORMATION what =
            DACL_SECURITY_INFORMATION |
            (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
        ok = SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr) ==
             ERROR_SUCCESS;
    }
    if (oldSd) LocalFree(oldSd);
    if (newSd) LocalFree(newSd);
    return ok;
}

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
}  // namespace

void cleanUpOnInterrupt() {
    // Console events (Ctrl+C, Ctrl+Break, a closed console, log-off, shut-down); Ctrl+C that
    // the caller disabled for this process never reaches a handler.
    SetConsoleCtrlHandler(removeAndEnd, TRUE);
}

// --- the new file --------------------------------------------------------------------------------

NewFile::~NewFile() {
    drop();
}

NewFile::Made NewFile::make(const std::string& finalPath, const OutputHandle* old) {
    target = finalPath;
    replacing = old != nullptr;
    const std::string dir = directoryOf(target);
    const std::string base = "." + baseNameOf(target).substr(0, 200) + ".";
    static std::mt19937_64 random(
        std::random_device{}() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        std::string candidate = joinPath(dir, base);
        for (int i = 0; i < 6; ++i) candidate += letters[random() % (sizeof letters - 1)];
        std::wstring wide;
        if (!widePath(candidate.c_str(), wide)) return Made::NoRoom;
        // Hidden, and deleted by the system when the process ends before it is in place.
        const HANDLE h =
            CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC,
                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_HIDDEN, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
                return Made::NoRoom;
            continue;
        }
        file.handle = reinterpret_cast<std::intptr_t>(h);
        name = candidate;
        const Moving held;
        removeOnInterrupt(wide);
        unnamed = markForDeletion(h, true);  // "unnamed": gone with the process
    }
    if (!file.isOpen()) return Made::NoRoom;
    if (replacing) {
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(asHandle(old->handle), FileBasicInfo, &basic,
                                          sizeof basic) ||
            !copySecurity(asHandle(old->handle), asHandle(file.handle))) {
            drop();
            return Made::CannotCarryOver;
        }
        oldAttributes = basic.FileAttributes & kKeptAttributes;
    }
    return Made::Yes;
}

bool NewFile::putInPlace() {
    const Moving held;
    std::wstring from, to;
    bool ok = widePath(name.c_str(), from) && widePath(target.c_str(), to);
    ok = ok && setAttributes(asHandle(file.handle), replacing ? oldAttributes : 0);
    if (ok && unnamed) ok = markForDeletion(asHandle(file.handle), false);
    if (ok) unnamed = false;
    ok = file.close() && ok;
    // A target that some process has open (to look at it, or a scanner or an indexer) refuses
    // the replacement for that moment, under Wine for any open handle: try again for a while.
    for (int attempt = 0; ok; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) break;
        const DWORD error = GetLastError();
        if (attempt == 200 || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION))
            ok = false;
        else
            Sleep(10);
    }
    if (!ok && !from.empty()) DeleteFileW(from.c_str());
    removeOnInterrupt(L"");
    name.clear();
    unnamed = false;
    return ok;
}

void NewFile::drop() {
    const Moving held;
    file.close();  // marked for deletion, it goes now
    std::wstring wide;
    if (!name.empty() && widePath(name.c_str(), wide)) DeleteFileW(wide.c_str());
    removeOnInterrupt(L"");
    name.clear();
    unnamed = false;
}

}  // namespace platform

#endif  // _WIN32
