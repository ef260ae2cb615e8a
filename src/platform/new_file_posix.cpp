// The new output file on POSIX systems: unnamed while it is written where Linux allows it,
// given the old file's access, and put in place with interrupts held.
#ifndef _WIN32

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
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

// What an interrupt leaves to do, as names in a directory held open: no allocation or locking
// in a handler. Changed by the main thread with interrupts held, and read by the handler, which
// runs on the main thread alone, so never while it changes.
struct Plan {
    int directory = -1;
    char temporary[NAME_MAX + 1] = "";  // the named new file, or ""
    int cut = -1;                       // the output to cut and remove, or -1
    char output[NAME_MAX + 1] = "";
    dev_t device = 0;
    ino_t inode = 0;
};
Plan plan;
pthread_t mainThread;
volatile sig_atomic_t mainKnown = 0;

extern "C" void removeAndEnd(int signal) {
    // On a worker the main thread could still write after the cut: the signal goes to the main
    // thread, where it waits while the main thread holds interrupts.
    if (mainKnown && !pthread_equal(pthread_self(), mainThread)) {
        pthread_kill(mainThread, signal);
        return;
    }
    if (plan.directory >= 0 && plan.temporary[0] != '\0')
        ::unlinkat(plan.directory, plan.temporary, 0);
    if (plan.cut >= 0) {
        (void)::ftruncate(plan.cut, 0);
        struct stat st;
        if (plan.directory >= 0 &&
            fstatat(plan.directory, plan.output, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == plan.device && st.st_ino == plan.inode)
            ::unlinkat(plan.directory, plan.output, 0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    raise(signal);  // delivered when the handler returns, as the default action
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kInterrupts) sigaddset(&set, s);
    return set;
}
int holds = 0;  // the main thread's nested holds
sigset_t beforeHolds;

void copyName(char (&to)[NAME_MAX + 1], const std::string& name) {
    const std::size_t n = name.size() <= NAME_MAX ? name.size() : 0;
    std::memcpy(to, name.data(), n);
    to[n] = '\0';
}

// Call with interrupts held.
void removeTemporaryOnInterrupt(int directory, const std::string& name) {
    if (!name.empty()) plan.directory = directory;
    copyName(plan.temporary, name);
}

}  // namespace

// Held, not dropped: a signal that comes meanwhile is delivered once the last hold ends.
InterruptsHeld::InterruptsHeld() {
    if (holds++ > 0) return;
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, &beforeHolds);
}

InterruptsHeld::~InterruptsHeld() {
    if (--holds == 0) pthread_sigmask(SIG_SETMASK, &beforeHolds, nullptr);
}

void holdInterruptsToTheEnd() {
    if (holds++ > 0) return;
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, &beforeHolds);
}

