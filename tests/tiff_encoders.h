#pragma once

// Compressors for test fixtures: strips as TIFF writers store them with Compression 5
// (LZW), 32773 (PackBits), 8 (Deflate), 50000 (ZSTD), 34925 (LZMA) and 50001 (WebP), and the
// horizontal predictor (Predictor 2).

#include "tiff_builder.h"

namespace fixture {

// TIFF 6.0 LZW: MSB-first codes, a Clear first and whenever the table is full, then EOI.
Bytes lzwEncode(const Bytes& data);

// Literal runs of up to 128 bytes, repeated bytes as replicate runs of 2 to 128.
Bytes packBitsEncode(const Bytes& data);

#ifdef TIFF2DPX_HAVE_ZLIB
// A zlib stream, header and Adler-32 included.
Bytes deflateEncode(const Bytes& data, int level = 6);
#endif

#ifdef TIFF2DPX_HAVE_ZSTD
// One Zstandard frame.
Bytes zstdEncode(const Bytes& data);
#endif
#ifdef TIFF2DPX_HAVE_LZMA
// An .xz stream with a CRC-64, as libtiff writes it (at preset 1: a dictionary of 1 MiB).
Bytes lzmaEncode(const Bytes& data);
#endif
#ifdef TIFF2DPX_HAVE_WEBP
// A WebP picture of `width` x `rows` 8-bit RGB pixels: lossless, or lossy of `quality`.
Bytes webpEncode(const Bytes& rgb, int width, int rows, float quality = -1);
#endif

// Differences each row of a strip of `width` pixels of `spp` samples of `bps` (8 or 16) bits,
// stored in file byte order.
void applyHorizontalPredictor(Bytes& strip, int width, int spp, int bps, bool littleEndian);

// The image's strips compressed with Compression `codec` (5, 8, 32946, 32773, 50000, 34925, or
// 50001 lossless for 8-bit RGB; after the predictor, where asked), in a TIFF that says so;
// `strips` receives them as stored.
TiffBuilder compressedTiff(Image& image, int codec, bool predictor,
                           std::vector<Bytes>* strips = nullptr);

}  // namespace fixture
