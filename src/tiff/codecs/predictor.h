#pragma once

// The predictors that the codecs' output may still carry (TIFF 6.0 section 14).

#include <cstddef>

namespace tiff_codecs {

// Undoes Predictor 2 (horizontal differencing) on one row: `pixels` pixels of `spp` samples of
// `bps` bits (8, 16, 32 or 64), wider samples already in host byte order.
void undoHorizontalPredictor(unsigned char* row, std::size_t pixels, int spp, int bps);

}  // namespace tiff_codecs
