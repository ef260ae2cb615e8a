#pragma once

// 16-bit floating-point samples (IEEE 754 binary16, SampleFormat 3) to integer levels of the
// output depth: clamped to [0, 1], then v * (2^depth - 1) rounded to the nearest level, a
// tie upwards. NaN gives 0, +infinity the top level, -infinity 0. A scene-linear value above
// 1.0 is clipped.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiff_colour {

// The level of one sample given by its bits (in the machine's byte order); depth 1 to 16.
std::uint16_t halfToLevel(std::uint16_t bits, unsigned depth);

// Every sample's level for one depth, worked out once: 128 KiB.
class HalfFloatLevels {
  public:
    explicit HalfFloatLevels(unsigned depth);
    std::uint16_t operator[](std::uint16_t bits) const { return table[bits]; }
    const std::uint16_t* data() const { return table.data(); }

  private:
    std::vector<std::uint16_t> table;
};

}  // namespace tiff_colour
