#pragma once

// Predictor 3 (floating point, Adobe's TIFF Technical Note 3), undone one row at a time. The
// encoder splits a row's samples into byte planes, most significant byte first, and differences
// the bytes across the whole row with a step of the samples per pixel.

#include <cstddef>
#include <vector>

namespace tiff_codecs {

class FloatPredictor {
  public:
    // samplesPerRow: width * samples per pixel; bytesPerSample 2, 4 or 8.
    FloatPredictor(std::size_t samplesPerRow, unsigned samplesPerPixel, unsigned bytesPerSample);

    std::size_t rowBytes() const { return scratch.size(); }

    // Undoes the prediction of one row of rowBytes() bytes in place, leaving the samples in the
    // byte order asked for: the file's, as if the row had been stored without the predictor.
    void undo(unsigned char* row, bool bigEndian);

  private:
    std::size_t samples;
    unsigned step;
    unsigned bytes;
    std::vector<unsigned char> scratch;
};

}  // namespace tiff_codecs
