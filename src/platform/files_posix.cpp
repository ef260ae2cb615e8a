// POSIX file system calls (Linux, macOS and the BSDs).
#ifndef _WIN32

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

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

bool OutputHandle::isStandardOutput() const {
    struct stat a, b;
    return fstat(int(handle), &a) == 0 && fstat(1, &b) == 0 && !S_ISCHR(a.st_mode) &&
           sameIdentity(a, b);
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

OutputOpen openOutput(const char* path, OutputHandle& handle, std::string& target) {
    if (*path == '\0') return OutputOpen::Refused;
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        handle.handle = fd;
        target = handle.isRegularFile() ? handle.reachedPath() : std::string(path);
        if (target.empty()) {  // no record of the file reached: follow the links as they stand
            target = path;
            for (int hops = 0; hops < 40 && isSymbolicLink(target.c_str()); ++hops)
                target = linkTarget(target);
            if (!handle.isFile(target.c_str())) return OutputOpen::Refused;
        }
        return OutputOpen::Opened;
    }
    // ENOENT: the kernel followed every link it met (a protected one gives EACCES) and found
    // no file at the end, so the file to create is at the end of the chain.
    if (errno != ENOENT) return OutputOpen::Refused;
    target = path;
    for (int hops = 0; isSymbolicLink(target.c_str()); ++hops) {
        if (hops == 40) return OutputOpen::Refused;
        target = linkTarget(target);
        if (target.empty()) return OutputOpen::Refused;
    }
    return OutputOpen::Missing;
}

bool truncateToEmpty(OutputHandle& handle) {
    return !handle.isRegularFile() || handle.truncate(0);
}

bool removeFile(const std::string& path) {
    return ::unlink(path.c_str()) == 0;
}

// --- interrupts --------------------------------------------------------------------------------

namespace {

// The name the handler removes, in one of two buffers so that it never reads one being
// written: no allocation or locking in a handler.
char removeNames[2][4096];
volatile sig_atomic_t removeArmed = -1;  // index of the buffer in use, or -1

extern "C" void removeAndEnd(int signal) {
    const int armed = removeArmed;
    if (armed >= 0) ::unlink(removeNames[armed]);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    raise(signal);  // delivered when the handler returns, as the default action
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// Interrupts are held, not dropped, while the name changes or the file moves.
class InterruptsHeld {
  public:
    InterruptsHeld() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : kInterrupts) sigaddset(&set, s);
        pthread_sigmask(SIG_BLOCK, &set, &saved);
    }
    ~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

  private:
    sigset_t saved;
};

// Call with interrupts held.
void removeOnInterrupt(const std::string& path) {
    if (path.empty() || path.size() >= sizeof removeNames[0]) {
        removeArmed = -1;
        return;
    }
    const int next = removeArmed == 0 ? 1 : 0;
    std::memcpy(removeNames[next], path.c_str(), path.size() + 1);
    removeArmed = next;
}

}  // namespace

void cleanUpOnInterrupt() {
    for (int s : kInterrupts) {
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = removeAndEnd;
        sigemptyset(&act.sa_mask);
        for (int t : kInterrupts) sigaddset(&act.sa_mask, t);
        sigaction(s, &act, nullptr);
    }
}

void ignoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// --- the new file --------------------------------------------------------------------------------

namespace {

std::string randomName(const std::string& target) {
    // ".out.dpx.XXXXXX" beside the file it replaces, so the rename stays on one file system;
    // short enough for any file system, with the dot and the suffix.
    static std::mt19937_64 random(
        std::random_device{}() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = "." + baseNameOf(target).substr(0, 200) + ".";
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    return joinPath(directoryOf(target), name);
}

// An append-only directory takes new names but removes or renames none.
bool appendOnlyDirectory(const std::string& dir) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool appendOnly = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
    ::close(fd);
    return appendOnly;
#else
    (void)dir;
    return false;
#endif
}

#if defined(__linux__)
// Extended attribute names of a file, the POSIX ACL (system.posix_acl_access) among them.
bool attributeNames(int fd, std::vector<std::string>& names) {
    names.clear();
    const ssize_t size = flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;  // none on this file system
    std::vector<char> list(std::size_t(size) + 1);
    const ssize_t n = flistxattr(fd, list.data(), list.size());
    if (n < 0) return false;
    for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(&list[std::size_t(i)])) + 1)
        if (list[std::size_t(i)] != '\0') names.emplace_back(&list[std::size_t(i)]);
    return true;
}

