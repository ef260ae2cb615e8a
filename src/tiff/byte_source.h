#pragma once

// The bytes of the input: positional reads through the platform layer, and one read-ahead
// window from which rows and compressed data are taken without a read each.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/input_file.h"

namespace tiff {

class ByteSource {
  public:
    bool open(const char* path) { return file.open(path); }
    // The file's size, measured once; -1 where it cannot be told.
    std::int64_t size();

    // Up to n bytes at `at` into `out`, past the window; fewer where the file ends.
    std::size_t readAt(std::uint64_t at, void* out, std::size_t n) {
        ++readCount;
        return file.readAt(at, out, n);
    }
    // Reads made of the file so far, for the tests of how tables and blocks are read.
    std::uint64_t reads() const { return readCount; }

    // `want` bytes at `at`: from the window when it holds them, else with one read of as much
    // as the window takes, up to `readEnd`. Returns how many bytes there are (fewer where the
    // file ends) and, in `data`, where; they stay valid until the next view. The caller may
    // change them in place: the window only moves forward.
    std::size_t view(std::uint64_t at, std::size_t want, std::uint64_t readEnd,
                     unsigned char*& data);

  private:
    static constexpr std::size_t kWindowBytes = 1 << 20;

    platform::InputFile file;
    std::int64_t measured = -2;  // -2 until measured
    std::uint64_t readCount = 0;
    // Left uninitialised: a compressed file's small reads touch only the start of it.
    std::unique_ptr<unsigned char[]> window;
    std::size_t windowBytes = 0;
    // window[used..fill) lies in the file from windowAt.
    std::uint64_t windowAt = 0;
    std::size_t used = 0, fill = 0;
};

}  // namespace tiff
