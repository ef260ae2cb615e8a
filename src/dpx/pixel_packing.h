#pragma once

// The one home of the pixel rules: fixed-shift sample conversion and the DPX cell layouts.
// PackPixels (for WriteRows and the cells placed out of order) packs through packRow; rows of
// separate planes go through packPlaneRow.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/portable.h"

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

inline void putBigEndian32(unsigned char* p, std::uint32_t v) {
    v = platform::toBigEndian32(v);
    std::memcpy(p, &v, 4);
}

inline void putBigEndian16(unsigned char* p, std::uint32_t v) {
    const std::uint16_t w = platform::toBigEndian16(std::uint16_t(v));
    std::memcpy(p, &w, 2);
}

// Three samples in (or one grey sample used three times), one cell out, most significant byte
// first:
//   10 bits: one word, s1 in bits 31-22, s2 in 21-12, s3 in 11-2;
//   12 bits: three words, each value in bits 15-4;  16 bits: three words.
template <int Out>
PLATFORM_ALWAYS_INLINE void putCell(unsigned char* cells, std::size_t i, std::uint32_t s1,
                                    std::uint32_t s2, std::uint32_t s3) {
    if constexpr (Out == 10) {
        putBigEndian32(cells + 4 * i, s1 << 22 | s2 << 12 | s3 << 2);
    } else {
        constexpr int shift = Out == 12 ? 4 : 0;
        putBigEndian16(cells + 6 * i, s1 << shift);
        putBigEndian16(cells + 6 * i + 2, s2 << shift);
        putBigEndian16(cells + 6 * i + 4, s3 << shift);
    }
}

// Written as plain loops of loads and stores that the compiler vectorises.
template <int In, int Out, int Spp = 3>
PLATFORM_ALWAYS_INLINE void packRow(const unsigned char* PLATFORM_RESTRICT samples,
                                    unsigned char* PLATFORM_RESTRICT cells, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint32_t s1 = convert<In, Out>(sampleAt<In>(samples, Spp * i));
        const std::uint32_t s2 =
            Spp == 1 ? s1 : convert<In, Out>(sampleAt<In>(samples, Spp * i + 1));
        const std::uint32_t s3 =
            Spp == 1 ? s1 : convert<In, Out>(sampleAt<In>(samples, Spp * i + 2));
        putCell<Out>(cells, i, s1, s2, s3);
    }
}

// Separate planes: each sample of a pixel from its own row, so there is nothing to
// de-interleave.
template <int In, int Out>
PLATFORM_ALWAYS_INLINE void packPlaneRow(const unsigned char* PLATFORM_RESTRICT red,
                                         const unsigned char* PLATFORM_RESTRICT green,
                                         const unsigned char* PLATFORM_RESTRICT blue,
                                         unsigned char* PLATFORM_RESTRICT cells,
                                         std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i)
        putCell<Out>(cells, i, convert<In, Out>(sampleAt<In>(red, i)),
                     convert<In, Out>(sampleAt<In>(green, i)),
                     convert<In, Out>(sampleAt<In>(blue, i)));
}

using PixelPacker = void (*)(const unsigned char* samples, unsigned char* cells,
                             std::size_t pixels);

template <int In, int Out, int Spp>
void packPixels(const unsigned char* samples, unsigned char* cells, std::size_t pixels) {
    packRow<In, Out, Spp>(samples, cells, pixels);
}

#if PLATFORM_X86_DISPATCH
// The same loop built for wider vector units, chosen at run time where the processor has them.
template <int In, int Out, int Spp>
PLATFORM_TARGET("avx2")
void packPixelsAvx2(const unsigned char* samples, unsigned char* cells, std::size_t pixels) {
    packRow<In, Out, Spp>(samples, cells, pixels);
}

template <int In, int Out, int Spp>
PLATFORM_TARGET("ssse3")
void packPixelsSsse3(const unsigned char* samples, unsigned char* cells, std::size_t pixels) {
    packRow<In, Out, Spp>(samples, cells, pixels);
}
#endif

