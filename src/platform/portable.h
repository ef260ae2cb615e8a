#pragma once

// Compiler-specific helpers behind plain C++ fallbacks, so that a compiler without the GCC and
// Clang builtins (MSVC) still builds the program.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/checked_size.h"

namespace platform {

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#elif defined(_WIN32)
constexpr bool kHostLittleEndian = true;  // every Windows target is little-endian
#else
#error "unknown host byte order"
#endif

inline std::uint16_t byteSwap16(std::uint16_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap16(v);
#else
    return std::uint16_t(v << 8 | v >> 8);
#endif
}

inline std::uint32_t byteSwap32(std::uint32_t v) {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap32(v);
#else
    return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
#endif
}

// Host-order words from big-endian (or little-endian) bytes, and back.
inline std::uint16_t toBigEndian16(std::uint16_t v) {
    return kHostLittleEndian ? byteSwap16(v) : v;
}
inline std::uint32_t toBigEndian32(std::uint32_t v) {
    return kHostLittleEndian ? byteSwap32(v) : v;
}

// Run-time CPU features for the packers' wider builds; false where not known.
bool cpuHasAvx2();
bool cpuHasSsse3();

// The processors this process may run on (its affinity mask, as taskset or a container's CPU
// set leaves it), at least 1; the machine's count where the mask cannot be read.
unsigned usableCores();

}  // namespace platform

// Marks a function to be inlined into its wider-vector copies.
#if defined(__GNUC__) || defined(__clang__)
#define PLATFORM_ALWAYS_INLINE __attribute__((always_inline)) inline
#define PLATFORM_RESTRICT __restrict
#else
#define PLATFORM_ALWAYS_INLINE inline
#define PLATFORM_RESTRICT
#endif

// x86-64 builds with GCC or Clang compile the packers a second and third time for AVX2 and SSSE3.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define PLATFORM_X86_DISPATCH 1
#define PLATFORM_TARGET(isa) __attribute__((target(isa)))
#else
#define PLATFORM_X86_DISPATCH 0
#endif
