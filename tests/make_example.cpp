// Writes the shipped example: a 64 x 48 16-bit RGB gradient, big-endian, eight rows per strip.
#include <cstdio>
#include <fstream>

#include "tiff_builder.h"

// Fills the samples with three ramps, red along x, green along y and blue along the diagonal, then
// has imageTiff encode them and writes the bytes to the path given.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_example out.tif\n");
        return 2;
    }
    fixture::Image image{64, 48, 3, 16, 8, false};
    image.samples.resize(std::size_t(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            std::uint16_t* p = &image.samples[(std::size_t(y) * image.width + x) * 3];
            p[0] = std::uint16_t(x * 65535 / (image.width - 1));
            p[1] = std::uint16_t(y * 65535 / (image.height - 1));
            // The divisor is the largest x + y, 63 + 47 = 110, so the last pixel reaches exactly
            // 65535.
            p[2] = std::uint16_t((x + y) * 65535 / (image.width + image.height - 2));
        }
    const fixture::Bytes bytes = fixture::imageTiff(image).build();
    std::ofstream out(argv[1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return out ? 0 : 1;
}
