// Writes YCbCr TIFFs of every subsampling, odd sizes, both positionings and other coefficients
// and reference values into a directory, for colour_fixtures.py to have libtiff read them.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tiff_builder.h"

namespace {

// Builds each picture as strips of pseudo-random YCbCr units: main lists the cases, write cuts a
// case into strips and sets the tags, and units makes the bytes of one strip. The strips come
// first, since the offset and count tags are filled from them. One seed, started from the
// subsampling and positioning, runs on through a file's strips, so every run gives the same
// samples. The file name leaves out rowsPerStrip, so cases differing only there would write the
// same file.
struct Case {
    unsigned h, v;
    int width, height, rowsPerStrip;
    unsigned positioning;
    bool custom;  // Rec. 709 weights and video-range reference values
    bool littleEndian;
};

// Partial units at the right and bottom edges are stored whole. A unit holds h * v luma bytes and
// one Cb and one Cr: 37 x 8 pixels at 2x2 make 19 * 4 units of 6 bytes, 456 in all.
fixture::Bytes units(const Case& c, int rows, std::uint32_t& seed) {
    const int across = (c.width + int(c.h) - 1) / int(c.h);
    const int down = (rows + int(c.v) - 1) / int(c.v);
    fixture::Bytes out;
    for (int i = 0; i < across * down * int(c.h * c.v + 2); ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 23 to 30, as the low bits of such a generator repeat after short periods.
        out.push_back(std::uint8_t(seed >> 23));
    }
    return out;
}

bool write(const std::string& dir, const Case& c) {
    using namespace fixture;
    TiffBuilder b(c.littleEndian);
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    std::uint32_t seed = c.h * 7 + c.v * 131 + c.positioning;
    for (int row = 0; row < c.height; row += c.rowsPerStrip) {
        // The last strip may be shorter: 23 rows by 8 give 8, 8 and 7.
        Bytes strip = units(c, std::min(c.rowsPerStrip, c.height - row), seed);
        counts.push_back(std::uint32_t(strip.size()));
        offsets.push_back(blockOffset(b.addBlock(std::move(strip))));
    }
    b.set(256, LONG, {std::uint32_t(c.width)});
    b.set(257, LONG, {std::uint32_t(c.height)});
    b.set(258, SHORT, {8, 8, 8});
    b.set(259, SHORT, {1});
    b.set(262, SHORT, {6});
    b.set(Entry{273, LONG, offsets, std::nullopt});
    b.set(277, SHORT, {3});
    b.set(278, LONG, {std::uint32_t(c.rowsPerStrip)});
    b.set(279, LONG, counts);
    b.set(284, SHORT, {1});
    b.set(530, SHORT, {c.h, c.v});
    b.set(531, SHORT, {c.positioning});
    if (c.custom) {
        // Numerator and denominator pairs: 0.2126, 0.7152 and 0.0722, which add up to 1.
        b.set(529, RATIONAL, {2126, 10000, 7152, 10000, 722, 10000});
        b.set(532, RATIONAL, {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1});
    }
    const Bytes bytes = b.build();
    const std::string name = dir + "/ycbcr-built-" + std::to_string(c.h) + "x" +
                             std::to_string(c.v) + "-" + std::to_string(c.width) + "x" +
                             std::to_string(c.height) + (c.positioning == 2 ? "-cosited" : "") +
                             (c.custom ? "-custom" : "") + (c.littleEndian ? "" : "-bigendian") +
                             ".tif";
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_colour_fixtures dir\n");
        return 2;
    }
    std::error_code error;
    std::filesystem::create_directories(argv[1], error);
    bool ok = true;
    // write stands before ok in each &&, so one failure does not skip the cases after it.
    for (unsigned h : {1u, 2u, 4u})
        for (unsigned v : {1u, 2u, 4u})
            ok = write(argv[1], {h, v, 37, 23, 8, 1, false, true}) && ok;
    ok = write(argv[1], {2, 2, 1, 1, 8, 1, false, true}) && ok;  // one pixel of a whole unit
    ok = write(argv[1], {4, 4, 6, 5, 4, 1, false, true}) && ok;
    ok = write(argv[1], {2, 1, 37, 23, 8, 2, false, true}) && ok;
    ok = write(argv[1], {2, 2, 37, 23, 8, 1, true, true}) && ok;
    ok = write(argv[1], {4, 2, 37, 23, 8, 2, true, false}) && ok;
    return ok ? 0 : 1;
}
