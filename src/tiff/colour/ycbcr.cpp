#include "tiff/colour/ycbcr.h"

#include <cmath>

namespace tiff_colour {

namespace {

// A code's value on the scale that its reference black and white span (TIFF 6.0 section 20):
// luma to 0..255, chroma to -127..127 around its black. A whole number, the fraction dropped,
// as in libtiff's reading, so that other reference values agree with it too.
double scaled(int code, double black, double white, double range) {
    const double span = white - black;
    return std::trunc((code - black) * range / (span != 0 ? span : 1));
}

std::int32_t fixedPoint(double v) {
    // Far outside any colour: kept small enough that three parts add up without overflow.
    if (v > 2048) v = 2048;
    if (v < -2048) v = -2048;
    return std::int32_t(std::lround(v * 65536.0));
}

}  // namespace

YCbCrToRgb::YCbCrToRgb(const YCbCrParameters& p) {
    const double green = p.lumaGreen != 0 ? p.lumaGreen : 1;
    // R = Y + Cr (2 - 2 LumaRed), B = Y + Cb (2 - 2 LumaBlue),
    // G = (Y - LumaBlue B - LumaRed R) / LumaGreen.
    const double redPerCr = 2 - 2 * p.lumaRed;
    const double bluePerCb = 2 - 2 * p.lumaBlue;
    for (int code = 0; code < 256; ++code) {
        const double y = scaled(code, p.reference[0], p.reference[1], 255);
        const double cb = scaled(code, p.reference[2], p.reference[3], 127);
        const double cr = scaled(code, p.reference[4], p.reference[5], 127);
        lumaTable[code] = fixedPoint(y);
        redFromCr[code] = fixedPoint(cr * redPerCr);
        blueFromCb[code] = fixedPoint(cb * bluePerCb);
        greenFromCb[code] = fixedPoint(-p.lumaBlue * bluePerCb * cb / green);
        greenFromCr[code] = fixedPoint(-p.lumaRed * redPerCr * cr / green);
    }
}

YCbCrUnpacker::YCbCrUnpacker(const YCbCrParameters& p, std::uint32_t w)
    : convert(p),
      width(w),
      horizontal(p.horizontal),
      vertical(p.vertical),
      unitBytes(std::size_t(p.horizontal) * p.vertical + 2),
      unitsPerRow((std::size_t(w) + p.horizontal - 1) / p.horizontal) {}

void YCbCrUnpacker::unpack(const unsigned char* units, unsigned rows, unsigned char* out,
                           std::size_t stride) const {
    if (rows > vertical) rows = vertical;
    for (std::size_t u = 0; u < unitsPerRow; ++u) {
        const unsigned char* unit = units + u * unitBytes;
        const std::uint8_t cb = unit[horizontal * vertical];
        const std::uint8_t cr = unit[horizontal * vertical + 1];
        const std::size_t x0 = u * horizontal;
        const unsigned columns = unsigned(width - x0 < horizontal ? width - x0 : horizontal);
        for (unsigned r = 0; r < rows; ++r) {
            unsigned char* rgb = out + r * stride + x0 * 3;
            const unsigned char* luma = unit + r * horizontal;
            for (unsigned c = 0; c < columns; ++c) convert.pixel(luma[c], cb, cr, rgb + c * 3);
        }
    }
}

}  // namespace tiff_colour
