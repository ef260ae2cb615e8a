// The new output file on Windows: hidden and marked for deletion while it is written, given
// the old file's access list and attributes, and moved into place while console events wait.
#ifdef _WIN32

#include <windows.h>
// After windows.h.
#include <aclapi.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/windows_paths.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The calls of the system's native layer that work relative to a directory's handle, which
// the Win32 layer lacks. Looked up rather than linked, so that the program needs no DLL
// beyond those it needs already.
struct UnicodeName {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};
struct ObjectAttributes {
    ULONG length;
    HANDLE rootDirectory;
    UnicodeName* objectName;
    ULONG attributes;
    PVOID securityDescriptor;
    PVOID securityQualityOfService;
};
struct IoStatus {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
struct RenameInformation {
    BOOLEAN replaceIfExists;
    HANDLE rootDirectory;
    ULONG fileNameLength;
    WCHAR fileName[1];
};
using NtCreateFileCall = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, ObjectAttributes*, IoStatus*,
                                      PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtSetInformationFileCall = LONG(NTAPI*)(HANDLE, IoStatus*, PVOID, ULONG, int);
using RtlNtStatusToDosErrorCall = ULONG(NTAPI*)(LONG);

struct Native {
    NtCreateFileCall createFile = nullptr;
    NtSetInformationFileCall setInformation = nullptr;
    RtlNtStatusToDosErrorCall toError = nullptr;
    Native() {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (!ntdll) return;
        createFile = reinterpret_cast<NtCreateFileCall>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtCreateFile")));
        setInformation = reinterpret_cast<NtSetInformationFileCall>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSetInformationFile")));
        toError = reinterpret_cast<RtlNtStatusToDosErrorCall>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    bool usable() const { return createFile && setInformation && toError; }
};
const Native& native() {
    static const Native calls;
    return calls;
}

constexpr LONG kNameCollision = LONG(0xC0000035);  // STATUS_OBJECT_NAME_COLLISION
constexpr ULONG kCreate = 2;                       // FILE_CREATE
constexpr ULONG kNonDirectory = 0x40;              // FILE_NON_DIRECTORY_FILE
constexpr ULONG kSynchronous = 0x20;               // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kCaseInsensitive = 0x40;           // OBJ_CASE_INSENSITIVE
constexpr int kRenameInformation = 10;             // FileRenameInformation

// Creates `name` in `directory`, hidden; a Win32 error, ERROR_FILE_EXISTS when the name is
// taken, or 0.
DWORD createIn(HANDLE directory, const std::wstring& name, HANDLE& file) {
    UnicodeName unicode{USHORT(name.size() * sizeof(wchar_t)),
                        USHORT(name.size() * sizeof(wchar_t)), const_cast<PWSTR>(name.c_str())};
    ObjectAttributes attributes{sizeof(ObjectAttributes), directory, &unicode,
                                kCaseInsensitive,         nullptr,   nullptr};
    IoStatus io{};
    const LONG status = native().createFile(
        &file, GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | READ_CONTROL | SYNCHRONIZE,
        &attributes, &io, nullptr, FILE_ATTRIBUTE_HIDDEN, FILE_SHARE_READ | FILE_SHARE_DELETE,
        kCreate, kNonDirectory | kSynchronous, nullptr, 0);
    if (status >= 0) return 0;
    file = INVALID_HANDLE_VALUE;
    return status == kNameCollision ? ERROR_FILE_EXISTS : native().toError(status);
}

// Gives `file` the name `name` in `directory`, over a file there; a Win32 error or 0.
DWORD renameIn(HANDLE file, HANDLE directory, const std::wstring& name) {
    std::vector<char> buffer(sizeof(RenameInformation) + name.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
    rename->replaceIfExists = TRUE;
    rename->rootDirectory = directory;
    rename->fileNameLength = ULONG(name.size() * sizeof(wchar_t));
    name.copy(rename->fileName, name.size());
    IoStatus io{};
    const LONG status =
        native().setInformation(file, &io, buffer.data(), ULONG(buffer.size()), kRenameInformation);
    return status >= 0 ? 0 : native().toError(status);
}

// The errors that mean "the directory takes no such file" (the output is then written in
// place); any other is a failure of the conversion.
bool refusal(DWORD error) {
    switch (error) {
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_PRIVILEGE_NOT_HELD:
        case ERROR_INVALID_FUNCTION:
        case ERROR_FILE_EXISTS:
            return true;
        default:
            return false;
    }
}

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
    // The old list as it was, protected: entries that the directory passes on and the old file
    // did not have must not come in (the old file's inherited entries are among its own).
    if (ok && dacl)
        ok = SetSecurityInfo(to, SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    if (oldSd) LocalFree(oldSd);
    if (newSd) LocalFree(newSd);
    return ok;
}

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
}  // namespace

// --- the output ---------------------------------------------------------------------------------

void keepCreated(const OutputPlace& place, OutputHandle& file) {
    if (place.created && file.isOpen()) markForDeletion(asHandle(file.handle), false);
}

bool removeReached(const OutputPlace&, const OutputHandle& file) {
    if (!file.isOpen()) return false;
    // By the handle: the file goes when its last handle closes, whatever its name is by then.
    const HANDLE remover = ReOpenFile(asHandle(file.handle), DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (remover == INVALID_HANDLE_VALUE) return false;
    const bool marked = markForDeletion(remover, true);
    CloseHandle(remover);
    return marked;
}

std::string reasonOf(int error) {
    if (error == 0) return {};
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, DWORD(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' '))
        wide.pop_back();
    return wide.empty() ? "error " + std::to_string(error) : fs::path(wide).u8string();
}

// --- the new file --------------------------------------------------------------------------------

NewFile::~NewFile() {
    drop();
}

NewFile::Made NewFile::make(const OutputPlace& reached, const OutputHandle& old) {
    place = &reached;
    error = 0;
    if (!native().usable()) {
        error = ERROR_NOT_SUPPORTED;
        return Made::NoRoom;
    }
    const HANDLE directory = asHandle(reached.directory.handle);
    const std::string base = "." + baseNameOf(reached.name).substr(0, 200) + ".";
    static std::mt19937_64 random(
        std::random_device{}() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 16 && !file.isOpen(); ++attempt) {
        std::string candidate = base;
        for (int i = 0; i < 6; ++i) candidate += letters[random() % (sizeof letters - 1)];
        const std::wstring wide = fs::u8path(candidate).wstring();
        HANDLE h = INVALID_HANDLE_VALUE;
        const DWORD made = createIn(directory, wide, h);
        if (made == ERROR_FILE_EXISTS) continue;
        if (made != 0) {
            error = int(made);
            return refusal(made) ? Made::NoRoom : Made::Failed;
        }
        file.handle = reinterpret_cast<std::intptr_t>(h);
        name = candidate;
        const InterruptsHeld held;
        // Hidden, and deleted by the system when the process ends before it is in place.
        std::wstring path;
        if (widePath(joinPath(directoryOf(reached.path), candidate).c_str(), path))
            removeOnInterrupt(path, file.handle);
        unnamed = markForDeletion(h, true);  // "unnamed": gone with the process
    }
    if (!file.isOpen()) return Made::NoRoom;
    oldAttributes = 0;
    if (!old.isOpen()) return Made::Yes;  // a vacant name: as any new file there
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(asHandle(old.handle), FileBasicInfo, &basic, sizeof basic) ||
        !copySecurity(asHandle(old.handle), asHandle(file.handle))) {
        error = int(GetLastError());
        drop();
        return refusal(DWORD(error)) ? Made::CannotCarryOver : Made::Failed;
    }
    oldAttributes = basic.FileAttributes & kKeptAttributes;
    return Made::Yes;
}

bool NewFile::putInPlace(OutputHandle& reached) {
    if (!place) return false;
    const InterruptsHeld held;
    // Windows replaces no file that is open: the interrupt's own handle of it goes too.
    leaveOnInterrupt();
    reached.close();
    const HANDLE h = asHandle(file.handle);
    const std::wstring to = fs::u8path(place->name).wstring();
    bool ok = setAttributes(h, oldAttributes);
    if (ok && unnamed) ok = markForDeletion(h, false);
    if (ok) unnamed = false;
    // A target that some process has open (to look at it, or a scanner or an indexer) refuses
    // the replacement for that moment, under Wine for any open handle: try again for a while.
    for (int attempt = 0; ok; ++attempt) {
        const DWORD renamed = renameIn(h, asHandle(place->directory.handle), to);
        if (renamed == 0) break;
        if (attempt == 200 ||
            (renamed != ERROR_ACCESS_DENIED && renamed != ERROR_SHARING_VIOLATION)) {
            error = int(renamed);
            ok = false;
        } else {
            Sleep(10);
        }
    }
    if (!ok) markForDeletion(h, true);  // goes as it closes
    if (!file.close() && ok) {
        error = file.error;
        ok = false;
    }
    removeOnInterrupt(L"");
    name.clear();
    unnamed = false;
    return ok;
}

void NewFile::drop() {
    const InterruptsHeld held;
    if (file.isOpen()) markForDeletion(asHandle(file.handle), true);
    file.close();  // marked for deletion, it goes now
    removeOnInterrupt(L"");
    name.clear();
    unnamed = false;
}

}  // namespace platform

#endif  // _WIN32
