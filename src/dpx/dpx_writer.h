#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "dpx/dpx_exception.h"
#include "dpx/dpx_headers.h"
#include "dpx/pixel_packing.h"

// Writes one RGB image element as a DPX file: 8192-byte header area, then packed pixels.
// Every header field is fixed at construction; nothing is written until the first WriteRows.
class DPXWriter {
  public:
    // `now` is the creation time recorded in the header.
    DPXWriter(int width, int height, int inputBitsPerSample, int outputBitDepth,
              std::time_t now = std::time(nullptr));

    // Grey input: one sample per pixel, written as R = G = B.
    void SetGreyInput();
    // Indexed input: 8-bit indices into a colour map of 3 x 256 16-bit values (all reds, then
    // greens, then blues), converted from 16 bits.
    void SetPaletteInput(const std::vector<std::uint16_t>& colourMap);
    // Bytes of input samples per pixel.
    int InputPixelBytes() const;
    // False for an input depth the writer has no packing for (other than 8 and 16).
    bool PacksInput() const;

    int InputBitsPerSample() const { return inputBitsPerSample; }
    int OutputBitDepth() const { return outputBitDepth; }

    // Rows whose cells the caller packs, each straight into the writer's batch.
    class RowPacker {
      public:
        // Packs row `row` (from 0) of the rows being written: the image width of cells.
        virtual void PackRow(std::size_t row, unsigned char* cells) const = 0;

      protected:
        ~RowPacker() = default;
    };

    // Writes the header area on the first call, then `rows` rows of input pixels ...
    void WriteRows(int rows, const unsigned char* samples, std::ostream& out);
    // ... or of cells the caller packs.
    void WriteRows(int rows, const RowPacker& rowsOf, std::ostream& out);
    // Writes the rows still held back, then the end-of-image padding.
    void Finalise(std::ostream& out);
    // Writes the rows still held back (WriteRows hands rows on in batches of about 1 MiB).
    void Flush(std::ostream& out);

    int PixelSize() const;
    void WriteHeaders(std::ostream& out);

    // For pictures placed out of order: packs input pixels into cells ...
    void PackPixels(const unsigned char* samples, std::size_t pixels, unsigned char* cells) const;
    // ... and writes cells at pixel `pixelIndex` of the image (row * width + column), after the
    // header area; the stream must be able to seek.
    void WriteCellsAt(std::uint64_t pixelIndex, const unsigned char* cells, std::size_t pixels,
                      std::ostream& out);
    // Bytes from the start of the file to the end of the furthest byte handed to the writer.
    std::uint64_t Extent() const;
    // Where the image data end: the size of the file without its end-of-image padding.
    std::uint64_t ImageEnd() const;
    // Size of the whole file for an image, which the header's 32-bit field must hold.
    static std::uint64_t FileSizeFor(std::uint64_t width, std::uint64_t height, int outputBitDepth);

  private:
    void PrepareHeaders(std::time_t now);
    void PrepareImageHeader();
    void PrepareFileHeader(std::time_t now);
    void PrepareOrientationHeader();
    void PrepareIndustryHeaders();

    static void Swap(char& a, char& b);
    void WriteInt(unsigned int value, std::ostream& out);
    void WriteShort(unsigned short value, std::ostream& out);
    void WriteFloat(float value, std::ostream& out);
    static void WriteZeros(std::uint32_t count, std::ostream& out);
    void WriteElement(const ImageElement& e, std::ostream& out);

    int swapBytes;
    int width;
    int height;
    int inputBitsPerSample;
    int outputBitDepth;
    FileHeader fileHeader;
    ImageHeader imageHeader;
    OrientationHeader orientationHeader;
    FilmHeader filmHeader;
    TelevisionHeader televisionHeader;
    std::string fileName;
    bool headersWritten;
    // The packing of this input and output, chosen once (null where there is none).
    void ChoosePacker();
    void Emit(const unsigned char* bytes, std::size_t n, std::ostream& out);
    // The header area before the first image byte, and the stream's position after it.
    void WriteHeadersOnce(std::ostream& out);

    std::vector<unsigned char> cells;  // packed rows waiting for one stream write
    std::size_t pendingBytes = 0;
    std::uint64_t streamAt = 0;  // where the stream is: the pending rows go there
    std::uint64_t extent = 0;
    int inputSamplesPerPixel = 3;
    dpx_packing::PixelPacker packer = nullptr;
    std::vector<unsigned char> paletteCells;  // one cell per index, when the input is indexed
};
