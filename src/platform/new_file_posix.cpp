// The new output file on POSIX systems: unnamed while it is written where Linux allows it,
// given the old file's access, and put in place with interrupts held.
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
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace {
std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}
}  // namespace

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
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx sx;
    if (statx(AT_FDCWD, dir.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_APPEND))
        return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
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
