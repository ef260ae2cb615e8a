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
#include <string>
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

long long readDirectAt(std::FILE* f, std::uint64_t position, void* data, std::size_t n) {
    if (position > std::uint64_t(std::numeric_limits<off_t>::max())) return -1;
    const int fd = fileno(f);
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got =
            ::pread(fd, static_cast<char*>(data) + done, n - done, off_t(position + done));
        if (got < 0 && errno == EINTR) continue;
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

bool canSeek(const char* path) {
    struct stat st;
    if (stat(path, &st) != 0) return true;  // the open says what is wrong
    return !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISSOCK(st.st_mode);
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

std::string joinPath(const std::string& directory, const std::string& name) {
    return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

namespace {

bool isSymbolicLink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The next hop of a link, relative to the link's own directory; empty when it is no link.
std::string linkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    return target[0] == '/' ? std::string(target) : joinPath(directoryOf(path), target);
}

bool sameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

bool namesAnOpenStream(const char* path) {
    std::string current = path;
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
    if (fstat(int(handle), &a) != 0 || S_ISCHR(a.st_mode)) return false;
    for (int stream : {1, 2})
        if (fstat(stream, &b) == 0 && sameIdentity(a, b)) return true;
    return false;
}

std::string OutputHandle::reachedPath() const {
#if defined(__linux__)
    // The kernel's own record of what the open reached, whatever links led there.
    char path[PATH_MAX];
    const ssize_t n = readlink(procPath(int(handle)).c_str(), path, sizeof path - 1);
    if (n <= 0 || path[0] != '/') return {};
    path[n] = '\0';
    struct stat a, b;
    if (fstat(int(handle), &a) != 0 || stat(path, &b) != 0 || !sameIdentity(a, b)) return {};
    return path;
#else
    return {};
#endif
}

bool OutputHandle::addReading() {
#if defined(__linux__)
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
        const ssize_t done = call(p, n, off_t(position));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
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

void OutputHandle::reserve(std::uint64_t length) {
#if defined(__linux__)
    // fallocate, not posix_fallocate, which writes zeros where the file system cannot reserve.
    (void)::fallocate(int(handle), FALLOC_FL_KEEP_SIZE, 0, off_t(length));
#else
    (void)length;
#endif
}

bool OutputHandle::truncate(std::uint64_t length) {
    if (::ftruncate(int(handle), off_t(length)) == 0) return true;
    error = errno;
    return false;
}

bool OutputHandle::close() {
    if (!isOpen()) return true;
    const int fd = int(handle);
    handle = kClosed;
    if (::close(fd) == 0) return true;
    error = errno;
    return false;
}

namespace {

// The path of the regular file the handle reached: the kernel's record where there is one,
// else the links of `path` followed as they stand, where they lead to that file.
std::string reachedFile(const OutputHandle& handle, const char* path) {
    std::string reached = handle.reachedPath();
    if (!reached.empty()) return reached;
    reached = path;
    for (int hops = 0; hops < 40 && isSymbolicLink(reached.c_str()); ++hops)
        reached = linkTarget(reached);
    return handle.isFile(reached.c_str()) ? reached : std::string();
}

bool isAt(int directory, const std::string& name, int fd) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(directory, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameIdentity(a, b);
}

// True once the file has no name left.
bool gone(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && st.st_nlink == 0;
}

void removeByPath(const std::string& path, const OutputHandle& file) {
    if (file.isFile(path.c_str())) ::unlink(path.c_str());
}

#ifdef O_PATH
constexpr int kDirectoryHandle = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr int kLookOnly = O_PATH | O_CLOEXEC;
#else
constexpr int kDirectoryHandle = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kLookOnly = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
#endif

bool nothingAt(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The name at the end of a chain of links that leads nowhere; empty where it leads somewhere.
std::string endOfLinks(const char* path) {
    std::string current = path;
    for (int hops = 0; hops < 40 && isSymbolicLink(current.c_str()); ++hops)
        current = linkTarget(current);
    return nothingAt(current) ? current : std::string();
}

// A name with nothing there: its directory held open, and nothing made, so that nothing shows
// at the path before the picture is whole.
OutputOpen vacantPlace(const std::string& path, OutputPlace& place, int& error) {
    const int directory = ::open(directoryOf(path).c_str(), kDirectoryHandle);
    if (directory < 0) {
        error = errno;
        return OutputOpen::Refused;
    }
    place.directory.handle = directory;
    place.path = path;
    place.name = baseNameOf(path);
    place.vacant = true;
    return OutputOpen::Opened;
}

bool namesAFile(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

}  // namespace

OutputOpen openOutput(const char* path, OutputHandle& handle, OutputPlace& place, int& error) {
    error = 0;
    if (*path == '\0') return OutputOpen::Refused;
    // A conversion beside this one may rename its picture over the file just opened, before its
    // directory is held: open what the path holds then, a few times at most.
    for (int attempt = 0; attempt < 8; ++attempt) {
        handle.close();
        place.directory.close();
        place.vacant = false;
        // Where nothing is there, there is nothing for the kernel to protect: the new file takes
        // the name at the end.
        if (nothingAt(path) && namesAFile(baseNameOf(path))) return vacantPlace(path, place, error);
        struct stat target;
        if (isSymbolicLink(path) && stat(path, &target) != 0 && errno == ENOENT) {
            // A link that leads nowhere is followed only as the kernel would follow it
            // (protected symbolic links); the name it ends in is then the vacant one.
            const int look = ::open(path, kLookOnly);
            if (look >= 0) {
                ::close(look);
                continue;  // made meanwhile
            }
            if (errno != ENOENT) {
                error = errno;
                return OutputOpen::Refused;
            }
            const std::string end = endOfLinks(path);
            if (namesAFile(baseNameOf(end))) return vacantPlace(end, place, error);
        }
        // Where something is, opened with O_CREAT, so that the kernel judges it as it judges
        // any program that creates its output (protected regular files and FIFOs in sticky
        // directories, protected links); created only where it went meanwhile.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        bool created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            struct stat st;
            const bool dangling = stat(path, &st) != 0 && errno == ENOENT;
            if (dangling) {
                fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
            } else {
                // A FIFO's open waits for a reader; nothing is made here, so an interrupt may
                // end the wait.
                const InterruptsLetThrough waiting;
                fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
            }
            created = fd >= 0 && dangling;  // the open made the file the link names
        }
        if (fd < 0) {
            error = errno;
            return OutputOpen::Refused;
        }
        handle.handle = fd;
        place.created = created;
        if (!handle.isRegularFile()) {
            place.path = path;
            place.name.clear();
            return OutputOpen::Opened;
        }
        // The directory of the file the open reached, found from the file itself (the path
        // may change meanwhile); where the file was removed meanwhile (another conversion renamed
        // its picture over it), the path is opened again.
        for (int look = 0; look < 8 && !gone(fd); ++look) {
            place.directory.close();
            place.path = reachedFile(handle, path);
            place.name = baseNameOf(place.path);
            if (place.path.empty()) continue;  // moved while it was looked at
            const int directory = ::open(directoryOf(place.path).c_str(), kDirectoryHandle);
            if (directory < 0) {
                error = errno;
                if (created) removeByPath(place.path, handle);
                handle.close();
                return OutputOpen::Refused;
            }
            place.directory.handle = directory;
            // From here on the file's directory is this one, whatever becomes of the path.
            if (isAt(directory, place.name, fd)) return OutputOpen::Opened;
        }
        if (!gone(fd)) break;
    }
    handle.close();
    place.directory.close();
    return OutputOpen::Refused;
}

bool createAtName(OutputPlace& place, OutputHandle& handle, int& error) {
    const int fd = ::openat(int(place.directory.handle), place.name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        error = errno;
        return false;
    }
    handle.handle = fd;
    place.created = true;
    place.vacant = false;
    return true;
}

void keepCreated(const OutputPlace&, OutputHandle&) {
    // Nothing to undo: a created file stays unless it is removed.
}

bool removeReached(const OutputPlace& place, const OutputHandle& file) {
    if (!place.directory.isOpen() || place.name.empty() || !file.isOpen()) return false;
    const int directory = int(place.directory.handle);
    return isAt(directory, place.name, int(file.handle)) &&
           ::unlinkat(directory, place.name.c_str(), 0) == 0;
}

bool truncateToEmpty(OutputHandle& handle) {
    return !handle.isRegularFile() || handle.truncate(0);
}

std::string reasonOf(int error) {
    return error == 0 ? std::string() : std::string(std::strerror(error));
}

}  // namespace platform

#endif  // !_WIN32
