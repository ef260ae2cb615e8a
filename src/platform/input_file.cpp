#include "platform/input_file.h"

#include "platform/files.h"

namespace platform {

InputFile::~InputFile() {
    if (file) std::fclose(file);
}

bool InputFile::open(const char* path) {
    file = openForReading(path);
    at = 0;
    return file != nullptr;
}

std::size_t InputFile::readAt(std::uint64_t position, void* data, std::size_t n) {
    if (!file || n == 0) return 0;
    // Large reads go past the stream's buffer in one call, where the file allows it; the
    // stream then seeks before its next read.
    if (n >= kDirectBytes) {
        const long long got = readDirectAt(file, position, data, n);
        if (got >= 0) {
            at = kUnknown;
            return std::size_t(got);
        }
    }
    // Reads that follow one another need no seek, which a pipe could not do.
    if (position != at || std::feof(file) || std::ferror(file)) {
        if (!seekTo(file, position)) {
            at = kUnknown;
            return 0;
        }
    }
    const std::size_t got = std::fread(data, 1, n, file);
    at = position + got;
    return got;
}

std::int64_t InputFile::size() {
    return file ? sizeOf(file) : -1;  // keeps the stream's position
}

}  // namespace platform