bool copyAttributes(int from, int to) {
    std::vector<std::string> names, own;
    if (!attributeNames(from, names) || !attributeNames(to, own)) return false;
    // A default ACL of the directory must not give the new file access the old one lacks.
    for (const std::string& name : own)
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            fremovexattr(to, name.c_str()) != 0)
            return false;
    std::vector<char> value;
    for (const std::string& name : names) {
        const ssize_t size = fgetxattr(from, name.c_str(), nullptr, 0);
        if (size < 0) return false;
        value.resize(std::size_t(size) + 1);
        const ssize_t n = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (n < 0 || fsetxattr(to, name.c_str(), value.data(), std::size_t(n), 0) != 0)
            return false;
    }
    return true;
}
#endif

// What the old file says about access and about itself, given to the new one.
bool carryOver(int from, int to) {
    struct stat old, now;
    if (fstat(from, &old) != 0 || fstat(to, &now) != 0) return false;
    if ((old.st_uid != now.st_uid || old.st_gid != now.st_gid) &&
        fchown(to, old.st_uid, old.st_gid) != 0)
        return false;
    const mode_t mode = old.st_mode & 07777;
    if (fchmod(to, mode) != 0 || fstat(to, &now) != 0 || (now.st_mode & 07777) != mode)
        return false;  // a set-group-ID bit the kernel would not keep
#if defined(__linux__)
    return copyAttributes(from, to);
#else
    return true;
#endif
}

bool procUsable() {
#if defined(__linux__)
    return access("/proc/self/fd", X_OK) == 0;
#else
    return false;
#endif
}

// Gives an unnamed file the name `path`.
bool linkUnnamed(int fd, const std::string& path) {
#if defined(__linux__)
    if (linkat(AT_FDCWD, procPath(fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    return errno != EEXIST && linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
#else
    (void)fd;
    (void)path;
    return false;
#endif
}

}  // namespace

NewFile::~NewFile() {
    drop();
}

NewFile::Made NewFile::make(const std::string& finalPath, const OutputHandle* old) {
    target = finalPath;
    replacing = old != nullptr;
    const std::string dir = directoryOf(target);
    // While it is written, a replacement is private; its final mode comes from the old file.
    const mode_t mode = replacing ? 0600 : 0666;
#if defined(__linux__) && defined(O_TMPFILE)
    if (procUsable()) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            file.handle = fd;
            unnamed = true;
        }
    }
#endif
    for (int attempt = 0; !file.isOpen() && attempt < 16; ++attempt) {
        const std::string candidate = randomName(target);
        InterruptsHeld held;
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            file.handle = fd;
            name = candidate;
            removeOnInterrupt(name);
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (!file.isOpen()) return Made::NoRoom;
    // A name that needs a rename (a replacement, or a named file) could not be put in place.
    if ((replacing || !unnamed) && appendOnlyDirectory(dir)) {
        drop();
        return Made::WouldNotRename;
    }
    if (replacing && !carryOver(int(old->handle), int(file.handle))) {
        drop();
        return Made::CannotCarryOver;
    }
    return Made::Yes;
}

bool NewFile::putInPlace() {
    InterruptsHeld held;
    bool ok = true;
    if (unnamed) {
        // A new output takes its name at once, and so never replaces one made meanwhile.
        if (!replacing && linkUnnamed(int(file.handle), target)) {
            unnamed = false;
            if (file.close()) return true;
            removeFile(target);
            return false;
        }
        for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
            const std::string candidate = randomName(target);
            removeOnInterrupt(candidate);
            if (linkUnnamed(int(file.handle), candidate)) name = candidate;
        }
        if (name.empty()) ok = false;
    }
    ok = file.close() && ok;
    if (ok) ok = std::rename(name.c_str(), target.c_str()) == 0;
    if (!ok && !name.empty()) removeFile(name);
    removeOnInterrupt("");
    name.clear();
    unnamed = false;
    return ok;
}

void NewFile::drop() {
    InterruptsHeld held;
    file.close();  // an unnamed file goes with its last descriptor
    if (!name.empty()) removeFile(name);
    removeOnInterrupt("");
    name.clear();
    unnamed = false;
}

}  // namespace platform

#endif  // !_WIN32
