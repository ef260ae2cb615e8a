#pragma once

// The tags that say how colour samples and JPEG blocks are to be decoded, read from the file
// where their values lie outside the directory.

#include <cstddef>
#include <vector>

#include "tiff/byte_source.h"
#include "tiff/colour/ycbcr.h"
#include "tiff/directory.h"

namespace tiff {

// YCbCrCoefficients, ReferenceBlackWhite and YCbCrSubSampling, with TIFF 6.0's default for
// each one missing. False when one is present but cannot be used: not RATIONAL, of another
// length, not in the file, a zero denominator, subsampling other than 1, 2 or 4, a zero green
// weight, or equal black and white.
bool readYCbCrParameters(ByteSource& source, const Directory& dir,
                         tiff_colour::YCbCrParameters& parameters);

// JPEGTables, empty without it; false when it is not in the file or implausibly long.
bool readJpegTables(ByteSource& source, const Directory& dir, std::vector<unsigned char>& tables);

}  // namespace tiff
