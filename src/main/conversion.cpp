// The conversion stage: one chunk at a time (a TIFF strip, or a row of tiles) from the input
// into the DPX writer.
#include "main/conversion.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>

#include "dpx/dpx_writer.h"
#include "main/messages.h"
#include "main/output_file.h"
#include "main/picture_writer.h"
#include "tiff/diagnostic_line.h"

namespace {

// A refusal the reader found in the blocks, with the compression's name where it is one of a
// compression not decoded (a WebP block too large to be held).
Outcome refused(const ConversionJob& job) {
    const tiff::Failure refusal = job.reader.refusal();
    if (refusal == tiff::Failure::CompressionKind)
        return Outcome{Failure::CompressionKind, compressionDetail(job.image.compression)};
    return Outcome{refusal};
}

DPXWriter makeWriter(const ConversionJob& job, const PictureLayout& layout) {
    const tiff::ImageDescription& image = job.image;
    // Palette indices of other depths than 8 come looked up, as RGB.
    const tiff::PackedSamples packed = tiff::packedSamples(image);
    DPXWriter writer(ShownPicture::shownWidth(layout), ShownPicture::shownHeight(layout),
                     packed.bits, job.outputBitDepth);
    if (packed.paletteIndices)
        writer.SetPaletteInput(job.colourMap);
    else if (image.samplesPerPixel == 1 && image.colour != tiff::Colour::Palette)
        writer.SetGreyInput();
    return writer;
}

Outcome convertChunks(const ConversionJob& job, OutputFile& output) {
    const tiff::ImageDescription& image = job.image;
    const PictureLayout layout{image.width, image.height, image.orientation};
    DPXWriter writer = makeWriter(job, layout);
    // The blocks are laid out, their tables checked and their memory planned before the output
    // is opened; a table that cannot be read is reported where the first block would have been.
    tiff::BlockPlan plan;
    plan.outputDepth = job.outputBitDepth;
    plan.workers = job.workers;
    plan.sinkPixelBytes = std::uint64_t(writer.PixelSize());
    plan.sinkRowBytes = std::uint64_t(image.width) * plan.sinkPixelBytes;
    plan.sinkTurnBand = ShownPicture::turnBand(layout);
    const Outcome prepared = job.reader.prepareBlocks(image, plan);
    const bool blocksReady = !prepared.failed();
    if (!blocksReady && prepared.failure != Failure::ReadInput) return prepared;
    // A first block whose stream cannot be decoded is refused before the output is opened.
    if (job.reader.refusal() != tiff::Failure::None) return refused(job);

    const Outcome opened = output.open(job.outPath, job.inPath);
    if (opened.failed()) return opened;
    if (ShownPicture::needsSeekableOutput(image.orientation) && !output.seekable())
        return Outcome{Failure::OutputCannotSeek, job.outPath};
    // Rows of tiles are put where they belong, out of order.
    const tiff::RectangleOrder order = job.reader.order();
    if (order != tiff::RectangleOrder::WholeRows && !output.seekable())
        return Outcome{Failure::TiledOutputCannotSeek, job.outPath};

    PictureWriter picture(writer, output, layout, order, job.reader.turnBand());
    output.expectLength(writer.ImageEnd());

    if (!blocksReady) return Outcome{Failure::ReadInput, job.inPath};  // nothing written yet
    tiff::PrintedChunkLines lines;  // read_strip_tif's lines for each chunk
    job.reader.observe(&lines);
    for (std::int64_t chunk = 0; chunk < job.reader.chunks(); ++chunk) {
        picture.chunkBegins();
        const tiff::ChunkRead read = job.reader.readChunk(chunk, picture);
        (DiagnosticLine() << "read_strip_tif returned:  " << read.rows << "\n").print(stderr);
        if (read.sink == tiff::Failure::ConvertError) {  // never a picture with a hole in it
            output.discard();
            return Outcome{Failure::ConvertError, job.inPath};
        }
        const bool readFailed = read.rows < 0;
        if (readFailed && job.reader.refusal() != tiff::Failure::None) {
            output.discard();  // a refusal found later: nothing of the picture stays
            return refused(job);
        }
        if (readFailed) {
            // The header and the rows of the earlier chunks stay; with none, nothing does.
            const std::uint64_t keep = picture.abandonChunk();
            if (chunk > 0)
                output.keepPartial(keep);
            else
                output.discard();
            return Outcome{Failure::ReadInput, job.inPath};
        }
        if (picture.failure() != Failure::None) {
            output.discard();
            return Outcome{picture.failure(), job.outPath};
        }
    }
    // A layout that hands on fewer rows than the picture has (or more) is no picture: the
    // output stays as it was.
    if (!picture.whole()) {
        output.discard();
        return Outcome{Failure::ConvertError, job.inPath};
    }
    picture.finish();
    writer.Finalise(output.stream());
    // A full disk may only show when the last bytes are flushed.
    return output.commit();
}

}  // namespace

Outcome convertChunksOf(const ConversionJob& job) {
    OutputFile output;
    try {
        return convertChunks(job, output);
    } catch (const std::bad_alloc&) {
        output.discard();
        return Outcome{Failure::OutOfMemory};
    } catch (const std::length_error&) {  // a buffer larger than memory's sizes: the same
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
    return report(convertChunksOf(job));
}
