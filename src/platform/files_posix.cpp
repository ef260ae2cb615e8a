// POSIX file system calls (Linux, macOS and the BSDs): reading the input, paths, and the
// output's handle; how the output is opened and put in place is output_open_posix.cpp's.
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "platform/files.h"
#include "platform/links_posix.h"

namespace platform {

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

bool seekTo(std::FILE* f, std::uint64_t position) {
    // off_t is signed, so a larger position would turn negative in the casts below. With a 32-bit
    // off_t, 3000000000 is refused here.
    if (position > std::uint64_t(std::numeric_limits<off_t>::max())) return false;
    // Strips usually follow one another: a seek to where the stream already is would only
    // throw its buffer away.
    const off_t here = ftello(f);
    // A stream at its end is sought even when the position matches, because fseeko also clears the
    // end-of-file mark.
    if (here >= 0 && std::uint64_t(here) == position && !std::feof(f) && !std::ferror(f))
        return true;
    return fseeko(f, off_t(position), SEEK_SET) == 0;
}

// pread takes its own offset and neither uses nor moves the stream's position or buffer. A count
// below n means the end was reached or a later call failed; -1 means nothing was read, and
// InputFile::readAt then falls back to the stream.
long long readDirectAt(std::FILE* f, std::uint64_t position, void* data, std::size_t n) {
    if (position > std::uint64_t(std::numeric_limits<off_t>::max())) return -1;
    const int fd = fileno(f);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got =
            ::pread(fd, static_cast<char*>(data) + done, n - done, off_t(position + done));
        if (got < 0 && errno == EINTR) continue;
        // Bytes already read are still good: an error after 4096 of them returns 4096, not -1.
        if (got < 0) return done > 0 ? (long long)done : -1;
        if (got == 0) break;
        done += std::size_t(got);
    }
    return (long long)done;
}

std::int64_t sizeOf(std::FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not a regular file: measure by seeking, as far as the stream lets us.
        const off_t here = ftello(f);
        if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
        const off_t size = ftello(f);
        // The position has to be put back, since InputFile skips the seek when its own count says
        // the stream is already in place.
        if (fseeko(f, here, SEEK_SET) != 0) return -1;
        return size;
    }
    return std::int64_t(st.st_size);
}

// stat follows links, so a link that leads nowhere is Missing, as is a path that may not be looked
// up. A directory is Other.
PathKind kindOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return PathKind::Missing;
    return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

bool canSeek(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return true;  // the open says what is wrong
    return !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode);
}

