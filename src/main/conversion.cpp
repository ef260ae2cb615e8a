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

int convertStrips(const ConversionJob& job, OutputFile& output) {
    const tiff::ImageDescription& image = job.image;
    // The strips are laid out and their tables checked before the output is opened; a table
    // that cannot be read is reported where the first strip would have been read.
    const bool blocksReady = job.reader.prepareBlocks(image);
    const PictureLayout layout{image.width, image.height, image.orientation,
                               image.colour == tiff::Colour::WhiteIsZero, image.bitsPerSample};

    // Opening the input for writing would truncate the photo before it is read.
    if (namesInputFile(job.inPath, job.outPath)) return fail(Failure::OpenOutput, job.outPath);
    if (!output.open(job.outPath)) return fail(Failure::OpenOutput, job.outPath);
    if (PictureWriter::needsSeekableOutput(image.orientation) && !output.seekable())
        return fail(Failure::OutputCannotSeek, job.outPath);

    std::ostream& out = output.stream();
    DPXWriter writer = makeWriter(job, layout);
    PictureWriter picture(writer, out, layout, &output);
    output.expectLength(writer.ImageEnd());

    if (!blocksReady) return fail(Failure::ReadInput, job.inPath);  // nothing written yet
    for (std::int64_t block = 0; block < job.reader.blocks(); ++block) {
        picture.chunkBegins();
        const int read = job.reader.readBlock(block, picture);
        (DiagnosticLine() << "read_strip_tif returned:  " << read << "\n").print(stderr);
        if (read < 0) {
            // The header and the rows of the earlier chunks stay; with none, nothing does.
            const std::uint64_t keep = picture.abandonChunk();
            if (block > 0)
                output.keepPartial(keep);
            else
                output.discard();
            return fail(Failure::ReadInput, job.inPath);
        }
        if (out.bad()) {
            output.discard();
            return fail(Failure::WriteOutput, job.outPath);
        }
    }
    picture.finish();
    writer.Finalise(out);
    // A full disk may only show when the last bytes are flushed.
    if (!output.commit()) return fail(Failure::WriteOutput, job.outPath);
    return 0;
}

}  // namespace

int convertImage(const ConversionJob& job) {
    OutputFile output;
    try {
        return convertStrips(job, output);
    } catch (const std::bad_alloc&) {
        output.discard();
        return fail(Failure::OutOfMemory);
    } catch (const std::exception& e) {
        output.keepPartial();
        const char* what = e.what();
        return fail(Failure::ConvertError,
                    std::string(job.inPath) + (what ? std::string(": ") + what : ""));
    } catch (...) {
        output.keepPartial();
        return fail(Failure::ConvertUnknown);
    }
}
