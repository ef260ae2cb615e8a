#pragma once

// Running the built program as the export plug-in does, and reading what it left behind.

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tiff_builder.h"

namespace fixture {

struct RunResult {
    int status;  // exit status, or 128 + signal; on Windows the low 8 bits of the exit code
    std::string out;
    std::string err;
    unsigned long code = 0;  // the whole exit code (Windows), else the status
};

struct RunOptions {
    long long fileSizeLimit = -1;      // RLIMIT_FSIZE of the child (POSIX only)
    long long addressSpaceLimit = -1;  // RLIMIT_AS of the child (POSIX only)
    int user = -1;                     // run as this user and group, with no other groups
                                       // (POSIX only; needs root)
    long long openFilesLimit = -1;     // RLIMIT_NOFILE of the child (POSIX only)
};

// Two users for cases that root, who ignores file modes, cannot show; no account needs to
// exist for them.
constexpr int kUser = 4711;
constexpr int kOtherUser = 4712;
// True when the tests may act as those users: they run as root, on a POSIX system, and the
// program (or a copy of it, where the build lies out of their reach) can be run by them.
bool canActAsUsers();
// Hands a file or directory to a user, as chown does.
void giveTo(const std::string& path, int user);

// Windows has no FIFOs, device nodes, file-size limits or POSIX permissions, and symbolic links
// need a privilege: tests of those are skipped there.
constexpr bool onWindows() {
#ifdef _WIN32
    return true;
#else
    return false;
#endif
}

// Under qemu-user (cross builds) an address-space limit binds the emulator, which ignores one set
// by its guest: tests of such limits are skipped there.
constexpr bool underEmulator() {
#ifdef TIFF2DPX_EMULATOR
    return true;
#else
    return false;
#endif
}

// AddressSanitizer reserves terabytes of address space, so address-space limits are no test of
// a program built with it (the program and the tests share their flags).
constexpr bool builtWithAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Why an address-space limit is no test of the program here; empty where it is.
inline const char* whyNoAddressSpaceLimit() {
    if (onWindows()) return "no address-space limit on Windows";
    if (underEmulator()) return "qemu-user keeps address-space limits to itself";
    if (builtWithAddressSanitizer()) return "AddressSanitizer needs the address space";
    return "";
}
#define SKIP_WITHOUT_ADDRESS_SPACE_LIMIT() \
    if (*::fixture::whyNoAddressSpaceLimit()) GTEST_SKIP() << ::fixture::whyNoAddressSpaceLimit()

// Runs tiff2dpx with the arguments after the program name.
RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options = {});
// The same in an address space of 30 MiB, far less than the pictures of the memory tests.
RunResult runInLimitedMemory(const std::vector<std::string>& args);
std::string programPath();
#ifndef _WIN32
// The words that start tiff2dpx with these arguments (for execvp): after the emulator's in a
// cross build, since qemu-user does not follow exec. With a `user`, the program as that user
// can reach it.
std::vector<std::string> programCommand(const std::vector<std::string>& args, int user = -1);
// Starts tiff2dpx with its output to /dev/null and returns its process id, for a test that
// signals it; with `ignoreHangUp` it starts with SIGHUP ignored, as under nohup; with a `user`,
// as that user.
int startProgram(const std::vector<std::string>& args, bool ignoreHangUp = false, int user = -1);
// Waits for it: the exit status, or 128 + the signal that ended it.
int waitForProgram(int pid);
// True once a running program writes its new file in `dir`: a descriptor of it that has no
// name there yet, or a temporary name (Linux).
bool writesNewFileIn(int pid, const std::string& dir);

// Reads a new FIFO on a thread of its own: `first` bytes, then `between()`, then the rest (or
// nothing, to leave early).
struct FifoReader {
    std::string path;
    Bytes got;
    std::thread thread;
    FifoReader(const std::string& p, std::size_t first, std::function<void()> between, bool rest);
    ~FifoReader();
};
// Runs the program with `args`, which write to the new FIFO `fifo`, read whole into `got`.
RunResult runIntoFifo(const std::vector<std::string>& args, const std::string& fifo, Bytes& got);
// Writes `bytes` into a new FIFO on a thread of its own, for as long as it is read.
struct FifoWriter {
    std::thread thread;
    FifoWriter(const std::string& path, const Bytes& bytes);
    ~FifoWriter();
};
#endif

// A file system of its own at a new directory (Linux, as root): a tmpfs with these mount
// options, or a bind mount of `source` over an existing file. The test process gets a mount
// namespace of its own for it, so nothing is seen outside, and it is unmounted afterwards.
class Mount {
  public:
    static Mount tmpfs(const std::string& at, const std::string& options);
    static Mount bind(const std::string& source, const std::string& at);
    Mount(Mount&& other) noexcept : at(std::move(other.at)), failure(std::move(other.failure)) {
        other.at.clear();
    }
    ~Mount();
    // Why it could not be mounted; empty when it was.
    const std::string& whyNot() const { return failure; }

  private:
    Mount() = default;
    static Mount make(const std::string& at, const std::function<int()>& mountIt, const char* what);
    std::string at, failure;
};

// A fresh directory per test, removed afterwards.
class WorkDir {
  public:
    WorkDir();
    ~WorkDir();
    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string write(const std::string& name, const Bytes& bytes) const;

  private:
    std::string dir;
};

Bytes readFile(const std::string& path);
std::string readText(const std::string& path);  // a file's bytes as they are
bool endsWith(const std::string& s, const std::string& tail);
// The names in a directory, sorted.
std::vector<std::string> namesIn(const std::string& dir);
bool exists(const std::string& path);

// The image data of a DPX file: what follows its 8192-byte header (nothing for a shorter file).
Bytes imageDataOf(const Bytes& dpx);

// A TIFF converted as the plug-in converts it, to a new file in a directory of its own.
struct Converted {
    RunResult run;
    Bytes dpx;             // what was left at the output path
    Bytes data;            // its image data
    bool written = false;  // whether anything was left there
};
Converted convert(const Bytes& tiff, int depth, const std::string& outName = "out.dpx");

// Big-endian numbers of a DPX file.
std::uint32_t be32(const Bytes& b, std::size_t offset);
std::uint16_t be16(const Bytes& b, std::size_t offset);
float beFloat(const Bytes& b, std::size_t offset);

// Expected DPX image data, computed from the samples by the conversion table: input samples
// shifted to the output depth, cells of 4 (10 bits) or 6 bytes, most significant byte first.
Bytes expectedImageData(const Image& image, int outputBitDepth);
// The code values of a DPX's pixels, three a pixel, at its depth; empty for a shorter file.
std::vector<int> dpxCodes(const Bytes& dpx, int depth, std::size_t pixels);
// An 8-bit RGB picture of these samples (libtiff's reading of one, say).
Image rgbImage(int width, int height, const Bytes& rgb);
// The stored image as TIFF 6.0 says to show it, for an Orientation.
Image shownImage(const Image& stored, int orientation);

// The scan's two diagnostic lines for a file.
std::string scanLines(const std::string& path, bool littleEndian);
// read_strip_tif's two lines for strip `strip` of a picture in strips, read from `offset`.
std::string stripLines(int width, int height, int rowsPerStrip, int strip, std::int64_t offset);

}  // namespace fixture
