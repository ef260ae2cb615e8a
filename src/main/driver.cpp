// From a scanned TIFF to a finished DPX file, or to the one message that says why not.
#include "main/driver.h"

#include <cstdio>

#include "main/conversion.h"
#include "main/messages.h"
#include "tiff/tiff_reader.h"

namespace {

// What this program reads: a single plane of unsigned integer samples in strips, uncompressed.
bool unsupported(const TiffInfo& info, int samplesPerPixel, Failure& why) {
    if (info[kCompression] != 0 && info[kCompression] != 1)
        why = Failure::Compressed;
    else if (info[kPlanarConfiguration] == 2 && samplesPerPixel > 1)
        why = Failure::SeparatePlanes;
    else if (info[kSampleFormat] != 0 && info[kSampleFormat] != 1)
        why = Failure::NotUnsignedIntegers;
    else if (info[kStripOffsets] == 0)
        why = Failure::NotInStrips;
    else
        return false;
    return true;
}

}  // namespace

int convertTiff(const CommandLine& line) {
    TiffInfo info{};
    const int endianOrder = getTiffInfo(line.inPath, info);
    if (endianOrder <= 0) return fail(Failure::ScanFailed, line.inPath);

    const int width = info[kImageWidth];
    const int height = info[kImageLength];
    const int samplesPerPixel = info[kSamplesPerPixel] == 0 ? 1 : info[kSamplesPerPixel];
    const int bitsPerSample = info[kBitsPerSample];

    std::fflush(stderr);  // keep the scan's lines ahead of the information lines
    std::printf("File name: %sendianOrder: %d\n", line.inPath, endianOrder);
    std::printf("File dim: %dx%d spp %d bps %d\n", width, height, samplesPerPixel, bitsPerSample);
    std::fflush(stdout);

    if (width < 10 || height < 10 || (samplesPerPixel != 1 && samplesPerPixel != 3) ||
        (bitsPerSample != 8 && bitsPerSample != 16))
        return fail(Failure::BadDimension);
    Failure why;
    if (unsupported(info, samplesPerPixel, why)) return fail(why);

    return convertImage({line.inPath, line.outPath, line.outputBitDepth, width, height,
                         samplesPerPixel, bitsPerSample, endianOrder, info});
}
