#pragma once

// The file system as the program needs it. Paths are UTF-8 everywhere; the Windows build turns
// them into wide strings. Positions and sizes are 64-bit on every platform.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace platform {

// --- input -----------------------------------------------------------------------------------

// fopen(path, "rb") for a UTF-8 path; nullptr on failure.
std::FILE* openForReading(const char* path);
// Seek from the start of the file; false on failure.
bool seekTo(std::FILE* f, std::uint64_t position);
// Position of the stream, or -1.
std::int64_t tellOf(std::FILE* f);
// Size of an open file in bytes, or -1; the position is kept.
std::int64_t sizeOf(std::FILE* f);

// --- paths -----------------------------------------------------------------------------------

enum class PathKind {
    Missing,  // nothing there (or it cannot be looked at)
    Regular,  // a regular file, or a link that resolves to one
    Other,    // a device, FIFO, directory, ...
};
PathKind kindOf(const char* path);  // follows links
// The path a chain of symbolic links resolves to; the path itself when it is no link.
std::string resolveLinks(const char* path);
// True for names of the process's own open streams (/dev/stdout, /dev/fd/N, /proc/self/fd/N),
// which are written as they are even where they lead to a regular file.
bool namesAnOpenStream(const char* path);
// True when both paths name one file (by identity, not by spelling).
bool sameFile(const char* a, const char* b);
// Directory part of a path ("." when none) and the last component.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);

// --- output ----------------------------------------------------------------------------------

// An open output file. Positioned writes for regular files, plain writes for pipes and devices.
class OutputHandle {
  public:
    OutputHandle() = default;
    ~OutputHandle();
    OutputHandle(const OutputHandle&) = delete;
    OutputHandle& operator=(const OutputHandle&) = delete;
    OutputHandle(OutputHandle&& other) noexcept : handle(other.handle) { other.handle = kClosed; }
    OutputHandle& operator=(OutputHandle&& other) noexcept {
        std::swap(handle, other.handle);
        return *this;
    }

    bool isOpen() const { return handle != kClosed; }
    // Writes all n bytes at the current end of what was written (pipes and devices) ...
    bool write(const void* data, std::size_t n);
    // ... or at a file position (regular files only).
    bool writeAt(std::uint64_t position, const void* data, std::size_t n);
    // Reads back all n bytes at a file position (files from createExclusive and
    // openForWritingInPlace).
    bool readAt(std::uint64_t position, void* data, std::size_t n);
    // Cuts a regular file to `length` bytes.
    bool truncate(std::uint64_t length);
    // Asks the file system for room for `length` bytes without changing the file's size, so
    // that the writes that follow cost less; a hint only, where the file system has no such
    // call nothing happens.
    void reserve(std::uint64_t length);
    // Closes; false when the last bytes could not be written.
    bool close();

    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle = kClosed;  // a file descriptor, or a Windows HANDLE
};

// Creates `path` exclusively for reading and writing, with the permissions a newly created file
// gets (0666 less the umask on POSIX systems); closed handle when it exists or cannot be
// created.
OutputHandle createExclusive(const std::string& path);
// Opens for writing, creating or truncating, as fopen(path, "wb") does.
OutputHandle openTruncating(const char* path);
// Opens an existing file for reading and writing (or, failing that, writing) without cutting
// it.
OutputHandle openForWritingInPlace(const char* path);
// Renames `from` over `to`, replacing it in one step.
bool renameOver(const std::string& from, const std::string& to);
bool removeFile(const std::string& path);

// --- process ---------------------------------------------------------------------------------

// A full pipe or a file-size limit then fails the write instead of ending the process.
void ignoreWriteSignals();
// While set, an interrupt or termination signal removes this file before the process ends;
// an empty path clears it.
void removeOnInterrupt(const std::string& path);

}  // namespace platform
