// The conversion stage: one TIFF strip at a time from the input into the DPX writer.
#include "main/conversion.h"

#include <cstdio>
#include <new>
#include <string>

#include "dpx/dpx_writer.h"
#include "main/messages.h"
#include "main/output_file.h"
#include "main/picture_writer.h"
#include "tiff/diagnostic_line.h"

namespace {

struct Strips {
    int rowsPerStrip;
    int nStrips;
};

// TIFF 6.0: a missing, negative (4294967295 included) or oversized RowsPerStrip is one strip.
Strips stripLayout(const ConversionJob& job) {
    const int height = job.image.height;
    int rowsPerStrip = job.info[kRowsPerStrip];
    if (rowsPerStrip <= 0 || rowsPerStrip > height) rowsPerStrip = height;
    const int nStrips = int((std::int64_t(height) + rowsPerStrip - 1) / rowsPerStrip);
    return {rowsPerStrip, nStrips};
}

DPXWriter makeWriter(const ConversionJob& job, const PictureLayout& layout) {
    const tiff::ImageDescription& image = job.image;
    DPXWriter writer(PictureWriter::shownWidth(layout), PictureWriter::shownHeight(layout),
                     image.bitsPerSample, job.outputBitDepth);
    if (image.colour == tiff::Colour::Palette)
        writer.SetPaletteInput(job.colourMap);
    else if (image.samplesPerPixel == 1)
        writer.SetGreyInput();
    return writer;
}

Outcome convertStrips(const ConversionJob& job, OutputFile& output) {
    const tiff::ImageDescription& image = job.image;
    const Strips strips = stripLayout(job);
    const PictureLayout layout{image.width, image.height, image.orientation,
                               image.colour == tiff::Colour::WhiteIsZero, image.bitsPerSample};

    const Outcome opened = output.open(job.outPath, job.inPath);
    if (opened.failed()) return opened;
    if (PictureWriter::needsSeekableOutput(image.orientation) && !output.seekable())
        return Outcome{Failure::OutputCannotSeek, job.outPath};

    DPXWriter writer = makeWriter(job, layout);
    PictureWriter picture(writer, output, layout);
    output.expectLength(writer.ImageEnd());

    tiff::ChunkRequest request;
    request.linesPerStrip = strips.rowsPerStrip;
    request.width = image.width;
    request.spp = image.samplesPerPixel;
    request.bps = image.bitsPerSample;
    request.rowsPerStrip = strips.rowsPerStrip;
    request.height = image.height;
    request.endianOrder = job.file.endianOrder();
    request.compression = image.compression;
    request.predictor = image.predictor;

    for (int rowsDone = 0, chunkIndex = 0; rowsDone < image.height; ++chunkIndex) {
        request.chunkIndex = chunkIndex;
        request.hStrip = strips.rowsPerStrip > image.height - rowsDone ? image.height - rowsDone
                                                                       : strips.rowsPerStrip;
        // The table does not change between chunks: read it once, before the first.
        if (chunkIndex == 0) {
            if (job.file.loadStripOffsets(strips.nStrips, job.info[kStripOffsets]) < 0)
                return Outcome{Failure::ReadInput, job.inPath};  // nothing written: untouched
            request.stripOffsets = job.file.stripOffsets().data();
        }
        picture.chunkBegins();
        const int read = job.file.readChunk(request, picture);
        (DiagnosticLine() << "read_strip_tif returned:  " << read << "\n").print(stderr);
        const bool readFailed = read < 0;
        if (readFailed) {
            // The header and the rows of the earlier chunks stay; with none, nothing does.
            const std::uint64_t keep = picture.abandonChunk();
            if (rowsDone > 0)
                output.keepPartial(keep);
            else
                output.discard();
            return Outcome{Failure::ReadInput, job.inPath};
        }
        if (picture.failure() != Failure::None) {
            output.discard();
            return Outcome{picture.failure(), job.outPath};
        }
        rowsDone += request.hStrip;
    }
    picture.finish();
    writer.Finalise(output.stream());
    // A full disk may only show when the last bytes are flushed.
    return output.commit();
}

}  // namespace

Outcome convertStripsOf(const ConversionJob& job) {
    OutputFile output;
    try {
        return convertStrips(job, output);
    } catch (const std::bad_alloc&) {
        output.discard();
        return Outcome{Failure::OutOfMemory};
    } catch (const std::exception& e) {
        output.keepPartial();
        const char* what = e.what();
        return Outcome{Failure::ConvertError,
                       std::string(job.inPath) + (what ? std::string(": ") + what : "")};
    } catch (...) {
        output.keepPartial();
        return Outcome{Failure::ConvertUnknown};
    }
}

int convertImage(const ConversionJob& job) {
    return report(convertStripsOf(job));
}
