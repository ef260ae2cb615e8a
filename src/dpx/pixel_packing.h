#pragma once

// The one home of the pixel rules: fixed-shift sample conversion and the DPX cell layouts.
// Both WritePixel and the row packer of WriteRows go through packCell.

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
std::uint32_t sampleAt(const unsigned char* samples, std::size_t i) {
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

inline void put16(unsigned char* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}

// Three samples in, one cell out, most significant byte first:
//   10 bits: one word, s1 in bits 31-22, s2 in 21-12, s3 in 11-2;
//   12 bits: three words, each value in bits 15-4;  16 bits: three words.
template <int In, int Out>
void packCell(const unsigned char* samples, unsigned char* cell) {
    const std::uint32_t s1 = convert<In, Out>(sampleAt<In>(samples, 0));
    const std::uint32_t s2 = convert<In, Out>(sampleAt<In>(samples, 1));
    const std::uint32_t s3 = convert<In, Out>(sampleAt<In>(samples, 2));
    if constexpr (Out == 10) {
        const std::uint32_t word = s1 << 22 | s2 << 12 | s3 << 2;
        put16(cell, word >> 16);
        put16(cell + 2, word);
    } else {
        constexpr int shift = Out == 12 ? 4 : 0;
        put16(cell, s1 << shift);
        put16(cell + 2, s2 << shift);
        put16(cell + 4, s3 << shift);
    }
}

template <int In, int Out>
void packPixels(const unsigned char* samples, unsigned char* cells, std::size_t pixels) {
    constexpr std::size_t sampleBytes = In / 8;
    for (std::size_t i = 0; i < pixels; ++i)
        packCell<In, Out>(samples + 3 * sampleBytes * i, cells + cellBytes(Out) * i);
}

using PixelPacker = void (*)(const unsigned char* samples, unsigned char* cells,
                             std::size_t pixels);

// nullptr for an input depth that is not 8 or 16.
inline PixelPacker packerFor(int inputBitsPerSample, int outputBitDepth) {
    const bool in8 = inputBitsPerSample == 8;
    if (!in8 && inputBitsPerSample != 16) return nullptr;
    switch (outputBitDepth) {
        case 10:
            return in8 ? packPixels<8, 10> : packPixels<16, 10>;
        case 12:
            return in8 ? packPixels<8, 12> : packPixels<16, 12>;
        case 16:
            return in8 ? packPixels<8, 16> : packPixels<16, 16>;
        default:
            return nullptr;
    }
}

}  // namespace dpx_packing
