#pragma once

// Rows as decoded become the samples the converter takes: 16-bit samples in host byte order,
// with the predictor undone.

#include <cstddef>

namespace tiff {

struct RowFormat {
    std::size_t rowBytes = 0;
    int width = 0, spp = 0, bps = 0;
    bool swapWords = false;  // 16-bit samples of the other byte order
    int predictor = 1;
};

// The format of rows of `width` pixels of `spp` samples of `bps` bits, stored in the byte order
// `endianOrder` (kBigEndian or kLittleEndian).
RowFormat rowFormat(int width, int spp, int bps, int endianOrder, int predictor);

// Swaps `count` rows' 16-bit samples to host order where they need it, then undoes the
// predictor.
void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format);

}  // namespace tiff

namespace tiff {

// Rows of separate planes into rows of whole pixels: `rows` rows of `columns` samples of `bps`
// bits (8 or 16) from each of the `count` planes (their rows `fromStride` bytes apart) into
// `to`, whose rows lie `toStride` bytes apart.
void interleavePlanes(const unsigned char* const* planes, int count, int bps, std::size_t rows,
                      std::size_t columns, std::size_t fromStride, unsigned char* to,
                      std::size_t toStride);

}  // namespace tiff
