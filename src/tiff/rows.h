#pragma once

// Rows as decoded become the samples the converter takes: 8- or 16-bit samples in host byte
// order, with the predictor undone, half and other floats as levels of the output depth, and
// the samples of other depths made 8- or 16-bit ones (tiff/colour/samples.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tiff/colour/half_float.h"
#include "tiff/colour/samples.h"
#include "tiff/image_description.h"

namespace tiff {

struct RowFormat {
    std::size_t rowBytes = 0;        // of a row as stored (decoded)
    std::size_t sampleRowBytes = 0;  // of a finished row, as the packer takes it
    int width = 0, spp = 0, bps = 0;
    bool swapWords = false;  // 16-bit samples of the other byte order
    int swapBytes = 0;       // 32- or 64-bit samples of the other byte order: their size
    bool bigEndian = false;  // the file's byte order, which Predictor 3 leaves the samples in
    int predictor = 1;
    // Half floats: each sample's level of the output depth, in the top bits of a 16-bit word,
    // so that the DPX writer's shift from 16 bits gives the level itself.
    std::shared_ptr<const tiff_colour::HalfFloatLevels> levels;
    int levelShift = 0;
    // Samples of the other kinds, made 8- or 16-bit ones.
    std::shared_ptr<const tiff_colour::SampleConverter> samples;

    // Finished rows take sampleRowBytes each from the start of the rows given to finishRows,
    // which therefore need room for this much a row.
    std::size_t rowRoom() const { return rowBytes > sampleRowBytes ? rowBytes : sampleRowBytes; }
    // WhiteIsZero of 8 or 16 bits, and floats: samples turned over, after every other fix-up
    // (the conversion inverts the other depths at their stored depth).
    bool invert = false;
};

// Bytes of a stored row of `width` pixels of `spp` samples of `bps` bits: the samples packed
// most significant bit first, the row padded to a whole byte (TIFF 6.0).
std::size_t storedRowBytes(std::int64_t width, int spp, int bps);

// The format of rows of `width` pixels of `spp` samples of `bps` bits, stored in the byte order
// `endianOrder` (kBigEndian or kLittleEndian).
RowFormat rowFormat(int width, int spp, int bps, int endianOrder, int predictor);

// Half-float rows of that format, mapped to levels of `outputDepth` bits.
void useHalfFloatLevels(RowFormat& format, int outputDepth);

// Floats as levels of `outputDepth` bits, and the samples of other depths converted, for the
// samples of `image` in rows of that format; `colourMap` for palette indices (3 << bits
// values), else null.
void useSampleConversion(RowFormat& format, const ImageDescription& image, int outputDepth,
                         const std::vector<std::uint16_t>* colourMap);

// Undoes Predictor 3, swaps `count` rows' 16-, 32- and 64-bit samples to host order where they
// need it, undoes Predictor 2, then maps floats to their levels and converts the samples of
// other depths, the rows then sampleRowBytes apart.
void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format);

}  // namespace tiff
