// The new output file on POSIX systems: unnamed while it is written where Linux allows it,
// given the old file's access, and put in place with interrupts held.
#ifndef _WIN32

#include <fcntl.h>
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
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/interrupts.h"

namespace platform {

namespace {
std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}
}  // namespace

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
    keepsNames = false;
    const int directory = int(reached.directory.handle);
    // Private while it is written where it replaces a file, whose mode it takes; a new output
    // gets the mode (umask, default ACL) any new file gets there.
    const bool replacing = old.isOpen();
    const mode_t mode = replacing ? 0600 : 0666;
#if defined(__linux__) && defined(O_TMPFILE)
    if (procUsable()) {
        const int fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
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
            ::openat(directory, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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
        // An unnamed file can still take a vacant name; nothing else can be put in place.
        if (replacing || !unnamed) {
            drop();
            return Made::WouldNotRename;
        }
        keepsNames = true;
    }
    if (replacing && !carryOver(int(old.handle), int(file.handle))) {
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
    // A vacant name still free is taken by the whole file at once, which leaves no temporary
    // name; one taken meanwhile (another run's picture) is replaced as an old file is.
    struct stat linked {};
    const bool direct = unnamed && place->vacant && fstat(int(file.handle), &linked) == 0 &&
                        linkUnnamed(int(file.handle), directory, place->name);
    if (!direct && unnamed && place->vacant && (errno != EEXIST || keepsNames)) {
        error = errno;
        ok = false;
    }
    if (ok && !direct && unnamed) {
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
    if (ok && !direct && ::renameat(directory, name.c_str(), directory, place->name.c_str()) != 0) {
        error = errno;
        ok = false;
    }
    struct stat there;
    if (!ok && direct &&
        fstatat(directory, place->name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == linked.st_dev && there.st_ino == linked.st_ino)
        ::unlinkat(directory, place->name.c_str(), 0);  // its last bytes were lost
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
