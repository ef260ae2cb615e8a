#pragma once

// The one home of the pixel rules: fixed-shift sample conversion and the DPX cell layouts.
// WritePixel packs one pixel and WriteRows whole rows, both through packRow.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dpx_packing {

// No rounding and no bit replication: 8-bit 255 becomes 1020, 4080 and 65280.
template <int In, int Out>
constexpr std::uint32_t convert(std::uint32_t v) {
    if constexpr (In == 8)
        return v << (Out - 8);
    else
        return v >> (16 - Out);
}

template <int In>
inline std::uint32_t sampleAt(const unsigned char* samples, std::size_t i) {
    if constexpr (In == 8) {
        return samples[i];
    } else {
        std::uint16_t word;  // host order
        std::memcpy(&word, samples + 2 * i, 2);
        return word;
    }
}

constexpr int cellBytes(int outputBitDepth) {
    return outputBitDepth == 10 ? 4 : 6;
}

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline void putBigEndian32(unsigned char* p, std::uint32_t v) {
    if (kHostLittleEndian) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void putBigEndian16(unsigned char* p, std::uint32_t v) {
    std::uint16_t w = std::uint16_t(v);
    if (kHostLittleEndian) w = __builtin_bswap16(w);
    std::memcpy(p, &w, 2);
}

// Three samples in, one cell out, most significant byte first:
//   10 bits: one word, s1 in bits 31-22, s2 in 21-12, s3 in 11-2;
//   12 bits: three words, each value in bits 15-4;  16 bits: three words.
// Written as a plain loop of loads and stores that the compiler vectorises.
template <int In, int Out>
__attribute__((always_inline)) inline void packRow(const unsigned char* __restrict samples,
                                                   unsigned char* __restrict cells,
                                                   std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t s1 = convert<In, Out>(sampleAt<In>(samples, 3 * i));
        const std::uint32_t s2 = convert<In, Out>(sampleAt<In>(samples, 3 * i + 1));
        const std::uint32_t s3 = convert<In, Out>(sampleAt<In>(samples, 3 * i + 2));
        if constexpr (Out == 10) {
            putBigEndian32(cells + 4 * i, s1 << 22 | s2 << 12 | s3 << 2);
        } else {
            constexpr int shift = Out == 12 ? 4 : 0;
            putBigEndian16(cells + 6 * i, s1 << shift);
            putBigEndian16(cells + 6 * i + 2, s2 << shift);
            putBigEndian16(cells + 6 * i + 4, s3 << shift);
        }
    }
}

using PixelPacker = void (*)(const unsigned char* samples, unsigned char* cells,
                             std::size_t pixels);

template <int In, int Out>
void packPixels(const unsigned char* samples, unsigned char* cells, std::size_t pixels) {
    packRow<In, Out>(samples, cells, pixels);
}

#if defined(__x86_64__)
// The same loop built for wider vector units, chosen at run time where the processor has them.
template <int In, int Out>
__attribute__((target("avx2"))) void packPixelsAvx2(const unsigned char* samples,
                                                    unsigned char* cells, std::size_t pixels) {
    packRow<In, Out>(samples, cells, pixels);
}

template <int In, int Out>
__attribute__((target("ssse3"))) void packPixelsSsse3(const unsigned char* samples,
                                                      unsigned char* cells, std::size_t pixels) {
    packRow<In, Out>(samples, cells, pixels);
}
#endif

template <int In, int Out>
PixelPacker fastestPacker() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) return packPixelsAvx2<In, Out>;
    if (__builtin_cpu_supports("ssse3")) return packPixelsSsse3<In, Out>;
#endif
    return packPixels<In, Out>;
}

// nullptr for an input depth that is not 8 or 16.
inline PixelPacker packerFor(int inputBitsPerSample, int outputBitDepth) {
    const bool in8 = inputBitsPerSample == 8;
    if (!in8 && inputBitsPerSample != 16) return nullptr;
    switch (outputBitDepth) {
        case 10:
            return in8 ? fastestPacker<8, 10>() : fastestPacker<16, 10>();
        case 12:
            return in8 ? fastestPacker<8, 12>() : fastestPacker<16, 12>();
        case 16:
            return in8 ? fastestPacker<8, 16>() : fastestPacker<16, 16>();
        default:
            return nullptr;
    }
}

}  // namespace dpx_packing
