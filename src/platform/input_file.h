#pragma once

// The input file, read at positions. Built on the stdio stream of files.h, so that a pipe or a
// device reads as it always has: from its start, with positions it cannot seek to failing.

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace platform {

class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens `path` for binary reading; false when it cannot be opened.
    bool open(const char* path);
    bool isOpen() const { return file != nullptr; }
    // Reads up to n bytes at `position`; fewer where the file ends, 0 where it cannot be read.
    std::size_t readAt(std::uint64_t position, void* data, std::size_t n);
    // Size in bytes, or -1 where it cannot be told.
    std::int64_t size();

  private:
    std::FILE* file = nullptr;
    std::uint64_t at = 0;  // where the stream stands; kUnknown after a failure
    static constexpr std::uint64_t kUnknown = ~std::uint64_t(0);
    static constexpr std::size_t kDirectBytes = 8 * 1024;
};

}  // namespace platform
