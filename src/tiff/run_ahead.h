#pragma once

// A run of blocks that lie together in the file (a plane's strips, one after another), read
// ahead with one read. Blocks read side by side (separate planes) each have their own, so that
// they never take turns at one window and read it again for every row.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tiff/byte_source.h"

namespace tiff {

class RunAhead {
  public:
    // Up to n bytes at `at` into `out`, fewer where the file ends: from what was read ahead
    // where it holds them, else with one read of as much as lies before `end()` (the run's end,
    // asked only then), up to kBytes; from kDirectBytes on, with a read of their own.
    template <class RunEnd>
    std::size_t read(ByteSource& source, std::uint64_t at, unsigned char* out, std::size_t n,
                     RunEnd end) {
        if (at >= from && at - from <= got && got - std::size_t(at - from) >= n) {
            std::memcpy(out, data.data() + (at - from), n);
            return n;
        }
        // A large read goes straight into the caller's buffer: only small ones would take
        // turns at the file's own small buffer.
        if (n >= kDirectBytes) return source.readAt(at, out, n);
        const std::uint64_t stop = end();
        const std::uint64_t ahead = stop > at ? stop - at : 0;
        const std::size_t span = std::size_t(std::clamp<std::uint64_t>(ahead, n, kBytes));
        data.resize(kBytes);
        from = at;
        got = source.readAt(at, data.data(), span);
        const std::size_t k = std::min(n, got);
        std::memcpy(out, data.data(), k);
        return k;
    }

    static constexpr std::size_t kBytes = 256 << 10;
    static constexpr std::size_t kDirectBytes = 32 << 10;

  private:
    std::vector<unsigned char> data;
    std::uint64_t from = 0;  // data[0..got) lies in the file from here
    std::size_t got = 0;
};

}  // namespace tiff
