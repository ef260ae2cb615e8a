#include "tiff/rows.h"

#include <cstdint>
#include <cstring>

#include "platform/portable.h"
#include "tiff/codecs/float_predictor.h"
#include "tiff/codecs/predictor.h"
#include "tiff/tiff_reader.h"

namespace tiff {

RowFormat rowFormat(int width, int spp, int bps, int endianOrder, int predictor) {
    RowFormat f;
    f.rowBytes = std::size_t(width < 0 ? 0 : width) * std::size_t(spp < 0 ? 0 : spp) *
                 std::size_t(bps < 0 ? 0 : bps >> 3);
    f.width = width;
    f.spp = spp;
    f.bps = bps;
    f.swapWords = bps == 16 && (endianOrder == kLittleEndian) != platform::kHostLittleEndian;
    f.bigEndian = endianOrder != kLittleEndian;
    f.predictor = predictor;
    return f;
}

void useHalfFloatLevels(RowFormat& format, int outputDepth) {
    format.levels = std::make_shared<const tiff_colour::HalfFloatLevels>(unsigned(outputDepth));
    format.levelShift = 16 - outputDepth;
}

void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format) {
    // Locals: stores through `rows` could alias the format's fields and would make the compiler
    // reload them for every sample.
    const std::size_t rowBytes = format.rowBytes;
    if (format.predictor == 3) {
        tiff_codecs::FloatPredictor floats(std::size_t(format.width) * std::size_t(format.spp),
                                           unsigned(format.spp), unsigned(format.bps / 8));
        for (std::size_t r = 0; r < count; ++r) floats.undo(rows + r * rowBytes, format.bigEndian);
    }
    if (format.swapWords) {
        const std::size_t words = count * rowBytes / 2;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint16_t v;
            std::memcpy(&v, rows + 2 * i, 2);
            v = platform::byteSwap16(v);
            std::memcpy(rows + 2 * i, &v, 2);
        }
    }
    if (format.predictor == 2) {
        const std::size_t width = std::size_t(format.width);
        const int spp = format.spp, bps = format.bps;
        for (std::size_t r = 0; r < count; ++r)
            tiff_codecs::undoHorizontalPredictor(rows + r * rowBytes, width, spp, bps);
    }
    if (format.levels) {
        const tiff_colour::HalfFloatLevels& levels = *format.levels;
        const int shift = format.levelShift;
        const std::size_t words = count * rowBytes / 2;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint16_t v;
            std::memcpy(&v, rows + 2 * i, 2);
            v = std::uint16_t(levels[v] << shift);
            std::memcpy(rows + 2 * i, &v, 2);
        }
    }
}

}  // namespace tiff

namespace tiff {

namespace {

// Three planes, the usual case: a group of pixels at a time through local arrays, which the
// compiler keeps in registers and shuffles, where stores through `to` could alias the planes.
template <typename T>
void interleaveThree(const unsigned char* const* planes, std::size_t rows, std::size_t columns,
                     std::size_t fromStride, unsigned char* to, std::size_t toStride) {
    constexpr std::size_t kGroup = 16;
    for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char* a = planes[0] + r * fromStride;
        const unsigned char* b = planes[1] + r * fromStride;
        const unsigned char* c = planes[2] + r * fromStride;
        unsigned char* t = to + r * toStride;
        std::size_t i = 0;
        for (; i + kGroup <= columns; i += kGroup) {
            T x[kGroup], y[kGroup], z[kGroup], out[3 * kGroup];
            std::memcpy(x, a + i * sizeof(T), sizeof x);
            std::memcpy(y, b + i * sizeof(T), sizeof y);
            std::memcpy(z, c + i * sizeof(T), sizeof z);
            for (std::size_t k = 0; k < kGroup; ++k) {
                out[3 * k] = x[k];
                out[3 * k + 1] = y[k];
                out[3 * k + 2] = z[k];
            }
            std::memcpy(t + 3 * i * sizeof(T), out, sizeof out);
        }
        for (; i < columns; ++i) {
            T v[3];
            std::memcpy(&v[0], a + i * sizeof(T), sizeof(T));
            std::memcpy(&v[1], b + i * sizeof(T), sizeof(T));
            std::memcpy(&v[2], c + i * sizeof(T), sizeof(T));
            std::memcpy(t + 3 * i * sizeof(T), v, sizeof v);
        }
    }
}

// 16-bit samples of three planes, four pixels at a time as three 64-bit words, on a
// little-endian host: the shuffle stays in registers.
void interleaveThree16(const unsigned char* const* planes, std::size_t rows, std::size_t columns,
                       std::size_t fromStride, unsigned char* to, std::size_t toStride) {
    constexpr std::uint64_t m = 0xFFFF;
    for (std::size_t r = 0; r < rows; ++r) {
        const unsigned char* a = planes[0] + r * fromStride;
        const unsigned char* b = planes[1] + r * fromStride;
        const unsigned char* c = planes[2] + r * fromStride;
        unsigned char* t = to + r * toStride;
        std::size_t i = 0;
        for (; i + 4 <= columns; i += 4) {
            std::uint64_t x, y, z;
            std::memcpy(&x, a + 2 * i, 8);
            std::memcpy(&y, b + 2 * i, 8);
            std::memcpy(&z, c + 2 * i, 8);
            // Three stores of their own: one array copied out of the stack in wider moves
            // stalls on forwarding from the narrower stores that built it.
            const std::uint64_t w0 = (x & m) | (y & m) << 16 | (z & m) << 32 | (x >> 16 & m) << 48;
            const std::uint64_t w1 =
                (y >> 16 & m) | (z >> 16 & m) << 16 | (x >> 32 & m) << 32 | (y >> 32 & m) << 48;
            const std::uint64_t w2 =
                (z >> 32 & m) | (x >> 48) << 16 | (y >> 48) << 32 | (z >> 48) << 48;
            std::memcpy(t + 6 * i, &w0, 8);
            std::memcpy(t + 6 * i + 8, &w1, 8);
            std::memcpy(t + 6 * i + 16, &w2, 8);
        }
        const unsigned char* rest[3] = {a + 2 * i, b + 2 * i, c + 2 * i};
        if (i < columns)
            interleaveThree<std::uint16_t>(rest, 1, columns - i, fromStride, t + 6 * i, toStride);
    }
}

}  // namespace

void interleavePlanes(const unsigned char* const* planes, int count, int bps, std::size_t rows,
                      std::size_t columns, std::size_t fromStride, unsigned char* to,
                      std::size_t toStride) {
    const std::size_t bytes = bps == 16 ? 2 : 1;
    if (count == 3) {
        if (bytes == 2 && platform::kHostLittleEndian)
            return interleaveThree16(planes, rows, columns, fromStride, to, toStride);
        if (bytes == 2)
            return interleaveThree<std::uint16_t>(planes, rows, columns, fromStride, to, toStride);
        return interleaveThree<std::uint8_t>(planes, rows, columns, fromStride, to, toStride);
    }
    const std::size_t n = std::size_t(count);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t i = 0; i < columns; ++i)
                std::memcpy(to + r * toStride + (i * n + p) * bytes,
                            planes[p] + r * fromStride + i * bytes, bytes);
}

}  // namespace tiff