// "a/b.png" gives "a", "b.png" gives ".", and "/b.png" gives "/", where the plain substr would
// give an empty string.
std::string directoryOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string joinPath(const std::string& directory, const std::string& name) {
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

namespace {

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

// Links are followed one at a time because resolving the whole path would go past the name looked
// for: /dev/stdout may lead to /proc/self/fd/1, and that to an ordinary file.
bool namesAnOpenStream(const char* path) {
    std::string current = path;
    // The limit ends a circle of links, which then answers false.
    for (int hops = 0; hops < 40; ++hops) {
        if (current.rfind("/proc/", 0) == 0 || current.rfind("/dev/fd/", 0) == 0) return true;
        if (!isSymbolicLink(current.c_str())) return false;
        current = linkTarget(current);
        if (current.empty()) return false;
    }
    return false;
}

OutputHandle::~OutputHandle() {
    if (isOpen()) ::close(int(handle));
}

bool OutputHandle::isRegularFile() const {
    struct stat st;
    return fstat(int(handle), &st) == 0 && S_ISREG(st.st_mode);
}

bool OutputHandle::isFile(const char* path) const {
    struct stat a, b;
    return fstat(int(handle), &a) == 0 && stat(path, &b) == 0 && sameIdentity(a, b);
}

bool OutputHandle::isStandardStream() const {
    struct stat a, b;
    // A terminal or /dev/null is not counted, even when standard output is the same device.
    if (fstat(int(handle), &a) != 0 || S_ISCHR(a.st_mode)) return false;
    for (int stream : {1, 2})
        if (fstat(stream, &b) == 0 && sameIdentity(a, b)) return true;
    return false;
}

std::string OutputHandle::reachedPath() const {
#if defined(__linux__)
    // The kernel's own record of what the open reached, whatever links led there.
    char path[PATH_MAX];
    // readlink adds no terminator, so one byte is kept back for it. A pipe reads as something like
    // "pipe:[123]", which the test for a leading slash turns away.
    const ssize_t n = readlink(procPath(int(handle)).c_str(), path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') return {};
    path[n] = '\0';
    struct stat a, b;
    // The text may no longer lead to the file: a deleted one gets " (deleted)" after its name.
    // Only a path that still reaches the same file is returned.
    if (fstat(int(handle), &a) != 0 || stat(path, &b) != 0 || !sameIdentity(a, b)) return {};
    return path;
#else
    return {};
#endif
}

bool OutputHandle::addReading() {
#if defined(__linux__)
    // Opening through /proc reaches the same file even if its name has changed. The new descriptor
    // starts at offset 0, and the old one is closed only once this succeeds, so a failure leaves
    // the handle as it was.
    const int fd = ::open(procPath(int(handle)).c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    ::close(int(handle));
    handle = fd;
    return true;
#else
    return false;
#endif
}

bool OutputHandle::write(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = ::write(int(handle), p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // A call that takes no bytes sets no errno, so 0 is stored, for which reasonOf gives
            // an empty string.
            error = done < 0 ? errno : 0;
            return false;
        }
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

// All n bytes at a file position, through pread or pwrite, which may do part of it at a time.
template <typename Byte, typename Call>
bool wholeAt(std::uint64_t position, Byte* p, std::size_t n, int& error, Call call) {
    while (n > 0) {
        // If 10 bytes are wanted at 100 and the call does 6, the next asks for 4 at 106.
        const ssize_t done = call(p, n, off_t(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            // For pread, 0 is the end of the file, so a read reaching past it fails with error 0
            // instead of returning a short count.
            error = done < 0 ? errno : 0;
            return false;
        }
        p += done;
        n -= std::size_t(done);
        position += std::uint64_t(done);
    }
    return true;
}

bool OutputHandle::writeAt(std::uint64_t position, const void* data, std::size_t n) {
    const int fd = int(handle);
    return wholeAt(position, static_cast<const char*>(data), n, error,
                   [fd](const char* p, std::size_t k, off_t at) { return ::pwrite(fd, p, k, at); });
}

bool OutputHandle::readAt(std::uint64_t position, void* data, std::size_t n) {
    const int fd = int(handle);
    return wholeAt(position, static_cast<char*>(data), n, error,
                   [fd](char* p, std::size_t k, off_t at) { return ::pread(fd, p, k, at); });
}

// Only space is set aside; the file's length stays the same. The result is ignored because later
// writes do not depend on it.
void OutputHandle::reserve(std::uint64_t length) {
#if defined(__linux__)
    // fallocate, not posix_fallocate, which writes zeros where the file system cannot reserve.
    (void)::fallocate(int(handle), FALLOC_FL_KEEP_SIZE, 0, off_t(length));
#else
    (void)length;
#endif
}

// The descriptor's offset does not move, so a following write() goes on from the old offset, not
// from the new end.
bool OutputHandle::truncate(std::uint64_t length) {
    if (::ftruncate(int(handle), off_t(length)) == 0) return true;
    error = errno;
    return false;
}

bool OutputHandle::close() {
    if (!isOpen()) return true;
    const int fd = int(handle);
    // Marked closed before the call, so that even after a failure the destructor does not close a
    // number that may by then belong to another file.
    handle = kClosed;
    if (::close(fd) == 0) return true;
    error = errno;
    return false;
}

// A pipe or device has no length to cut, so it counts as success.
bool truncateToEmpty(OutputHandle& handle) {
    return !handle.isRegularFile() || handle.truncate(0);
}

std::string reasonOf(int error) {
    return error == 0 ? std::string() : std::string(std::strerror(error));
}

}  // namespace platform

#endif  // !_WIN32
