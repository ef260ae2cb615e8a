#pragma once

// What the program will convert, decided once from directory 0 before the output is opened.

#include "tiff/byte_source.h"
#include "tiff/directory.h"
#include "tiff/outcome.h"

namespace tiff {

// Other: any PhotometricInterpretation but 0 to 3 and 6, or one that cannot be read; the gate
// refuses it.
enum class Colour { BlackIsZero, WhiteIsZero, Rgb, Palette, YCbCr, Other };

struct ImageDescription {
    int width = 0;  // as stored; signed, as the record holds them
    int height = 0;
    // ImageWidth and ImageLength as the file has them, which a BigTIFF's LONG8 may hold past
    // 32 bits: the gate refuses any that `width` and `height` do not hold.
    std::uint64_t storedWidth = 0, storedHeight = 0;
    int samplesPerPixel = 1;
    int bitsPerSample = 1;
    bool floats = false;      // SampleFormat 3
    bool halfFloats = false;  // SampleFormat 3 of 16 bits
    Colour colour = Colour::BlackIsZero;
    int orientation = 1;  // TIFF Orientation 1 to 8
    int compression = 1;
    int predictor = 1;
    int rowsPerStrip = 0;         // as stored; 0 when missing, negative past 2^31 - 1
    bool tiled = false;           // TileWidth or TileOffsets: the picture is read by its tiles
    bool separatePlanes = false;  // PlanarConfiguration 2 with more than one sample
};

// Directory 0's values, with the TIFF 6.0 default for each tag it lacks.
ImageDescription describe(const Directory& dir);

// Whether ImageWidth and ImageLength are whole numbers that the record's signed slots hold.
inline bool dimensionsHeld(const ImageDescription& image) {
    return image.storedWidth <= 0x7FFFFFFF && image.storedHeight <= 0x7FFFFFFF;
}

// The depths read: integers of 1 to 32 bits, floats of 64 as well (the gate judges the kinds).
bool depthRead(const ImageDescription& image);

// What the DPX packer takes once the reader has finished the rows: samples of 8 or 16 bits;
// 8-bit palette indices that it looks up itself (others come as 16-bit RGB); grey that is
// still to be inverted (WhiteIsZero of 8 or 16 bits, and floats; other depths are inverted as
// they are converted).
struct PackedSamples {
    int bits = 8;
    bool paletteIndices = false;
    bool invertGrey = false;
};
PackedSamples packedSamples(const ImageDescription& image);

// The gate; the file is read to tell old-style LZW apart and for YCbCr's parameters. Tile
// tables are checked by the layout.
Failure refusalOf(const Directory& dir, ByteSource& source, const ImageDescription& image);

}  // namespace tiff
