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
// Reads up to n bytes at `position` of the stream's file directly, past its buffer and without
// moving it: the bytes read (fewer where the file ends), or -1 where the file cannot be read
// so (a pipe, or a system without positioned reads), for the stream to read them instead.
long long readDirectAt(std::FILE* f, std::uint64_t position, void* data, std::size_t n);
// Size of an open file in bytes, or -1; the position is kept.
std::int64_t sizeOf(std::FILE* f);

// --- paths -----------------------------------------------------------------------------------

enum class PathKind {
    Missing,  // nothing there (or it cannot be looked at)
    Regular,  // a regular file, or a link that resolves to one
    Other,    // a device, FIFO, directory, ...
};
PathKind kindOf(const char* path);  // follows links
// False for what only reads forward: a pipe, a FIFO, a terminal, a socket.
bool canSeek(const char* path);
// Directory part of a path ("." when none) and the last component.
std::string directoryOf(const std::string& path);
std::string baseNameOf(const std::string& path);
// A name in a directory, joined with the platform's own separator.
std::string joinPath(const std::string& directory, const std::string& name);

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
    // A regular file on a disk, not a device, FIFO or pipe.
    bool isRegularFile() const;
    // True when the handle reached the file that `path` names (by identity, not by spelling).
    bool isFile(const char* path) const;
    // True when it is the same file or pipe as the process's standard output or standard
    // error. A terminal or a sink such as /dev/null shared with them is not counted: nothing
    // is mixed there.
    bool isStandardStream() const;
    // The path of the file the handle reached, links resolved; empty when the system cannot
    // tell.
    std::string reachedPath() const;
    // Adds reading to a handle open for writing only (for the scratch space of a file written
    // in place); false where the file cannot be read.
    bool addReading();

    // Writes all n bytes at the current end of what was written (pipes and devices) ...
    bool write(const void* data, std::size_t n);
    // ... or at a file position (regular files only).
    bool writeAt(std::uint64_t position, const void* data, std::size_t n);
    // Reads back all n bytes at a file position.
    bool readAt(std::uint64_t position, void* data, std::size_t n);
    // Cuts a regular file to `length` bytes.
    bool truncate(std::uint64_t length);
    // Asks the file system for room for `length` bytes without changing the file's size, so
    // that the writes that follow cost less; a hint only, where the file system has no such
    // call nothing happens.
    void reserve(std::uint64_t length);
    // Closes; false when the last bytes could not be written.
    bool close();
    // The system's error of the last call that failed (errno, or a Windows error code).
    int error = 0;

    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle = kClosed;  // a file descriptor, or a Windows HANDLE
};

// Where the output open reached: the directory holding the file, held open so that the new
// file and its final name go there whatever happens to the path meanwhile, and its name there.
struct OutputPlace {
    OutputHandle directory;  // closed for devices, FIFOs and pipes
    std::string name;        // the file's name in `directory`
    std::string path;        // its path, where the system has no calls relative to a directory
    bool created = false;    // the open created it: it goes again when the conversion fails
    bool vacant = false;     // nothing was at the name: nothing is made there before the end
};

enum class OutputOpen {
    Opened,   // something is there and may be written (created by the open, or there already)
    Refused,  // the system refuses to open it for writing; `error` says why when it is known
};
// Opens an output path as a program that creates its output opens it where something is there:
// for writing as it is, following links and not truncating, so that the system's rules
// (permissions, ACLs, the read-only attribute, protected symbolic links, regular files and FIFOs
// in sticky directories, link loops) apply unchanged. For a regular file, `place` is then the
// directory and the name of the file reached. Where nothing is there (or a link leads nowhere),
// nothing is created: `place` is the directory and the name the new file is to take, `vacant`,
// and `handle` stays closed, so that the path shows nothing until the picture is whole.
OutputOpen openOutput(const char* path, OutputHandle& handle, OutputPlace& place, int& error);
// Creates the output at the vacant name of `place`, to be written in place where no new file
// can be made beside it; false, with the system's `error`, where the name cannot be created.
bool createAtName(OutputPlace& place, OutputHandle& handle, int& error);
// A file that the open created is kept after all (written in place): where the system was to
// remove it with the process (Windows), it no longer is.
void keepCreated(const OutputPlace& place, OutputHandle& file);
// Removes the file at `place` where it is still the one `file` reached; false otherwise.
bool removeReached(const OutputPlace& place, const OutputHandle& file);
// Cuts what the handle reached to length 0, for the names of open streams (/dev/stdout, ...)
// that are written as they are.
bool truncateToEmpty(OutputHandle& handle);
// True for names of the process's own open streams (/dev/stdout, /dev/fd/N, /proc/self/fd/N),
// which are written as they are even where they lead to a regular file.
bool namesAnOpenStream(const char* path);
// The system's text for an error (errno, or a Windows error code); empty for 0.
std::string reasonOf(int error);

