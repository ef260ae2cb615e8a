// How the output is opened on POSIX systems, and what is made or removed at its name: the
// kernel judges the open wherever something is at the path; where nothing is, nothing is
// made there until the picture is whole.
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

}  // namespace platform

#endif  // !_WIN32