InterruptsLetThrough::InterruptsLetThrough() {
    const sigset_t set = interruptSet();
    if (holds > 0) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptsLetThrough::~InterruptsLetThrough() {
    const sigset_t set = interruptSet();
    if (holds > 0) pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void cutOnInterrupt(const OutputPlace& place, const OutputHandle& file) {
    struct stat st;
    if (!place.directory.isOpen() || fstat(int(file.handle), &st) != 0) return;
    InterruptsHeld held;
    plan.directory = int(place.directory.handle);
    copyName(plan.output, place.name);
    plan.device = st.st_dev;
    plan.inode = st.st_ino;
    plan.cut = int(file.handle);
}

void leaveOnInterrupt() {
    InterruptsHeld held;
    plan.cut = -1;
    plan.output[0] = '\0';
}

void cleanUpOnInterrupt() {
    mainThread = pthread_self();
    mainKnown = 1;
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

// The only errors that mean "the file system takes no such file here", for which the output is
// written in place; any other (no descriptors left, no memory, no room, an I/O error) is a
// failure of the conversion.
bool refusal(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
        case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
        case EINVAL:
        case EISDIR:
        case ENOTDIR:
        case ENAMETOOLONG:
        case EMLINK:
        case EXDEV:
        case E2BIG:
        case ERANGE:
        case EEXIST:
            return true;
        default:
            return false;
    }
}

std::string randomName(const std::string& target) {
    // ".out.dpx.XXXXXX" beside the file it replaces, so the rename stays on one file system;
    // short enough for any file system, with the dot and the suffix.
    static std::mt19937_64 random(
        std::random_device{}() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = "." + target.substr(0, 200) + ".";
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    return name;
}

// An append-only directory takes new names but removes or renames none.
bool appendOnlyDirectory(int directory) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    struct statx sx;
    if (statx(directory, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_APPEND))
        return (sx.stx_attributes & STATX_ATTR_APPEND) != 0;
#endif
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool appendOnly = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
    ::close(fd);
    return appendOnly;
#else
    (void)directory;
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
    if (fchmod(to, mode) != 0 || fstat(to, &now) != 0) return false;
    if ((now.st_mode & 07777) != mode) {  // a set-group-ID bit the kernel would not keep
        errno = EPERM;
        return false;
    }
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

// Gives an unnamed file the name `name` in `directory`.
bool linkUnnamed(int fd, int directory, const std::string& name) {
#if defined(__linux__)
    if (linkat(AT_FDCWD, procPath(fd).c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    return errno != EEXIST && linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0;
#else
    (void)fd;
    (void)directory;
    (void)name;
    errno = ENOTSUP;
    return false;
#endif
}

}  // namespace

NewFile::~NewFile() {
    drop();
}

NewFile::Made NewFile::make(const OutputPlace& reached, const OutputHandle& old) {
    place = &reached;
    error = 0;
    const int directory = int(reached.directory.handle);
    // Private while it is written; its final mode comes from the old file.
#if defined(__linux__) && defined(O_TMPFILE)
    if (procUsable()) {
        const int fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.handle = fd;
            unnamed = true;
        } else if (!refusal(errno)) {
            error = errno;
            return Made::Failed;
        }
    }
#endif
    for (int attempt = 0; !file.isOpen() && attempt < 16; ++attempt) {
        const std::string candidate = randomName(reached.name);
        InterruptsHeld held;
        const int fd =
            ::openat(directory, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.handle = fd;
            name = candidate;
            removeTemporaryOnInterrupt(directory, name);
        } else if (errno != EEXIST) {
            error = errno;
            break;
        }
    }
    if (!file.isOpen()) return refusal(error) ? Made::NoRoom : Made::Failed;
    if (appendOnlyDirectory(directory)) {
        drop();
        return Made::WouldNotRename;
    }
    if (!carryOver(int(old.handle), int(file.handle))) {
        error = errno;
        drop();
        return refusal(error) ? Made::CannotCarryOver : Made::Failed;
    }
    return Made::Yes;
}

bool NewFile::putInPlace(OutputHandle&) {
    if (!place) return false;
    const int directory = int(place->directory.handle);
    InterruptsHeld held;
    bool ok = true;
    if (unnamed) {
        for (int attempt = 0; attempt < 16 && name.empty(); ++attempt) {
            const std::string candidate = randomName(place->name);
            if (linkUnnamed(int(file.handle), directory, candidate)) {
                name = candidate;
                removeTemporaryOnInterrupt(directory, name);
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (name.empty()) {
            error = errno;
            ok = false;
        }
    }
    if (!file.close() && ok) {
        error = file.error;
        ok = false;
    }
    if (ok && ::renameat(directory, name.c_str(), directory, place->name.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    if (!ok && !name.empty()) ::unlinkat(directory, name.c_str(), 0);
    removeTemporaryOnInterrupt(directory, "");
    name.clear();
    unnamed = false;
    return ok;
}

void NewFile::drop() {
    InterruptsHeld held;
    file.close();  // an unnamed file goes with its last descriptor
    if (!name.empty() && place) ::unlinkat(int(place->directory.handle), name.c_str(), 0);
    removeTemporaryOnInterrupt(-1, "");
    name.clear();
    unnamed = false;
}

}  // namespace platform

#endif  // !_WIN32
