#pragma once

// Rows as decoded become the samples the converter takes: 16-bit samples in host byte order,
// with the predictor undone, and half floats as levels of the output depth.

#include <cstddef>
#include <memory>

#include "tiff/colour/half_float.h"

namespace tiff {

struct RowFormat {
    std::size_t rowBytes = 0;
    int width = 0, spp = 0, bps = 0;
    bool swapWords = false;  // 16-bit samples of the other byte order
    bool bigEndian = false;  // the file's byte order, which Predictor 3 leaves the samples in
    int predictor = 1;
    // Half floats: each sample's level of the output depth, in the top bits of a 16-bit word,
    // so that the DPX writer's shift from 16 bits gives the level itself.
    std::shared_ptr<const tiff_colour::HalfFloatLevels> levels;
    int levelShift = 0;
    bool invert = false;  // WhiteIsZero: grey samples turned over, after every other fix-up
};

// The format of rows of `width` pixels of `spp` samples of `bps` bits, stored in the byte order
// `endianOrder` (kBigEndian or kLittleEndian).
RowFormat rowFormat(int width, int spp, int bps, int endianOrder, int predictor);

// Half-float rows of that format, mapped to levels of `outputDepth` bits.
void useHalfFloatLevels(RowFormat& format, int outputDepth);

// Undoes Predictor 3, swaps `count` rows' 16-bit samples to host order where they need it,
// undoes Predictor 2, maps half floats to their levels, then inverts WhiteIsZero's samples.
void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format);

}  // namespace tiff
