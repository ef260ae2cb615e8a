#include "tiff/codecs/float_predictor.h"

#include <cstring>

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
    if (bytes == 2) {  // half floats: both planes at once
        const unsigned char* high = scratch.data();
        const unsigned char* low = high + samples;
        const unsigned h = bigEndian ? 0 : 1;
        for (std::size_t s = 0; s < samples; ++s) {
            row[2 * s + h] = high[s];
            row[2 * s + (1 - h)] = low[s];
        }
        return;
    }
    for (unsigned plane = 0; plane < bytes; ++plane) {
        const unsigned char* from = scratch.data() + plane * samples;
        const unsigned at = bigEndian ? plane : bytes - 1 - plane;
        for (std::size_t s = 0; s < samples; ++s) row[s * bytes + at] = from[s];
    }
}

}  // namespace tiff_codecs
