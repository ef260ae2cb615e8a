#include "tiff/byte_order.h"

#include <limits>

std::int16_t order = 0;

std::uint16_t fget2(std::FILE* f) {
    unsigned char b[2] = {0, 0};
    (void)std::fread(b, 1, 2, f);
    return get2(b);
}

std::int32_t fget4(std::FILE* f) {
    unsigned char b[4] = {0, 0, 0, 0};
    (void)std::fread(b, 1, 4, f);
    return get4(b);
}

bool seekTo(std::FILE* f, std::uint64_t position) {
    if (position > std::uint64_t(std::numeric_limits<long>::max())) return false;
    // Strips usually follow one another: a seek to where the stream already is would only
    // throw its buffer away.
    const long here = std::ftell(f);
    if (here >= 0 && std::uint64_t(here) == position && !std::feof(f) && !std::ferror(f))
        return true;
    return std::fseek(f, long(position), SEEK_SET) == 0;
}

std::int64_t fileSize(std::FILE* f) {
    long here = std::ftell(f);
    if (here < 0 || std::fseek(f, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(f);
    if (std::fseek(f, here, SEEK_SET) != 0) return -1;
    return size;
}
