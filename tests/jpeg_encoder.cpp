/*
 * Compresses pixels in memory to a complete JPEG stream and finds the frame header in one, so that
 * a test can patch its fields. The encoder checks the pixel count, lets libjpeg set its defaults,
 * then picks the scans: a leading part of the longest script, libjpeg's own progression, or
 * baseline. All of it is compiled only with TIFF2DPX_HAVE_JPEG.
 */
#include "jpeg_encoder.h"

#ifdef TIFF2DPX_HAVE_JPEG

#include <cstdlib>
#include <stdexcept>
#include <vector>

// clang-format off
#include <stdio.h>  // NOLINT(modernize-deprecated-headers): jpeglib.h needs FILE
#include <jpeglib.h>
// clang-format on

namespace fixture {

namespace {

// Successive approximation to the end: the DC of every component, then each AC coefficient of
// each component alone, first its bits above the tenth, then one bit at a time.
std::vector<jpeg_scan_info> longestProgression(int components) {
    constexpr int kTop = 10;  // the largest point transform libjpeg's compressor takes
    std::vector<jpeg_scan_info> script;
    auto scan = [&](int first, int count, int ss, int se, int ah, int al) {
        jpeg_scan_info s{};
        s.comps_in_scan = count;
        for (int c = 0; c < count; ++c) s.component_index[c] = first + c;
        s.Ss = ss;
        s.Se = se;
        s.Ah = ah;
        s.Al = al;
        script.push_back(s);
    };
    // DC scans may interleave the components, so they take 1 + 10 = 11 scans for any number of
    // them.
    scan(0, components, 0, 0, 0, kTop);
    for (int a = kTop; a > 0; --a) scan(0, components, 0, 0, a, a - 1);
    for (int c = 0; c < components; ++c)
        for (int k = 1; k < 64; ++k) scan(c, 1, k, k, 0, kTop);
    // AC scans must hold a single component: 63 coefficients x 11 passes = 693 each. Grey thus has
    // 704 scans in all, three components 2090.
    for (int a = kTop; a > 0; --a)
        for (int c = 0; c < components; ++c)
            for (int k = 1; k < 64; ++k) scan(c, 1, k, k, a, a - 1);
    return script;
}

}  // namespace

Bytes jpegEncode(const Bytes& pixels, int width, int height, const JpegCoding& coding) {
    // Widened before multiplying, so the product cannot overflow int. The row pointers below rely
    // on this size.
    if (pixels.size() != std::size_t(width) * std::size_t(height) * std::size_t(coding.components))
        throw std::invalid_argument("jpegEncode: pixels of another size");
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);  // a fault here is the test's: libjpeg exits
    jpeg_create_compress(&cinfo);
    // Null and 0 make libjpeg allocate the buffer with malloc, hence the std::free after the copy.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = coding.components;
    // Set before jpeg_set_defaults, which derives the stream's colour space and sampling from it.
    cinfo.in_color_space = coding.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, coding.quality, TRUE);
    // Declared out here because cinfo.scan_info points into it until compression finishes.
    std::vector<jpeg_scan_info> script;
    if (coding.scans > 0) {
        script = longestProgression(coding.components);
        if (std::size_t(coding.scans) > script.size())
            throw std::invalid_argument("jpegEncode: more scans than the progression has");
        // Any leading part is a valid script, as each refinement comes after the scan it refines.
        // For grey, 500 scans are 74 first and DC scans, then 426 AC refinements.
        script.resize(std::size_t(coding.scans));
        cinfo.scan_info = script.data();
        cinfo.num_scans = coding.scans;
    } else if (coding.progressive) {
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t rowBytes = std::size_t(width) * std::size_t(coding.components);
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row[1] = {const_cast<JSAMPLE*>(pixels.data() + cinfo.next_scanline * rowBytes)};
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes stream(out, out + size);
    std::free(out);
    return stream;
}

// The search starts past the two-byte SOI, so 0 can't be a real position. C4, C8 and CC lie in the
// SOF range but mark Huffman tables, a reserved code and arithmetic conditioning.
std::size_t frameHeaderAt(const Bytes& stream) {
    for (std::size_t i = 2; i + 1 < stream.size(); ++i)
        if (stream[i] == 0xFF && stream[i + 1] >= 0xC0 && stream[i + 1] <= 0xCF &&
            stream[i + 1] != 0xC4 && stream[i + 1] != 0xC8 && stream[i + 1] != 0xCC)
            return i;
    return 0;
}

}  // namespace fixture

#endif
