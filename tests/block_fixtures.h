#pragma once

// Fixtures of the layouts beyond chunky strips: tiles (TIFF 6.0 section 15) and separate
// planes (PlanarConfiguration 2), each block compressed by any of the fixtures' encoders.

#include <functional>

#include "tiff_builder.h"

namespace fixture {

// Turns a block's stored bytes (rows of `width` pixels of `spp` samples) into what the file
// holds: the predictor and a compressor, or nothing for Compression 1.
using BlockEncoder = std::function<Bytes(Bytes block, int width, int spp)>;

struct BlockCoding {
    std::uint32_t compression = 1;
    std::uint32_t predictor = 1;
    BlockEncoder encode;  // empty: the bytes as they are
};

// The bytes of one tile of `plane` (-1: all samples interleaved), padded past the right and
// bottom edges with a pattern that is not a picture sample.
Bytes tileBytes(const Image& image, int tileX, int tileY, int tileWidth, int tileLength,
                int plane = -1);

// The image in tiles of tileWidth x tileLength, chunky (PlanarConfiguration 1) or one set of
// tiles a sample (2).
TiffBuilder tiledTiff(Image& image, int tileWidth, int tileLength, bool separate = false,
                      const BlockCoding& coding = {});

// The image as separate planes in strips of image.rowsPerStrip rows (0: one strip a plane).
TiffBuilder planarTiff(Image& image, const BlockCoding& coding = {});

}  // namespace fixture
