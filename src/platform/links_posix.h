#pragma once

// What the POSIX file code asks of links and identities, shared by its files.
#ifndef _WIN32

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "platform/files.h"

namespace platform {

inline bool isSymbolicLink(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The next hop of a link, relative to the link's own directory; empty when it is no link.
inline std::string linkTarget(const std::string& path) {
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    return target[0] == '/' ? std::string(target) : joinPath(directoryOf(path), target);
}

inline bool sameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace platform

#endif  // !_WIN32
