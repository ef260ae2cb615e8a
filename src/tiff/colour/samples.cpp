/*
 * Converts rows of stored samples by one of three routes: floats are computed one by one, integers
 * over 16 bits are shifted down, and narrower integers and palette indices go through a table. The
 * constructor builds that table, with inversion and colours already worked in, so convert() only
 * unpacks and looks up. convert() changes no member, and it picks its direction along the row so
 * that input and output may share a buffer.
 */
#include "tiff/colour/samples.h"

#include <cmath>
#include <cstring>

namespace tiff_colour {

std::uint16_t floatToLevel(double v, unsigned depth) {
    const double top = double((1u << depth) - 1);
    if (!(v > 0)) return 0;  // NaN, -infinity, zero and below
    if (v >= 1) return std::uint16_t(top);
    // v * top rounded to the nearest, a tie upwards, exactly: the product of a double may be
    // rounded, but the sign of v * top - (n +- 0.5) computed with one rounding is the true one.
    double n = std::floor(v * top + 0.5);
    // For v just below 0.5 at depth 1, v * top + 0.5 rounds up to 1.0 and n starts as 1; the
    // second test finds v - 0.5 negative and brings it back to 0.
    if (std::fma(v, top, -(n + 0.5)) >= 0)
        n += 1;
    else if (std::fma(v, top, -(n - 0.5)) < 0)
        n -= 1;
    return std::uint16_t(n);
}

bool SampleConverter::needed(const StoredSamples& s) {
    if (s.floats) return s.bits == 32 || s.bits == 64;
    // Asked before the integer rule, because 16-bit indices still need their colours looked up.
    if (s.colourMap) return s.bits != 8;
    return s.bits != 8 && s.bits != 16;
}

SampleConverter::SampleConverter(const StoredSamples& stored) : in(stored) {
    const int b = in.bits;
    outSamples = in.samplesPerPixel;
    if (in.floats) return;
    const std::uint32_t top = b >= 32 ? 0xFFFFFFFFu : (std::uint32_t(1) << b) - 1;
    if (in.colourMap) {
        outSamples = 3;
        const std::size_t n = std::size_t(1) << b;
        table.resize(3 * n);
        // The map holds all reds, then all greens, then all blues; the table interleaves them so
        // that one copy fetches a pixel. With 4-bit indices, the green of entry 5 moves from
        // position 21 to 16.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < 3; ++c) table[3 * i + c] = (*in.colourMap)[c * n + i];
        return;
    }
    if (b > 16) return;  // shifted as they come
    outBits = b < 8 ? 8 : 16;
    table.resize(std::size_t(top) + 1);
    for (std::uint32_t v = 0; v <= top; ++v) {
        // At 3 bits, 2 becomes (2 * 510 + 7) / 14 = 73, the nearest to 72.86. At 12 bits, 4095
        // becomes 65520, the low four bits staying zero.
        const std::uint32_t u = in.whiteIsZero ? top - v : v;
        // No tie can occur below 8 bits: 2^b - 1 is odd.
        table[v] = std::uint16_t(b < 8 ? (u * 255 * 2 + top) / (2 * top) : u << (16 - b));
    }
}

namespace {

// Sample i of a row of b-bit samples packed most significant bit first.
inline std::uint32_t bitsAt(const unsigned char* row, std::size_t i, int b) {
    // Sample 1 at 10 bits starts at bit 10: byte 1, shift 2, two bytes read, then 4 trailing bits
    // shifted off. Only bytes the sample touches are read, at most five for 31 bits, so the
    // accumulator cannot overflow.
    const std::uint64_t bit = std::uint64_t(i) * unsigned(b);
    const unsigned char* p = row + bit / 8;
    const unsigned shift = unsigned(bit % 8);
    const unsigned bytes = (shift + unsigned(b) + 7) / 8;
    std::uint64_t acc = 0;
    for (unsigned k = 0; k < bytes; ++k) acc = acc << 8 | p[k];
    return std::uint32_t(acc >> (8 * bytes - shift - unsigned(b))) &
           std::uint32_t((std::uint64_t(1) << b) - 1);
}

}  // namespace

// Sample by sample, each read before its result is written: forwards where a converted sample
// takes no more room than a stored one, else backwards. `step`: bytes out a stored sample.
template <typename Convert>
void SampleConverter::each(std::size_t samples, unsigned char* out, std::size_t step,
                           Convert convert) const {
    if (8 * step <= std::size_t(in.bits)) {
        for (std::size_t i = 0; i < samples; ++i) convert(i, out + i * step);
    } else {
        // Going forwards with 4-bit samples widened to bytes, writing sample 0 would destroy
        // sample 1, which shares its byte.
        for (std::size_t i = samples; i-- > 0;) convert(i, out + i * step);
    }
}

void SampleConverter::convert(const unsigned char* stored, std::size_t pixels,
                              unsigned char* out) const {
    const std::size_t samples = pixels * std::size_t(in.samplesPerPixel);
    const int b = in.bits;
    if (in.floats) {
        const unsigned depth = unsigned(in.outputDepth);
        // Moves the level to the top of the word: at depth 10, 1023 becomes 65472.
        const int shift = 16 - in.outputDepth;
        for (std::size_t i = 0; i < samples; ++i) {
            double v;
            if (b == 32) {
                float f;
                std::memcpy(&f, stored + 4 * i, 4);
                v = f;
            } else {
                std::memcpy(&v, stored + 8 * i, 8);
            }
            const std::uint16_t level = std::uint16_t(floatToLevel(v, depth) << shift);
            std::memcpy(out + 2 * i, &level, 2);
        }
        return;
    }
    const std::uint16_t* values = table.data();
    // The pointer only selects the route here; the colours come from the table, whose 2^b entries
    // cover every index b bits can hold.
    if (in.colourMap) {
        each(samples, out, 6, [&](std::size_t i, unsigned char* o) {
            std::uint32_t index;
            if (b == 16) {
                std::uint16_t v;
                std::memcpy(&v, stored + 2 * i, 2);
                index = v;
            } else {
                index = bitsAt(stored, i, b);
            }
            std::memcpy(o, values + 3 * std::size_t(index), 6);
        });
        return;
    }
    if (b > 16) {
        const unsigned shift = unsigned(b - 16);
        const std::uint32_t top = b == 32 ? 0xFFFFFFFFu : (std::uint32_t(1) << b) - 1;
        const bool invert = in.whiteIsZero;
        const bool little = in.littleEndianFile;
        // Forwards suits an in-place row, since each result takes 16 bits and each stored sample
        // more.
        for (std::size_t i = 0; i < samples; ++i) {
            std::uint32_t v;
            if (b == 32) {
                std::memcpy(&v, stored + 4 * i, 4);
            } else if (b == 24) {
                const unsigned char* p = stored + 3 * i;
                v = little ? std::uint32_t(p[0] | p[1] << 8 | p[2] << 16)
                           : std::uint32_t(p[0] << 16 | p[1] << 8 | p[2]);
            } else {
                v = bitsAt(stored, i, b);
            }
            if (invert) v = top - v;
            // The low bits are cut off, not rounded: 24-bit 0x123456 gives 0x1234.
            const std::uint16_t s = std::uint16_t(v >> shift);
            std::memcpy(out + 2 * i, &s, 2);
        }
        return;
    }
    if (outBits == 8) {
        each(samples, out, 1, [&](std::size_t i, unsigned char* o) {
            *o = std::uint8_t(values[bitsAt(stored, i, b)]);
        });
        return;
    }
    each(samples, out, 2, [&](std::size_t i, unsigned char* o) {
        const std::uint16_t s = values[bitsAt(stored, i, b)];
        std::memcpy(o, &s, 2);
    });
}

}  // namespace tiff_colour
