// Windows file system calls: the input stream, what a path names, and the output's handle. The
// names themselves, UTF-8 and wide, are windows_paths.cpp's.
#ifdef _WIN32

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <limits>
#include <utility>

#include "platform/files.h"
#include "platform/windows_paths.h"

namespace platform {

namespace {

// Opens for looking at what the path names, following links; directories too.
HANDLE openProbe(const char* path) {
    std::wstring wide;
    if (!widePath(path, wide) || wide.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct Probe {
    HANDLE h;
    explicit Probe(const char* path) : h(openProbe(path)) {}
    ~Probe() {
        if (ok()) CloseHandle(h);
    }
    bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

bool markRemoved(HANDLE h, bool removed) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = removed ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// WriteFile takes a DWORD count.
constexpr std::size_t kLargestWrite = std::size_t(1) << 30;

}  // namespace

// --- input -----------------------------------------------------------------------------------

std::FILE* openForReading(const char* path) {
    std::wstring wide;
    if (!widePath(path, wide)) return nullptr;
    return _wfopen(wide.c_str(), L"rb");
}

bool seekTo(std::FILE* f, std::uint64_t position) {
    if (position > std::uint64_t(std::numeric_limits<long long>::max())) return false;
    // A seek to where the stream already is would only throw its buffer away.
    const long long here = _ftelli64(f);
    if (here >= 0 && std::uint64_t(here) == position && !std::feof(f) && !std::ferror(f))
        return true;
    return _fseeki64(f, static_cast<long long>(position), SEEK_SET) == 0;
}

long long readDirectAt(std::FILE*, std::uint64_t, void*, std::size_t) {
    return -1;  // the stream reads
}

std::int64_t sizeOf(std::FILE* f) {
    const HANDLE h = asHandle(_get_osfhandle(_fileno(f)));
    LARGE_INTEGER size;
    if (h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size))
        return std::int64_t(size.QuadPart);
    // Not a file on a disk: measure by seeking, as far as the stream lets us.
    const long long here = _ftelli64(f);
    if (here < 0 || _fseeki64(f, 0, SEEK_END) != 0) return -1;
    const long long size64 = _ftelli64(f);
    if (_fseeki64(f, here, SEEK_SET) != 0) return -1;
    return std::int64_t(size64);
}

// --- paths -----------------------------------------------------------------------------------

PathKind kindOf(const char* path) {
    const Probe file(path);
    if (!file.ok()) {
        // Some files cannot be opened even to look at them; their attributes still tell.
        std::wstring wide;
        if (!widePath(path, wide) || wide.empty()) return PathKind::Missing;
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::Other : PathKind::Regular;
    }
    if (GetFileType(file.h) != FILE_TYPE_DISK) return PathKind::Other;  // NUL, CON, pipes
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.h, &info)) return PathKind::Other;
    return info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::Other : PathKind::Regular;
}

bool canSeek(const char* path) {
    const Probe file(path);
    if (!file.ok()) {
        // A pipe already opened by the reader has no instance left to look at.
        const std::string p = path;
        return !(p.rfind("\\\\.\\", 0) == 0 || p.rfind("//./", 0) == 0);
    }
    return GetFileType(file.h) == FILE_TYPE_DISK;
}

namespace {
// The 128-bit identity where the file system has one (ReFS), else volume and file index.
bool sameIdentity(HANDLE a, HANDLE b) {
    FILE_ID_INFO ia, ib;
    if (GetFileInformationByHandleEx(a, FileIdInfo, &ia, sizeof ia) &&
        GetFileInformationByHandleEx(b, FileIdInfo, &ib, sizeof ib))
        return ia.VolumeSerialNumber == ib.VolumeSerialNumber &&
               std::equal(std::begin(ia.FileId.Identifier), std::end(ia.FileId.Identifier),
                          std::begin(ib.FileId.Identifier));
    BY_HANDLE_FILE_INFORMATION ja, jb;
    return GetFileInformationByHandle(a, &ja) && GetFileInformationByHandle(b, &jb) &&
           ja.dwVolumeSerialNumber == jb.dwVolumeSerialNumber &&
           ja.nFileIndexHigh == jb.nFileIndexHigh && ja.nFileIndexLow == jb.nFileIndexLow;
}

bool isDiskFile(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
           !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// --- output ----------------------------------------------------------------------------------

OutputHandle::~OutputHandle() {
    if (isOpen()) CloseHandle(asHandle(handle));
}

bool OutputHandle::write(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        DWORD done = 0;
        if (!WriteFile(asHandle(handle), p, DWORD(std::min(n, kLargestWrite)), &done, nullptr) ||
            done == 0) {
            error = int(GetLastError());
            return false;
        }
        p += done;
        n -= done;
    }
    return true;
}

// All n bytes at a file position. On a handle opened without FILE_FLAG_OVERLAPPED, ReadFile
// and WriteFile with an OVERLAPPED are plain transfers at its offset.
template <typename Byte, typename Call>
bool wholeAt(std::uint64_t position, Byte* p, std::size_t n, int& error, Call call) {
    while (n > 0) {
        OVERLAPPED at{};
        at.Offset = DWORD(position);
        at.OffsetHigh = DWORD(position >> 32);
        DWORD done = 0;
        if (!call(p, DWORD(std::min(n, kLargestWrite)), &done, &at) || done == 0) {
            error = int(GetLastError());
            return false;
        }
        p += done;
        n -= done;
        position += done;
    }
    return true;
}

bool OutputHandle::writeAt(std::uint64_t position, const void* data, std::size_t n) {
    const HANDLE h = asHandle(handle);
    return wholeAt(position, static_cast<const char*>(data), n, error,
                   [h](const char* p, DWORD k, DWORD* done, OVERLAPPED* at) {
                       return WriteFile(h, p, k, done, at);
                   });
}

bool OutputHandle::readAt(std::uint64_t position, void* data, std::size_t n) {
    const HANDLE h = asHandle(handle);
    return wholeAt(
        position, static_cast<char*>(data), n, error,
        [h](char* p, DWORD k, DWORD* done, OVERLAPPED* at) { return ReadFile(h, p, k, done, at); });
}

void OutputHandle::reserve(std::uint64_t) {
    // A hint only; NTFS allocates well enough as the file grows.
}

bool OutputHandle::truncate(std::uint64_t length) {
    if (length > std::uint64_t(std::numeric_limits<LONGLONG>::max())) return false;
    LARGE_INTEGER to;
    to.QuadPart = LONGLONG(length);
    if (SetFilePointerEx(asHandle(handle), to, nullptr, FILE_BEGIN) &&
        SetEndOfFile(asHandle(handle)))
        return true;
    error = int(GetLastError());
    return false;
}

bool OutputHandle::close() {
    if (!isOpen()) return true;
    const HANDLE h = asHandle(handle);
    handle = kClosed;
    if (CloseHandle(h)) return true;
    error = int(GetLastError());
    return false;
}

bool OutputHandle::isRegularFile() const {
    return isDiskFile(asHandle(handle));
}

bool OutputHandle::isFile(const char* path) const {
    const Probe other(path);
    return other.ok() && sameIdentity(asHandle(handle), other.h);
}

bool OutputHandle::isStandardStream() const {
    if (!isDiskFile(asHandle(handle))) return false;
    for (DWORD stream : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = GetStdHandle(stream);
        if (h != nullptr && h != INVALID_HANDLE_VALUE && isDiskFile(h) &&
            sameIdentity(h, asHandle(handle)))
            return true;
    }
    return false;
}

std::string OutputHandle::reachedPath() const {
    std::wstring final(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(asHandle(handle), final.data(), DWORD(final.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= final.size()) {
        final.resize(n + 1);
        n = GetFinalPathNameByHandleW(asHandle(handle), final.data(), DWORD(final.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= final.size()) return {};
    final.resize(n);  // in the \\?\ form, which takes any length
    return toUtf8(final);
}

bool OutputHandle::addReading() {
    const HANDLE both = ReOpenFile(asHandle(handle), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (both == INVALID_HANDLE_VALUE) return false;
    CloseHandle(asHandle(handle));
    handle = reinterpret_cast<std::intptr_t>(both);
    return true;
}

namespace {
// Created where nothing is there, with the right to remove it.
HANDLE createNew(const std::wstring& wide) {
    return CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool nothingAt(const std::wstring& wide) {
    return GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
}
}  // namespace

OutputOpen openOutput(const char* path, OutputHandle& handle, OutputPlace& place, int& error) {
    error = 0;
    std::wstring wide;
    if (*path == '\0' || !widePath(path, wide) || wide.empty()) return OutputOpen::Refused;
    place.vacant = false;
    for (int attempt = 0; attempt < 8 && !handle.isOpen() && !place.vacant; ++attempt) {
        // Once, for writing only: a pipe server may have a single instance, and take only
        // writes.
        HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        place.created = false;
        if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
            // Nothing there: nothing is made until the picture is whole, which then takes the
            // name. A link that leads nowhere is created through, as before.
            if (nothingAt(wide)) {
                place.vacant = true;
                break;
            }
            file = createNew(wide);
            place.created = file != INVALID_HANDLE_VALUE;
            // Removed by the system when its handles close, however the process ends, unless
            // it is kept.
            if (place.created) markRemoved(file, true);
            if (!place.created && GetLastError() == ERROR_FILE_EXISTS) continue;  // made meanwhile
        }
        if (file == INVALID_HANDLE_VALUE) {
            error = int(GetLastError());
            return OutputOpen::Refused;
        }
        handle.handle = reinterpret_cast<std::intptr_t>(file);
    }
    place.path = path;
    place.name = baseNameOf(place.path);
    if (!handle.isOpen() && !place.vacant) return OutputOpen::Refused;
    if (handle.isOpen()) {
        const HANDLE file = asHandle(handle.handle);
        // Windows refuses to open a read-only file for writing; Wine run by root may not.
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY)) {
            handle.close();
            return OutputOpen::Refused;
        }
        if (!handle.isRegularFile()) {
            place.name.clear();
            return OutputOpen::Opened;
        }
        const std::string reached = handle.reachedPath();
        if (!reached.empty()) place.path = reached;
        place.name = baseNameOf(place.path);
    }
    // The directory held open, and not shared for deletion, so that it keeps its place and its
    // name while the conversion goes on: the new file is made in it and renamed there by its
    // handle.
    std::wstring directory;
    const HANDLE held =
        widePath(directoryOf(place.path).c_str(), directory)
            ? CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr)
            : INVALID_HANDLE_VALUE;
    if (held == INVALID_HANDLE_VALUE) {
        error = int(GetLastError());
        if (place.created) removeReached(place, handle);
        handle.close();
        return OutputOpen::Refused;
    }
    place.directory.handle = reinterpret_cast<std::intptr_t>(held);
    return OutputOpen::Opened;
}

bool createAtName(OutputPlace& place, OutputHandle& handle, int& error) {
    std::wstring wide;
    const HANDLE file = widePath(place.path.c_str(), wide) ? createNew(wide) : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        error = int(GetLastError());
        return false;
    }
    markRemoved(file, true);  // as the open marks a file it creates
    handle.handle = reinterpret_cast<std::intptr_t>(file);
    place.created = true;
    place.vacant = false;
    return true;
}

bool truncateToEmpty(OutputHandle& handle) {
    return !handle.isRegularFile() || handle.truncate(0);
}

}  // namespace platform

#endif  // _WIN32
