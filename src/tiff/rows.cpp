/*
 * Brings decoded rows, in place, to the form a sink takes. A RowFormat is built first: rowFormat
 * derives the stored row size and the byte swaps, then useSampleConversion may add a half-float
 * table or a sample converter. finishRows only reads that format, so one serves many calls. Its
 * steps have a fixed order, each relying on the byte order and row spacing the step before it
 * leaves.
 */
#include "tiff/rows.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/portable.h"
#include "tiff/codecs/float_predictor.h"
#include "tiff/codecs/predictor.h"
#include "tiff/tiff_reader.h"

namespace tiff {

// Counted in bits, then rounded up: 5 pixels of 3 samples of 4 bits are 60 bits, and (60 + 7) / 8
// gives 8 bytes. Negative arguments count as 0; an overflowing product gives SIZE_MAX, not a small
// wrapped size.
std::size_t storedRowBytes(std::int64_t width, int spp, int bps) {
    const platform::CheckedSize bits = platform::CheckedSize(std::uint64_t(width < 0 ? 0 : width)) *
                                       std::uint64_t(spp < 0 ? 0 : spp) *
                                       std::uint64_t(bps < 0 ? 0 : bps);
    return bits.valid() ? std::size_t((bits.value() + 7) / 8) : SIZE_MAX;
}

RowFormat rowFormat(int width, int spp, int bps, int endianOrder, int predictor) {
    RowFormat f;
    f.rowBytes = storedRowBytes(width, spp, bps);
    f.sampleRowBytes = f.rowBytes;
    f.width = width;
    f.spp = spp;
    f.bps = bps;
    const bool otherOrder = (endianOrder == kLittleEndian) != platform::kHostLittleEndian;
    f.swapWords = bps == 16 && otherOrder;
    // Gives 4 or 8, the two sizes finishRows tests for; at other depths it stays 0.
    f.swapBytes = (bps == 32 || bps == 64) && otherOrder ? bps / 8 : 0;
    f.bigEndian = endianOrder != kLittleEndian;
    f.predictor = predictor;
    return f;
}

void useHalfFloatLevels(RowFormat& format, int outputDepth) {
    format.levels = std::make_shared<const tiff_colour::HalfFloatLevels>(unsigned(outputDepth));
    // Moves a level to the top of its word: at 10 bits the shift is 6, so level 1023 becomes
    // 65472.
    format.levelShift = 16 - outputDepth;
}

void useSampleConversion(RowFormat& format, const ImageDescription& image, int outputDepth,
                         const std::vector<std::uint16_t>* colourMap) {
    // Half floats stay 16-bit words, so sampleRowBytes still equals rowBytes and no converter is
    // set.
    if (image.halfFloats) return useHalfFloatLevels(format, outputDepth);
    tiff_colour::StoredSamples stored;
    stored.bits = format.bps;
    stored.samplesPerPixel = format.spp;
    stored.floats = image.floats;
    stored.whiteIsZero = image.colour == Colour::WhiteIsZero;
    stored.littleEndianFile = !format.bigEndian;
    stored.colourMap = image.colour == Colour::Palette ? colourMap : nullptr;
    stored.outputDepth = outputDepth;
    if (!tiff_colour::SampleConverter::needed(stored)) return;
    format.samples = std::make_shared<const tiff_colour::SampleConverter>(stored);
    // Sized by the converter's output: 100 pixels of 3 samples of 16 bits take 600 bytes. This can
    // exceed rowBytes, so buffers must be sized by rowRoom() after this call.
    format.sampleRowBytes = std::size_t(format.width < 0 ? 0 : format.width) *
                            std::size_t(format.samples->samplesPerPixel()) *
                            std::size_t(format.samples->bits() / 8);
}

namespace {

template <typename T>
T swapped(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    std::memcpy(&v, b, sizeof(T));
    return v;
}

template <typename T>
void swapAll(unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, bytes + sizeof(T) * i, sizeof(T));
        v = swapped(v);
        std::memcpy(bytes + sizeof(T) * i, &v, sizeof(T));
    }
}

