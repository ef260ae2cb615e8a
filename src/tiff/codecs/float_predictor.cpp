#include "tiff/codecs/float_predictor.h"

#include <cstdint>
#include <cstring>

#include "platform/portable.h"

namespace tiff_codecs {

FloatPredictor::FloatPredictor(std::size_t samplesPerRow, unsigned samplesPerPixel,
                               unsigned bytesPerSample)
    : samples(samplesPerRow),
      step(samplesPerPixel),
      bytes(bytesPerSample),
      scratch(samplesPerRow * bytesPerSample) {}

namespace {

// The bytes' running sums, `Step` apart, kept in registers: summed through memory, each byte
// waits for the store of the one before it.
template <unsigned Step>
void accumulate(unsigned char* row, std::size_t n) {
    if (n < Step) return;
    unsigned char sum[Step];
    for (unsigned k = 0; k < Step; ++k) sum[k] = row[k];
    std::size_t i = Step;
    for (; i + Step <= n; i += Step)
        for (unsigned k = 0; k < Step; ++k)
            row[i + k] = sum[k] = (unsigned char)(sum[k] + row[i + k]);
    for (unsigned k = 0; i + k < n; ++k) row[i + k] = (unsigned char)(sum[k] + row[i + k]);
}

}  // namespace

void FloatPredictor::undo(unsigned char* row, bool bigEndian) {
    const std::size_t n = scratch.size();
    if (step == 1) {
        accumulate<1>(row, n);
    } else if (step == 3) {
        accumulate<3>(row, n);
    } else {
        for (std::size_t i = step; i < n; ++i)
            row[i] = static_cast<unsigned char>(row[i] + row[i - step]);
    }
    std::memcpy(scratch.data(), row, n);
    // Locals: stores through `row` could alias the members, which the loops would reload.
    const std::size_t count = samples;
    if (bytes == 2) {  // half floats: both planes at once, a sample a store, which widens
        const unsigned char* high = scratch.data();
        const unsigned char* low = high + count;
        // The byte that goes first in memory, and the second.
        const unsigned char* first = bigEndian ? high : low;
        const unsigned char* second = bigEndian ? low : high;
        const unsigned firstShift = platform::kHostLittleEndian ? 0 : 8;
        for (std::size_t s = 0; s < count; ++s) {
            const std::uint16_t v = std::uint16_t(unsigned(first[s]) << firstShift |
                                                  unsigned(second[s]) << (8 - firstShift));
            std::memcpy(row + 2 * s, &v, 2);
        }
        return;
    }
    const unsigned width = bytes;
    for (unsigned plane = 0; plane < width; ++plane) {
        const unsigned char* from = scratch.data() + plane * count;
        const unsigned at = bigEndian ? plane : width - 1 - plane;
        for (std::size_t s = 0; s < count; ++s) row[s * width + at] = from[s];
    }
}

}  // namespace tiff_codecs
