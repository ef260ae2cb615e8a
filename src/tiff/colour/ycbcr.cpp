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

// The code of a colour's value: rounded, and saturated to 0..255.
std::uint8_t levelOf(double v) {
    return std::uint8_t(v >= 255 ? 255 : v > 0 ? std::floor(v + 0.5) : 0);
}

}  // namespace

YCbCrToRgb::YCbCrToRgb(const YCbCrParameters& p) {
    const double green = p.lumaGreen != 0 ? p.lumaGreen : 1;
    // R = Y + Cr (2 - 2 LumaRed), B = Y + Cb (2 - 2 LumaBlue),
    // G = (Y - LumaBlue B - LumaRed R) / LumaGreen.
    const double redPerCr = 2 - 2 * p.lumaRed;
    const double bluePerCb = 2 - 2 * p.lumaBlue;
    double parts[5][256];
    bool fixed = true;
    for (int code = 0; code < 256; ++code) {
        const double y = scaled(code, p.reference[0], p.reference[1], 255);
        const double cb = scaled(code, p.reference[2], p.reference[3], 127);
        const double cr = scaled(code, p.reference[4], p.reference[5], 127);
        parts[0][code] = y;
        parts[1][code] = cr * redPerCr;
        parts[2][code] = -p.lumaBlue * bluePerCb * cb / green;
        parts[3][code] = -p.lumaRed * redPerCr * cr / green;
        parts[4][code] = cb * bluePerCb;
        for (const auto& part : parts)
            if (!(std::fabs(part[code]) <= kLargestPart)) fixed = false;
    }
    std::int32_t* const tables[5] = {lumaTable, redFromCr, greenFromCb, greenFromCr, blueFromCb};
    for (int t = 0; t < 5; ++t)
        for (int code = 0; code < 256; ++code)
            tables[t][code] = fixed ? std::int32_t(std::lround(parts[t][code] * 65536.0)) : 0;
    if (!fixed) wide.assign(&parts[0][0], &parts[0][0] + 5 * 256);
}

void YCbCrToRgb::widePixel(std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                           std::uint8_t* rgb) const {
    const double* const part = wide.data();
    const double luma = part[y];
    rgb[0] = levelOf(luma + part[256 + cr]);
    rgb[1] = levelOf(luma + part[512 + cb] + part[768 + cr]);
    rgb[2] = levelOf(luma + part[1024 + cb]);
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
