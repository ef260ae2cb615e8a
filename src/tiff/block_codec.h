#pragma once

// The codec of a picture's blocks: the compression's own and, for subsampled YCbCr without
// JPEG, the unpacking of its data units into RGB rows, so that the rows that come out are
// always whole pixels of the picture.

#include <memory>

#include "tiff/byte_source.h"
#include "tiff/codecs/codec.h"
#include "tiff/colour/ycbcr.h"
#include "tiff/directory.h"
#include "tiff/image_description.h"
#include "tiff/layout.h"

namespace tiff {

struct BlockDecoding {
    tiff_codecs::CodecSetup codec;
    bool unpackYCbCr = false;
    tiff_colour::YCbCrParameters ycbcr;
};

// How the blocks of `image` are decoded; false when JPEGTables or YCbCr's parameters cannot be
// read.
bool blockDecoding(ByteSource& source, const Directory& dir, const ImageDescription& image,
                   BlockDecoding& decoding);

// What the codec of blocks `width` wide holds of its own beside the rows it is asked for: for
// YCbCr's unpacking, a row of data units and the RGB rows it covers; else none.
std::uint64_t unpackingBytes(const BlockDecoding& decoding, std::uint32_t width);

// nullptr where the compression cannot be decoded in this build.
std::unique_ptr<tiff_codecs::Codec> makeBlockCodec(const BlockDecoding& decoding);

// A picture's first block, its header read by its compression's probe before anything is
// written: the refusal that its stream calls for (ZSTD's window and LZMA's dictionary against
// the codec's windowLimit), None where it can be decoded or is damaged (the reading finds that).
// `held`, where given, is what decoding it holds of its own (tiff_codecs::Held): a JPEG
// stream's coefficients for its several scans, a WebP block's picture as it is decoded a band
// at a time with the largest of the blocks' compressed bytes (webpHeldBytes); 0 for none.
Failure firstBlockRefusal(ByteSource& source, Layout& layout, const BlockDecoding& decoding,
                          std::size_t* held = nullptr);

}  // namespace tiff
