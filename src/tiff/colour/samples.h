#pragma once

// Stored samples of the kinds the DPX packer does not take as they are, made into the ones it
// does (8- or 16-bit samples in host order):
// - floats of 32 and 64 bits: clamped to [0, 1], v * (2^depth - 1) rounded to the nearest
//   level of the output depth (a tie upwards), in the top bits of a 16-bit word; NaN and
//   -infinity 0, +infinity the top level;
// - integers below 8 bits: v * 255 / (2^b - 1) rounded to the nearest, as 8-bit samples;
// - integers of 9 to 15 bits: v << (16 - b); of 17 to 32 bits: v >> (b - 16); as 16-bit ones;
// - palette indices of other depths than 8: their ColorMap colour, as 16-bit red, green, blue.
// WhiteIsZero integers are inverted at their stored depth first.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tiff_colour {

struct StoredSamples {
    int bits = 8;
    int samplesPerPixel = 1;  // of a stored pixel: 1 in a plane of its own
    bool floats = false;      // SampleFormat 3
    bool whiteIsZero = false;
    // Whole-byte samples of 24 bits are in the file's byte order; of 16, 32 and 64 bits in the
    // machine's; the others are a stream of bits, most significant first.
    bool littleEndianFile = false;
    const std::vector<std::uint16_t>* colourMap = nullptr;  // palette: 3 << bits values
    int outputDepth = 16;
};

// The level of a float of the output depth `depth` (1 to 16), by the rule above.
std::uint16_t floatToLevel(double v, unsigned depth);

class SampleConverter {
  public:
    // Whether samples of this kind need converting (8- and 16-bit integers, 8-bit palette
    // indices and half floats are taken as they are).
    static bool needed(const StoredSamples& stored);
    explicit SampleConverter(const StoredSamples& stored);

    // What the packer takes: 8 or 16 bits, and the samples of a pixel (3 for looked-up colours).
    int bits() const { return outBits; }
    int samplesPerPixel() const { return outSamples; }

    // One stored row of `pixels` pixels into `out`. `out` may be the row itself, or start
    // before it where the converted row is shorter: converting in place is safe both ways.
    void convert(const unsigned char* stored, std::size_t pixels, unsigned char* out) const;

  private:
    template <typename Convert>
    void each(std::size_t samples, unsigned char* out, std::size_t step, Convert convert) const;

    StoredSamples in;
    int outBits = 16;
    int outSamples = 1;
    std::vector<std::uint16_t> table;  // depths up to 16: each stored value's sample(s)
};

}  // namespace tiff_colour
