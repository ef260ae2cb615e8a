#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "dpx/dpx_exception.h"
#include "dpx/dpx_headers.h"

// Writes one RGB image element as a DPX file: 8192-byte header area, then packed pixels.
// Every header field is fixed at construction; nothing is written until the first WriteRows.
class DPXWriter {
  public:
    // `now` is the creation time recorded in the header.
    DPXWriter(int width, int height, int inputBitsPerSample, int outputBitDepth,
              std::time_t now = std::time(nullptr));

    // Writes the header area on the first call, then `rows` rows of three samples per pixel.
    void WriteRows(int rows, unsigned char* samples, std::ostream& out);
    // Consumes the three samples of one pixel at `cursor` and writes its cell.
    void WritePixel(std::ostream& out, unsigned char const*& cursor);
    // Writes the rows still held back, then the end-of-image padding.
    void Finalise(std::ostream& out);
    // Writes the rows still held back (WriteRows hands rows on in batches of about 1 MiB).
    void Flush(std::ostream& out);

    int PixelSize() const;
    void WriteHeaders(std::ostream& out);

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
    std::vector<unsigned char> cells;  // packed rows waiting for one stream write
    std::size_t pendingBytes = 0;
};
