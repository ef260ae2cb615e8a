#include "tiff/byte_order.h"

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
