// Predictor 2, undone in place on decoded rows.
#include "tiff/codecs/predictor.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace tiff_codecs {

namespace {

// One accumulator per sample, unrolled so that the sums stay in registers: a loop over the
// samples of a pixel would keep them in memory, one store-to-load stall per sample.
template <typename T, std::size_t... K>
void undoFixed(unsigned char* row, std::size_t pixels, std::index_sequence<K...>) {
    constexpr std::size_t kPixelBytes = sizeof...(K) * sizeof(T);
    T sum[sizeof...(K)];
    ((std::memcpy(&sum[K], row + K * sizeof(T), sizeof(T))), ...);
    unsigned char* const end = row + pixels * kPixelBytes;
    for (unsigned char* p = row + kPixelBytes; p != end; p += kPixelBytes) {
        T v[sizeof...(K)];
        ((std::memcpy(&v[K], p + K * sizeof(T), sizeof(T))), ...);
        ((sum[K] = static_cast<T>(sum[K] + v[K])), ...);
        ((std::memcpy(p + K * sizeof(T), &sum[K], sizeof(T))), ...);
    }
}

void undo8Any(unsigned char* row, std::size_t pixels, std::size_t spp) {
    for (std::size_t i = spp; i < pixels * spp; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - spp]);
}

void undo16Any(unsigned char* row, std::size_t pixels, std::size_t spp) {
    for (std::size_t i = spp; i < pixels * spp; ++i) {
        std::uint16_t left, v;
        std::memcpy(&left, row + (i - spp) * 2, 2);
        std::memcpy(&v, row + i * 2, 2);
        v = static_cast<std::uint16_t>(v + left);
        std::memcpy(row + i * 2, &v, 2);
    }
}

template <typename T>
void undoWide(unsigned char* row, std::size_t pixels, std::size_t spp) {
    for (std::size_t i = spp; i < pixels * spp; ++i) {
        T left, v;
        std::memcpy(&left, row + (i - spp) * sizeof(T), sizeof(T));
        std::memcpy(&v, row + i * sizeof(T), sizeof(T));
        v = static_cast<T>(v + left);
        std::memcpy(row + i * sizeof(T), &v, sizeof(T));
    }
}

}  // namespace

void undoHorizontalPredictor(unsigned char* row, std::size_t pixels, int spp, int bps) {
    if (pixels < 2 || spp < 1) return;
    if (bps == 8) {
        switch (spp) {
            case 1:
                return undoFixed<std::uint8_t>(row, pixels, std::make_index_sequence<1>());
            case 3:
                return undoFixed<std::uint8_t>(row, pixels, std::make_index_sequence<3>());
            default:
                return undo8Any(row, pixels, std::size_t(spp));
        }
    }
    if (bps == 16) {
        switch (spp) {
            case 1:
                return undoFixed<std::uint16_t>(row, pixels, std::make_index_sequence<1>());
            case 3:
                return undoFixed<std::uint16_t>(row, pixels, std::make_index_sequence<3>());
            default:
                return undo16Any(row, pixels, std::size_t(spp));
        }
    }
    // 32- and 64-bit samples (integers, floats' bits) are fewer; one loop serves them.
    if (bps == 32) return undoWide<std::uint32_t>(row, pixels, std::size_t(spp));
    if (bps == 64) return undoWide<std::uint64_t>(row, pixels, std::size_t(spp));
    // Other depths are rejected before any strip is decoded.
}

}  // namespace tiff_codecs
