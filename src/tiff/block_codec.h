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

// A JPEG, ZSTD or LZMA picture's first block, its header read before anything is written: the
// refusal that its stream calls for (ZSTD's window and LZMA's dictionary against the codec's
// windowLimit), None where it can be decoded or is damaged (the reading finds that).
// `jpegCoefficients`, where given, is what the first JPEG block needs held for its several
// scans (0 for one scan).
// A WebP picture's first block: what it holds as it is decoded a band at a time, with the
// largest of the blocks' compressed bytes (webpHeldBytes), or 0 where it is decoded whole.
// Such a block over the codec's webpHeldLimit is refused by firstBlockRefusal.
std::uint64_t webpBlockHeld(ByteSource& source, Layout& layout);
Refusal firstBlockRefusal(ByteSource& source, Layout& layout, const BlockDecoding& decoding,
                          std::size_t* jpegCoefficients = nullptr);

}  // namespace tiff