// A new file beside the one it will replace, put in its place at the end. Where the system
// allows, it has no name while it is written (Linux) or goes away with the process (Windows),
// so that even a kill no handler sees leaves nothing behind.
class NewFile {
  public:
    enum class Made {
        Yes,
        NoRoom,           // the directory takes no new file
        CannotCarryOver,  // what the old file says about access could not be given to it
        WouldNotRename,   // the directory takes a new file but would refuse to rename it
        Failed,           // no file for want of resources or another failure: `error` says
    };
    NewFile() = default;
    ~NewFile();  // a file neither put in place nor dropped is dropped
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Creates the file in the directory of `place`, to replace `old`, the file reached there:
    // it takes over its permissions, ACL, extended attributes, owner and group (Windows: its
    // security descriptor and attributes). With `old` closed (a vacant name) it gets what any
    // new file gets there.
    Made make(const OutputPlace& place, const OutputHandle& old);
    OutputHandle& handle() { return file; }
    // Closes it and puts it at its place, with interrupts held meanwhile; false when that
    // failed, after which nothing of it is left. A vacant name that is still free is taken at
    // once by the whole file (Linux: the unnamed file linked there); one taken meanwhile is
    // replaced as an old file is. `reached` is the file the output's open reached, where it is
    // still open; it is closed first where the system would replace no open file (Windows).
    bool putInPlace(OutputHandle& reached);
    // Closes and removes it.
    void drop();
    int error = 0;  // the system's error of the last failure

  private:
    OutputHandle file;
    const OutputPlace* place = nullptr;
    std::string name;  // its name in the directory while it has one
    bool unnamed = false;
    bool keepsNames = false;  // the directory takes new names but renames none (append-only)
    [[maybe_unused]] std::uint32_t oldAttributes = 0;  // Windows only
};

// --- process ---------------------------------------------------------------------------------

// A full pipe or a file-size limit then fails the write instead of ending the process.
void ignoreWriteSignals();
// Interrupt, termination and hang-up (Windows: the console's events) then remove the named
// new file, and the output this conversion created, before the process ends; signals that the
// caller set to be ignored stay ignored. Call from the main thread.
void cleanUpOnInterrupt();
// From now on an interrupt cuts the output `file` at `place` to 0 bytes and removes it where it
// is still there, before the process ends: written in place its old bytes cannot come back,
// and new ones before old ones would be a picture that is neither; created by this conversion, it
// goes as it came. Call before `file` closes.
void cutOnInterrupt(const OutputPlace& place, const OutputHandle& file);
// Nothing more to do on an interrupt for the output itself.
void leaveOnInterrupt();

// Interrupts wait while one is held (holds nest), so that none falls between the making of a
// file and the handler's knowing of it. Main thread only.
class InterruptsHeld {
  public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};
// Holds interrupts from now until the process ends: the picture is being put in place, and a
// conversion whose output is complete ends as one that was not interrupted.
void holdInterruptsToTheEnd();
// Lets interrupts through for a call that may wait without end (the open of a FIFO with no
// reader), where nothing is there for the handler to undo.
class InterruptsLetThrough {
  public:
    InterruptsLetThrough();
    ~InterruptsLetThrough();
    InterruptsLetThrough(const InterruptsLetThrough&) = delete;
    InterruptsLetThrough& operator=(const InterruptsLetThrough&) = delete;
};

}  // namespace platform
