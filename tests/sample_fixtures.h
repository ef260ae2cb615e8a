#pragma once

// Fixtures of the sample kinds beyond 8- and 16-bit integers, which the other writers make
// only some of: integers of any depth from 1 to 32 bits (rows padded to a byte), WhiteIsZero,
// palettes of any depth, floats of 32 and 64 bits with Predictor 2 or 3, in strips, tiles or
// separate planes, compressed; with the DPX data each must give, worked out from the rules.

#include <cstdint>
#include <vector>

#include "tiff_builder.h"

namespace fixture {

struct Picture {
    int width = 13, height = 11, spp = 1, bits = 12;
    bool floats = false;
    bool little = true;
    int photometric = 1;
    std::vector<std::uint64_t> samples;  // stored values; the bits of floats
    std::vector<std::uint16_t> colourMap;
};

// Samples that hold 0, all ones and a spread between; floats of single precision with the edge
// values (NaN, the infinities, subnormals, -0, values above 1).
void fill(Picture& p);

// A picture of `bits`-bit samples (floats of 32 or 64 bits), filled.
Picture picture(int bits, int spp, bool little, int photometric = 1, bool floats = false);

// The DPX image data of the picture shown by `orientation`.
Bytes expectedData(const Picture& p, int depth, int orientation = 1);

struct Storage {
    int rowsPerStrip = 4;
    int tileWidth = 0, tileLength = 0;  // 0: strips
    bool separate = false;
    int compression = 1;  // 1, 5, 8 or 32773
    int predictor = 1;
    int orientation = 1;
};

TiffBuilder pictureTiff(const Picture& p, const Storage& s);

}  // namespace fixture
