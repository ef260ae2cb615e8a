// From a scanned TIFF to a finished DPX file, or to the one message that says why not.
#include "main/driver.h"

#include <cstdio>
#include <string>

#include "dpx/dpx_writer.h"
#include "main/conversion.h"
#include "main/messages.h"
#include "main/refusal_reasons.h"
#include "platform/files.h"
#include "platform/portable.h"
#include "tiff/codecs/codec.h"
#include "tiff/entry_table.h"
#include "tiff/image_description.h"
#include "tiff/reader.h"
#include "tiff/scan_lines.h"

namespace {

// A dimension as the information line shows it: the record's signed 32 bits, as it always has
// been, but a BigTIFF's number past them as it stands.
long long shownDimension(int recorded, std::uint64_t stored) {
    return stored > 0xFFFFFFFFu ? (long long)(stored) : recorded;
}

// A refusal of the picture, after the line that says why where the message alone would not.
Outcome refused(Failure failure, const tiff::Directory& dir, const tiff::ImageDescription& image) {
    writeReason(refusalReason(failure, dir, image));
    return Outcome{failure};
}

Outcome convert(const CommandLine& line) {
    TiffInfo info{};
    tiff::Reader reader;  // the one open of the input, for the whole conversion
    tiff::PrintedScanLines lines;
    const int endianOrder = reader.open(line.inPath, info, &lines);
    // A TIFF is read by its offsets, which a pipe, a FIFO or a terminal cannot follow.
    if (endianOrder <= 0 || !platform::canSeek(line.inPath)) {
        writeReason(inputReason(line.inPath));
        return Outcome{Failure::ScanFailed, line.inPath};
    }
    const tiff::ImageDescription image = tiff::describe(reader.directory());

    std::fflush(stderr);  // keep the scan's lines ahead of the information lines
    std::printf("File name: %sendianOrder: %d\n", line.inPath, endianOrder);
    std::printf("File dim: %lldx%lld spp %d bps %d\n",
                shownDimension(image.width, image.storedWidth),
                shownDimension(image.height, image.storedHeight), image.samplesPerPixel,
                image.bitsPerSample);
    std::fflush(stdout);

    // 12-bit JPEG passes on to the gate, which names it.
    if (!tiff::dimensionsHeld(image) || image.width < 10 || image.height < 10 ||
        (image.samplesPerPixel != 1 && image.samplesPerPixel != 3) || !tiff::depthRead(image))
        return refused(Failure::BadDimension, reader.directory(), image);
    const tiff::Failure refusal = tiff::refusalOf(reader.directory(), reader.bytes(), image);
    if (refusal == tiff::Failure::CompressionKind)
        return Outcome{Failure::CompressionKind, compressionDetail(image.compression)};
    if (refusal == tiff::Failure::PredictorDepth)
        return Outcome{Failure::PredictorDepth, std::to_string(image.bitsPerSample) + " bits"};
    if (refusal != tiff::Failure::None) return refused(refusal, reader.directory(), image);
    // The header's 32-bit file size must hold the whole file.
    if (DPXWriter::FileSizeFor(std::uint32_t(image.width), std::uint32_t(image.height),
                               line.outputBitDepth) > 0xFFFFFFFFu)
        return Outcome{Failure::TooLarge};

    ConversionJob job{
        line.inPath, line.outPath, line.outputBitDepth, reader, image, platform::usableCores(), {}};
    if (image.colour == tiff::Colour::Palette &&
        !tiff::readColorMap(reader.bytes(), reader.directory(), image.bitsPerSample, job.colourMap))
        return Outcome{Failure::ReadInput, line.inPath};
    return convertChunksOf(job);
}

}  // namespace

int convertTiff(const CommandLine& line) {
    return report(convert(line));
}
