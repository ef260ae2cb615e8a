#pragma once

// JPEG streams for test fixtures, by libjpeg's compressor: baseline, libjpeg's own progression,
// or a progression of as many scans as successive approximation allows (for bounds on scans).

#include "tiff_builder.h"

namespace fixture {

#ifdef TIFF2DPX_HAVE_JPEG
struct JpegCoding {
    int components = 3;        // 3: YCbCr of RGB pixels, chroma halved each way; 1: grey
    bool progressive = false;  // libjpeg's standard progression
    int scans = 0;             // > 0: this many scans of the longest progression (up to 704 a
                               // component), each refining one coefficient by one bit
    int quality = 90;
};

// One whole stream, its tables included, of `width` x `height` pixels of 8-bit samples (RGB
// or grey, interleaved).
Bytes jpegEncode(const Bytes& pixels, int width, int height, const JpegCoding& coding = {});

// The position of the frame header's marker (SOF0 to SOF15) in a stream; 0 when there is none.
std::size_t frameHeaderAt(const Bytes& stream);
#endif

}  // namespace fixture
