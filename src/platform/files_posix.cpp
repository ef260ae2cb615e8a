// POSIX file system calls (Linux, macOS and the BSDs).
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
#include <utility>

#include "platform/files.h"

namespace platform {

std::FILE* openForReading(const char* path) {
    return std::fopen(path, "rb");
}

bool seekTo(std::FILE* f, std::uint64_t position) {
    if (position > std::uint64_t(std::numeric_limits<off_t>::max())) return false;
    // Strips usually follow one another: a seek to where the stream already is would only
    // throw its buffer away.
    const off_t here = ftello(f);
    if (here >= 0 && std::uint64_t(here) == position && !std::feof(f) && !std::ferror(f))
        return true;
    return fseeko(f, off_t(position), SEEK_SET) == 0;
}

std::int64_t tellOf(std::FILE* f) {
    return std::int64_t(ftello(f));
}

std::int64_t sizeOf(std::FILE* f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        // Not a regular file: measure by seeking, as far as the stream lets us.
        const off_t here = ftello(f);
        if (here < 0 || fseeko(f, 0, SEEK_END) != 0) return -1;
        const off_t size = ftello(f);
        if (fseeko(f, here, SEEK_SET) != 0) return -1;
        return size;
    }
    return std::int64_t(st.st_size);
}

PathKind kindOf(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return PathKind::Missing;
    return S_ISREG(st.st_mode) ? PathKind::Regular : PathKind::Other;
}

static bool isSymbolicLink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

std::string resolveLinks(const char* path) {
    std::string current = path;
    // A chain of links, each relative to the directory of the link itself.
    for (int hops = 0; hops < 40 && isSymbolicLink(current.c_str()); ++hops) {
        char target[PATH_MAX];
        const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
        if (n <= 0) break;
        target[n] = '\0';
        if (target[0] == '/')
            current = target;
        else
            current = directoryOf(current) + "/" + target;
    }
    return current;
}

bool namesAnOpenStream(const char* path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        if (current.rfind("/proc/", 0) == 0 || current.rfind("/dev/fd/", 0) == 0) return true;
        if (!isSymbolicLink(current.c_str())) return false;
        char target[PATH_MAX];
        const ssize_t n = readlink(current.c_str(), target, sizeof target - 1);
        if (n <= 0) return false;
        target[n] = '\0';
        current = target[0] == '/' ? std::string(target) : directoryOf(current) + "/" + target;
    }
    return false;
}

bool sameFile(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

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

OutputHandle::~OutputHandle() {
    if (isOpen()) ::close(int(handle));
}

bool OutputHandle::write(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t done = ::write(int(handle), p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= std::size_t(done);
    }
    return true;
}

// All n bytes at a file position, through pread or pwrite, which may do part of it at a time.
template <typename Byte, typename Call>
bool wholeAt(std::uint64_t position, Byte* p, std::size_t n, Call call) {
    while (n > 0) {
        const ssize_t done = call(p, n, off_t(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return false;
        p += done;
        n -= std::size_t(done);
        position += std::uint64_t(done);
    }
    return true;
}

bool OutputHandle::writeAt(std::uint64_t position, const void* data, std::size_t n) {
    const int fd = int(handle);
    return wholeAt(position, static_cast<const char*>(data), n,
                   [fd](const char* p, std::size_t k, off_t at) { return ::pwrite(fd, p, k, at); });
}

bool OutputHandle::readAt(std::uint64_t position, void* data, std::size_t n) {
    const int fd = int(handle);
    return wholeAt(position, static_cast<char*>(data), n,
                   [fd](char* p, std::size_t k, off_t at) { return ::pread(fd, p, k, at); });
}

void OutputHandle::reserve(std::uint64_t length) {
#if defined(__linux__)
    // fallocate, not posix_fallocate, which writes zeros where the file system cannot reserve.
    (void)::fallocate(int(handle), FALLOC_FL_KEEP_SIZE, 0, off_t(length));
#else
    (void)length;
#endif
}

bool OutputHandle::truncate(std::uint64_t length) {
    return ::ftruncate(int(handle), off_t(length)) == 0;
}

bool OutputHandle::close() {
    if (!isOpen()) return true;
    const int fd = int(handle);
    handle = kClosed;
    return ::close(fd) == 0;
}

OutputHandle createExclusive(const std::string& path) {
    OutputHandle h;
    // 0666 less the umask: what a newly created output gets.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) h.handle = fd;
    return h;
}

OutputHandle openTruncating(const char* path) {
    OutputHandle h;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) h.handle = fd;
    return h;
}

OutputHandle openForWritingInPlace(const char* path) {
    OutputHandle h;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) h.handle = fd;
    return h;
}

bool renameOver(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

namespace {
char interruptedRemoves[4096];  // read by the signal handler: no allocation there

extern "C" void removeAndEnd(int signal) {
    if (interruptedRemoves[0] != '\0') ::unlink(interruptedRemoves);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}
}  // namespace

void removeOnInterrupt(const std::string& path) {
    if (path.size() >= sizeof interruptedRemoves) return;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_IGN);  // no handler mid-copy
    std::memcpy(interruptedRemoves, path.c_str(), path.size() + 1);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, path.empty() ? SIG_DFL : removeAndEnd);
}

void ignoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace platform

#endif  // !_WIN32
