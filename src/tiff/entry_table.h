#pragma once

// The values of a SHORT, LONG or LONG8 entry that lie outside it (strip tables, the colour
// map), read a window at a time, so that a table of millions of values costs a few KiB.

#include <cstdint>
#include <vector>

#include "tiff/byte_source.h"
#include "tiff/directory.h"

namespace tiff {

class EntryTable {
  public:
    // The values of `entry` of a file of the byte order `little`. False when the entry is not
    // SHORT or LONG (or BigTIFF's LONG8), holds fewer than `entries` values, or they do not all
    // lie in the file. Nothing is read yet.
    bool open(ByteSource& source, const TagEntry& entry, std::uint32_t entries, bool little);
    std::uint32_t size() const { return entries; }
    // Value i (below size()); 0 when its window could not be read, which `failed` then tells.
    std::uint64_t operator[](std::uint32_t i) {
        return i - windowFirst < window.size() ? window[i - windowFirst] : load(i);
    }
    bool failed() const { return readFailed; }

  private:
    static constexpr std::uint32_t kWindowValues = 4096;
    std::uint64_t load(std::uint32_t i);

    ByteSource* source = nullptr;
    TagEntry entry;
    std::uint32_t entries = 0;
    std::uint32_t valueBytes = 4;
    bool little = false;
    std::uint32_t windowFirst = 0;
    std::vector<std::uint64_t> window;
    bool readFailed = false;
};

// Directory 0's ColorMap: 3 << bits SHORT values, as 16-bit levels (a map whose values are all
// 255 or less holds 8-bit ones, shifted up); false when it is missing, of another length or not
// SHORT, or not in the file.
bool readColorMap(ByteSource& source, const Directory& dir, int bits,
                  std::vector<std::uint16_t>& map);

}  // namespace tiff
