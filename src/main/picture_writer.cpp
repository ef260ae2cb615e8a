/*
 * Packs the stored picture's rectangles into cells for the shown picture and counts the pixels as
 * they come. Whole rows in order go straight from take to shown, packed through RowsOf; other
 * rectangles go through piece, which puts them together with the same pack. A chunk starts with
 * chunkBegins and ends early with abandonChunk if its read fails; finish follows the last
 * rectangle, and whole compares the count with the picture's size.
 */
#include "main/picture_writer.h"

#include <cstring>

#include "platform/checked_size.h"

PictureWriter::PictureWriter(DPXWriter& writer, OutputFile& output, const PictureLayout& layout,
                             tiff::RectangleOrder order, std::size_t turnBand)
    : writer(writer),
      output(output),
      layout(layout),
      shown(writer, output, layout, order == tiff::RectangleOrder::TilePieces, turnBand),
      cellBytes(std::size_t(writer.PixelSize())),
      rowCells(std::size_t(layout.width) * std::size_t(writer.PixelSize())),
      inPieces(order == tiff::RectangleOrder::TilePieces) {
    if (!writer.PacksInput()) throw DPXException("Unsupported input bit depth");
    // Only pixels of exactly three samples get a plane packer, such as 6 bytes at 16 bits (48 == 3
    // * 16). Otherwise it stays null, and pack throws when the samples come in separate planes.
    if (writer.InputPixelBytes() * 8 == 3 * writer.InputBitsPerSample())
        planePacker =
            dpx_packing::planePackerFor(writer.InputBitsPerSample(), writer.OutputBitDepth());
}

void PictureWriter::pack(const tiff::SampleRows& samples, std::size_t row, std::size_t column,
                         std::size_t pixels, unsigned char* cells) const {
    if (samples.planes == 1) {
        writer.PackPixels(samples.plane[0] + row * samples.stride +
                              column * std::size_t(writer.InputPixelBytes()),
                          pixels, cells);
        return;
    }
    if (!planePacker) throw DPXException("Unsupported input bit depth");
    // Within a plane neighbouring pixels are one sample apart: column 10 at 16 bits is 20 bytes
    // into the row.
    const std::size_t at =
        row * samples.stride + column * std::size_t(writer.InputBitsPerSample() / 8);
    planePacker(samples.plane[0] + at, samples.plane[1] + at, samples.plane[2] + at, cells, pixels);
}

// Holds references only, so it must not outlive the take call whose samples it packs.
class PictureWriter::RowsOf final : public StoredRows {
  public:
    RowsOf(const PictureWriter& picture, const tiff::SampleRows& samples)
        : StoredRows(std::size_t(picture.layout.width)), picture(picture), samples(samples) {}
    void pack(std::size_t row, std::size_t column, std::size_t pixels,
              unsigned char* cells) const override {
        picture.pack(samples, row, column, pixels, cells);
    }

  private:
    const PictureWriter& picture;
    const tiff::SampleRows& samples;
};

tiff::Failure PictureWriter::take(const tiff::SampleRows& samples, const tiff::Rectangle& where) {
    // Whole rows, next in order, go out as they are; a picture in pieces, and pieces of rows,
    // are put together first.
    pixelsTaken += (platform::CheckedSize(where.rows) * where.columns).value();
    const bool wholeRows =
        !inPieces && where.firstColumn == 0 && where.columns == std::size_t(layout.width);
    if (!wholeRows)
        return piece(samples, where.firstRow, where.firstColumn, where.rows, where.columns);
    // A gap or a repeat stops the read, as storedRow is both the count received and the next row's
    // place.
    if (where.firstRow != std::int64_t(storedRow)) return tiff::Failure::ConvertError;
    shown.rows(storedRow, RowsOf(*this, samples), where.rows);
    storedRow += std::uint32_t(where.rows);
    return status();
}

void PictureWriter::chunkBegins() {
    // The pieces of the chunk before are in the file, whatever comes next.
    writeGathered();
    flushStaged();
    // Marked after the flush, so that what flushing writes counts with the earlier chunks.
    storedRowAtChunk = storedRow;
    extentAtChunk = writer.Extent();
}

std::uint64_t PictureWriter::abandonChunk() {
    assembledCells = 0;  // rows not yet whole are dropped
    writeGathered();     // pieces read whole are kept
    flushStaged();
    writer.Flush(output.stream());
    return shown.abandonAfter(storedRowAtChunk, extentAtChunk);
}

bool PictureWriter::whole() const {
    const platform::CheckedSize pixels =
        platform::CheckedSize(std::uint64_t(layout.width)) * std::uint64_t(layout.height);
    // A width times height that overflows is never whole.
    return pixels.valid() && pixelsTaken == pixels.value();
}

void PictureWriter::finish() {
    // The last pieces gathered are still in memory, and flushStaged sees them only once they are
    // staged.
    writeGathered();
    flushStaged();
    shown.finish();
}
