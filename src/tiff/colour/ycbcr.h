#pragma once

// YCbCr samples (Photometric 6) to RGB by TIFF 6.0's equations (section 21), with the
// picture's YCbCrCoefficients and ReferenceBlackWhite, for 8-bit samples.
//
// Subsampled data come in data units: for each block of H x V pixels, H*V luma samples (row
// by row), then one Cb and one Cr. A row of data units covers V rows of the picture; at the
// right and bottom edges a unit is still whole, and the pixels past the picture are dropped.
// Every pixel of a block takes the block's chroma, as libtiff's RGBA reading does; so
// YCbCrPositioning (centred or cosited), which only places the chroma sample for an
// interpolating reconstruction, changes nothing here.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tiff_colour {

struct YCbCrParameters {
    // YCbCrCoefficients: the luma weights of red, green and blue.
    double lumaRed = 0.299;
    double lumaGreen = 0.587;
    double lumaBlue = 0.114;
    // ReferenceBlackWhite: black and white codes of Y, then of Cb, then of Cr.
    double reference[6] = {0, 255, 128, 255, 128, 255};
    // YCbCrSubSampling: 1, 2 or 4 in each direction.
    unsigned horizontal = 2;
    unsigned vertical = 2;
};

class YCbCrToRgb {
  public:
    // A zero luma weight for green or equal black and white codes are the caller's to refuse;
    // here they give some colour, never a division by zero.
    explicit YCbCrToRgb(const YCbCrParameters& parameters);

    void pixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) const {
        if (!wide.empty()) return widePixel(y, cb, cr, rgb);
        const std::int32_t luma = lumaTable[y];
        rgb[0] = level(luma + redFromCr[cr]);
        rgb[1] = level(luma + greenFromCb[cb] + greenFromCr[cr]);
        rgb[2] = level(luma + blueFromCb[cb]);
    }

  private:
    static constexpr int kFraction = 16;
    static constexpr std::int32_t kBias = std::int32_t(4096) << kFraction;  // keeps sums >= 0
    // The largest part that fixed point holds: three of them add up without overflow.
    static constexpr double kLargestPart = 2048;
    static std::uint8_t level(std::int32_t fixed) {
        const std::int32_t v = ((fixed + kBias + (1 << (kFraction - 1))) >> kFraction) - 4096;
        return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    void widePixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr, std::uint8_t* rgb) const;
    // Each code's part of each colour, in fixed point.
    std::int32_t lumaTable[256];
    std::int32_t redFromCr[256];
    std::int32_t greenFromCb[256];
    std::int32_t greenFromCr[256];
    std::int32_t blueFromCb[256];
    // The same parts in double precision, 256 of each in the order above, where one of them is
    // beyond fixed point (a reference span under a code, say): they are summed unclamped, so
    // that every pixel saturates as the equations make it. Empty for ordinary references.
    std::vector<double> wide;
};

// One row of data units at a time into interleaved RGB rows.
class YCbCrUnpacker {
  public:
    YCbCrUnpacker(const YCbCrParameters& parameters, std::uint32_t width);

    // Bytes of one row of data units.
    std::size_t unitRowBytes() const { return unitsPerRow * unitBytes; }
    // Rows of the picture that one row of data units covers.
    unsigned rowsPerUnitRow() const { return vertical; }

    // Writes `rows` (at most rowsPerUnitRow(), fewer at the picture's bottom) RGB rows of
    // width * 3 bytes, `stride` bytes apart, from one row of data units.
    void unpack(const unsigned char* units, unsigned rows, unsigned char* out,
                std::size_t stride) const;

  private:
    YCbCrToRgb convert;
    std::uint32_t width;
    unsigned horizontal;
    unsigned vertical;
    std::size_t unitBytes;
    std::size_t unitsPerRow;
};

}  // namespace tiff_colour
