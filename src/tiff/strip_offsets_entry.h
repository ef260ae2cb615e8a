#pragma once

#include <cstdint>

// The StripOffsets entry as the scan met it. The record keeps only its value, which cannot
// tell a SHORT table from a LONG one, nor how many strips the table holds; the strip-offset
// reader needs both. Set by every scan, like the byte order: one file at a time.
struct StripOffsetsEntry {
    bool seen = false;
    int type = 0;
    std::uint32_t count = 0;
    std::int32_t value = 0;       // as the record holds it
    unsigned char field[4] = {};  // the value field as stored in the file
};

extern StripOffsetsEntry stripOffsetsEntry;
