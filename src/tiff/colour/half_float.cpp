/*
 * Splits a half float into sign, exponent and fraction to find its level, and tabulates that for
 * all 65536 bit patterns so that a lookup needs no arithmetic.
 */
#include "tiff/colour/half_float.h"

#include <cmath>

namespace tiff_colour {

std::uint16_t halfToLevel(std::uint16_t bits, unsigned depth) {
    const std::uint32_t top = (std::uint32_t(1) << depth) - 1;
    const bool negative = (bits & 0x8000) != 0;
    const unsigned exponent = (bits >> 10) & 0x1F;
    const unsigned fraction = bits & 0x3FF;
    if (exponent == 0x1F) return std::uint16_t(fraction != 0 || negative ? 0 : top);  // NaN, inf
    if (negative) return 0;
    // Exact in a double: at most 11 significant bits, times at most 16.
    const double value = exponent == 0 ? std::ldexp(double(fraction), -24)
                                       : std::ldexp(double(fraction | 0x400), int(exponent) - 25);
    if (value >= 1) return std::uint16_t(top);
    // Bits 0x3800 have exponent 14 and fraction 0: 1024 * 2^-11 = 0.5, which at depth 10 gives
    // floor(511.5 + 0.5) = 512.
    return std::uint16_t(std::floor(value * top + 0.5));
}

HalfFloatLevels::HalfFloatLevels(unsigned depth) : table(65536) {
    for (std::uint32_t bits = 0; bits < 65536; ++bits)
        table[bits] = halfToLevel(std::uint16_t(bits), depth);
}

}  // namespace tiff_colour
