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
    if (format.invert) {
        const std::size_t bytes = count * rowBytes;
        if (format.bps == 8) {
            for (std::size_t i = 0; i < bytes; ++i) rows[i] = std::uint8_t(255 - rows[i]);
        } else {
            for (std::size_t i = 0; i + 1 < bytes; i += 2) {
                std::uint16_t v;
                std::memcpy(&v, rows + i, 2);
                v = std::uint16_t(65535 - v);
                std::memcpy(rows + i, &v, 2);
            }
        }
    }
}

}  // namespace tiff
