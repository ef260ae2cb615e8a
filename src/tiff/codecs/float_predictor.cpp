#include "tiff/codecs/float_predictor.h"

#include <cstring>

namespace tiff_codecs {

FloatPredictor::FloatPredictor(std::size_t samplesPerRow, unsigned samplesPerPixel,
                               unsigned bytesPerSample)
    : samples(samplesPerRow),
      step(samplesPerPixel),
      bytes(bytesPerSample),
      scratch(samplesPerRow * bytesPerSample) {}

void FloatPredictor::undo(unsigned char* row, bool bigEndian) {
    const std::size_t n = scratch.size();
    for (std::size_t i = step; i < n; ++i)
        row[i] = static_cast<unsigned char>(row[i] + row[i - step]);
    std::memcpy(scratch.data(), row, n);
    for (unsigned plane = 0; plane < bytes; ++plane) {
        const unsigned char* from = scratch.data() + plane * samples;
        const unsigned at = bigEndian ? plane : bytes - 1 - plane;
        for (std::size_t s = 0; s < samples; ++s) row[s * bytes + at] = from[s];
    }
}

}  // namespace tiff_codecs