// Stored rows `rowBytes` apart become converted ones `sampleRowBytes` apart, in place: rows
// that grow from the last one back, rows that shrink from the first on.
void convertSamples(unsigned char* rows, std::size_t count, const RowFormat& format) {
    const tiff_colour::SampleConverter& samples = *format.samples;
    const std::size_t from = format.rowBytes, to = format.sampleRowBytes;
    const std::size_t pixels = std::size_t(format.width);
    // With rows growing from 10 to 16 bytes, writing row 0 first would overwrite row 1 at byte 10
    // before it is read. Row 0 is converted onto itself, so convert must accept overlapping input
    // and output.
    if (to > from) {
        for (std::size_t r = count; r-- > 0;)
            samples.convert(rows + r * from, pixels, rows + r * to);
    } else {
        for (std::size_t r = 0; r < count; ++r)
            samples.convert(rows + r * from, pixels, rows + r * to);
    }
}

}  // namespace

void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format) {
    // Locals: stores through `rows` could alias the format's fields and would make the compiler
    // reload them for every sample.
    const std::size_t rowBytes = format.rowBytes;
    // Must precede the swaps, since it works on the bytes in the order the file stores them.
    if (format.predictor == 3) {
        tiff_codecs::FloatPredictor floats(std::size_t(format.width) * std::size_t(format.spp),
                                           unsigned(format.spp), unsigned(format.bps / 8));
        for (std::size_t r = 0; r < count; ++r) floats.undo(rows + r * rowBytes, format.bigEndian);
    }
    if (format.swapWords) {
        // Rows are swapped as one run: 16-bit samples make rowBytes even, so no word straddles two
        // rows.
        const std::size_t words = count * rowBytes / 2;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint16_t v;
            std::memcpy(&v, rows + 2 * i, 2);
            v = platform::byteSwap16(v);
            std::memcpy(rows + 2 * i, &v, 2);
        }
    }
    if (format.swapBytes == 4) swapAll<std::uint32_t>(rows, count * rowBytes / 4);
    if (format.swapBytes == 8) swapAll<std::uint64_t>(rows, count * rowBytes / 8);
    // Needs host order, because differences are added as whole samples: 0x00FF + 1 carries into
    // the high byte.
    if (format.predictor == 2) {
        const std::size_t width = std::size_t(format.width);
        const int spp = format.spp, bps = format.bps;
        for (std::size_t r = 0; r < count; ++r)
            tiff_codecs::undoHorizontalPredictor(rows + r * rowBytes, width, spp, bps);
    }
    if (format.levels) {
        // The table's address in a local: stores through `rows` would reload it each sample.
        const std::uint16_t* const levels = format.levels->data();
        const int shift = format.levelShift;
        const std::size_t words = count * rowBytes / 2;
        for (std::size_t i = 0; i < words; ++i) {
            std::uint16_t v;
            std::memcpy(&v, rows + 2 * i, 2);
            // The sample's bit pattern is the table index, so swapping and differencing must be
            // finished by now.
            v = std::uint16_t(levels[v] << shift);
            std::memcpy(rows + 2 * i, &v, 2);
        }
    }
    if (format.samples) convertSamples(rows, count, format);
    if (format.invert) {
        // After the conversion, whose samples are 8 or 16 bits and sampleRowBytes a row.
        const std::size_t bytes = count * format.sampleRowBytes;
        if (format.bps == 8) {
            for (std::size_t i = 0; i < bytes; ++i) rows[i] = std::uint8_t(255 - rows[i]);
        } else {
            for (std::size_t i = 0; i + 1 < bytes; i += 2) {
                std::uint16_t v;
                std::memcpy(&v, rows + i, 2);
                // Turns over the level in the top bits too: at 10 bits, 65472 (level 1023) becomes
                // 63, and 63 >> 6 is level 0.
                v = std::uint16_t(65535 - v);
                std::memcpy(rows + i, &v, 2);
            }
        }
    }
}

}  // namespace tiff