template <int In, int Out, int Spp>
PixelPacker fastestPacker() {
#if PLATFORM_X86_DISPATCH
    if (platform::cpuHasAvx2()) return packPixelsAvx2<In, Out, Spp>;
    if (platform::cpuHasSsse3()) return packPixelsSsse3<In, Out, Spp>;
#endif
    return packPixels<In, Out, Spp>;
}

using PlanePacker = void (*)(const unsigned char* red, const unsigned char* green,
                             const unsigned char* blue, unsigned char* cells, std::size_t pixels);

template <int In, int Out>
void packPlanes(const unsigned char* red, const unsigned char* green, const unsigned char* blue,
                unsigned char* cells, std::size_t pixels) {
    packPlaneRow<In, Out>(red, green, blue, cells, pixels);
}

#if PLATFORM_X86_DISPATCH
template <int In, int Out>
PLATFORM_TARGET("avx2")
void packPlanesAvx2(const unsigned char* red, const unsigned char* green, const unsigned char* blue,
                    unsigned char* cells, std::size_t pixels) {
    packPlaneRow<In, Out>(red, green, blue, cells, pixels);
}

template <int In, int Out>
PLATFORM_TARGET("ssse3")
void packPlanesSsse3(const unsigned char* red, const unsigned char* green,
                     const unsigned char* blue, unsigned char* cells, std::size_t pixels) {
    packPlaneRow<In, Out>(red, green, blue, cells, pixels);
}
#endif

template <int In, int Out>
PlanePacker fastestPlanePacker() {
#if PLATFORM_X86_DISPATCH
    if (platform::cpuHasAvx2()) return packPlanesAvx2<In, Out>;
    if (platform::cpuHasSsse3()) return packPlanesSsse3<In, Out>;
#endif
    return packPlanes<In, Out>;
}

template <int V>
using Depth = std::integral_constant<int, V>;

// What `pick` gives for the input depth (8 bits or not) and the output depth, as constants;
// nullptr for an output depth without a packing.
template <typename Pick>
auto forDepths(bool in8, int outputBitDepth, Pick pick) -> decltype(pick(Depth<8>(), Depth<10>())) {
    switch (outputBitDepth) {
        case 10:
            return in8 ? pick(Depth<8>(), Depth<10>()) : pick(Depth<16>(), Depth<10>());
        case 12:
            return in8 ? pick(Depth<8>(), Depth<12>()) : pick(Depth<16>(), Depth<12>());
        case 16:
            return in8 ? pick(Depth<8>(), Depth<16>()) : pick(Depth<16>(), Depth<16>());
        default:
            return nullptr;
    }
}

template <int Spp>
PixelPacker packerForLayout(bool in8, int outputBitDepth) {
    return forDepths(in8, outputBitDepth, [](auto in, auto out) {
        return fastestPacker<decltype(in)::value, decltype(out)::value, Spp>();
    });
}

// nullptr for an input depth that is not 8 or 16. Grey input has one sample per pixel.
inline PixelPacker packerFor(int inputBitsPerSample, int outputBitDepth, int samplesPerPixel = 3) {
    const bool in8 = inputBitsPerSample == 8;
    if (!in8 && inputBitsPerSample != 16) return nullptr;
    return samplesPerPixel == 1 ? packerForLayout<1>(in8, outputBitDepth)
                                : packerForLayout<3>(in8, outputBitDepth);
}

// nullptr for an input depth that is not 8 or 16.
inline PlanePacker planePackerFor(int inputBitsPerSample, int outputBitDepth) {
    const bool in8 = inputBitsPerSample == 8;
    if (!in8 && inputBitsPerSample != 16) return nullptr;
    return forDepths(in8, outputBitDepth, [](auto in, auto out) {
        return fastestPlanePacker<decltype(in)::value, decltype(out)::value>();
    });
}

}  // namespace dpx_packing
