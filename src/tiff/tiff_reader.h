#pragma once

#include <array>
#include <cstdint>

// Slots of the record filled by the tag scan; 0 means "not found".
enum TiffSlot {
    kImageWidth = 0,
    kImageLength = 1,
    kBitsPerSample = 2,
    kSamplesPerPixel = 3,
    kXResolution = 4,
    kStripOffsets = 5,
    kIccProfileLength = 6,
    kRowsPerStrip = 7,
    kStripByteCounts = 8,
    kPlanarConfiguration = 9,
    kOrientation = 10,
    kCompression = 11,
    kSampleFormat = 12,
};

using TiffInfo = std::array<std::int32_t, 13>;

// Byte-order codes returned by getTiffInfo.
constexpr int kBigEndian = 1;
constexpr int kLittleEndian = 2;

// Walks the image file directory chain; directory 0 alone fills `info`, each slot with the
// first non-zero value met. Returns kBigEndian or kLittleEndian; -1 unreadable, -2 bad byte-order
// mark, -3 not 42.
int getTiffInfo(const char* path, TiffInfo& info);

// Fills stripOffsets[0..nStrips) from the table at tiffOffset (or with tiffOffset itself
// for a single strip). Returns nStrips, 1 for a single strip, negative on failure.
int arr_from_tiffOffset(const char* path, int nStrips, int tiffOffset, std::int32_t* stripOffsets);

// Reads hStrip rows of chunk chunkIndex of uncompressed strips into buffer, 16-bit samples in
// host order.
// Returns the rows read in the last sub-strip (0 when nothing was read), negative on failure.
int read_strip_tif(const char* path, int chunkIndex, int linesPerStrip, int width, int hStrip,
                   int spp, int bps, int rowsPerStrip, int height, const std::int32_t* stripOffsets,
                   int endianOrder, unsigned char* buffer);
