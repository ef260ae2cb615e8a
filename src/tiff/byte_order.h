#pragma once

#include <cstdint>

// Byte order of the file scanned last: 0x4949 ("II") reads little-endian, anything else
// big-endian. Set by the scan, read by every value reader: one file at a time.
extern std::int16_t order;

inline bool littleEndianFile() {
    return order == 0x4949;
}

// Values in a byte order that the caller holds: the reader's layers keep their file's own.
inline std::uint16_t get2(const unsigned char* b, bool little) {
    return little ? std::uint16_t(b[0] | b[1] << 8) : std::uint16_t(b[0] << 8 | b[1]);
}

inline std::int32_t get4(const unsigned char* b, bool little) {
    std::uint32_t v = little ? std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                   std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24
                             : std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                   std::uint32_t(b[2]) << 8 | std::uint32_t(b[3]);
    return std::int32_t(v);
}

inline std::uint64_t get8(const unsigned char* b, bool little) {
    const std::uint64_t first = std::uint32_t(get4(b, little));
    const std::uint64_t second = std::uint32_t(get4(b + 4, little));
    return little ? second << 32 | first : first << 32 | second;
}

// In the order of the file scanned last.
inline std::uint16_t get2(const unsigned char* b) {
    return get2(b, littleEndianFile());
}

inline std::int32_t get4(const unsigned char* b) {
    return get4(b, littleEndianFile());
}
