#pragma once

// Every Compression value the program names, a row each, as libtiff's table of its builtin
// codecs: what the messages, the gate, the reader and the budget know of a compression, they
// read from its row. Adding a codec is a row here, a codec file and its tests.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tiff/codecs/codec.h"

namespace tiff_codecs {

// The value where the file gives no Compression: the samples as they are.
constexpr int kCompressionNone = 1;

// What a decoder holds of its own beyond the rows it hands on, with the bound the budget sets.
enum class Held {
    Nothing,
    Window,        // a ZSTD window or an LZMA dictionary: CodecSetup::windowLimit
    Coefficients,  // a JPEG stream of several scans, its coefficients: coefficientLimit
    Picture,       // a large WebP block decoded whole, its picture: webpHeldLimit
};

// What a compression's gate sees of the picture, before any of its data is read.
struct PictureShape {
    int bitsPerSample = 0;
    bool rgb = false;
    bool palette = false;
    bool separatePlanes = false;
    std::uint64_t blockWidth = 0;  // a strip's or tile's, as the file gives them
    std::uint64_t blockRows = 0;
};

// A picture's first block, as a probe reads its header before any block is decoded.
struct FirstBlock {
    std::size_t rows = 0;          // its decoded rows (of data units where YCbCr is unpacked)
    std::size_t largestBytes = 0;  // the compressed bytes of the picture's largest block
    PieceSource* bytes = nullptr;  // its compressed bytes
};

using MakeCodec = std::unique_ptr<Codec> (*)(const CodecSetup& setup);
// The refusal the picture calls for before anything is decoded; None where it is taken.
using Gate = tiff::Failure (*)(const PictureShape& picture);
// Whether a block's first two bytes start an older stream of the kind, which is not decoded.
using OldStyle = bool (*)(const unsigned char first[2]);
// The refusal that decoding the first block with `setup` would meet, from its header (None
// where it can be decoded or its damage is for the reading to find); in `held`, where given,
// what decoding it holds of its own (0 for nothing), which the budget weighs against its bound.
using FirstBlockProbe = tiff::Failure (*)(const CodecSetup& setup, const FirstBlock& block,
                                          std::size_t* held);

struct CompressionRow {
    int code = 0;
    const char* name = nullptr;  // in a refusal's detail; nullptr for a value not known
    bool built = false;          // this build decodes it
    bool stored = false;         // its blocks are the samples as they are, read without a codec
    MakeCodec make = nullptr;
    Gate gate = nullptr;
    // Its Predictor is read, 2 and 3 undone after decoding; elsewhere it is taken as 1.
    bool predictor = false;
    OldStyle oldStyle = nullptr;
    // Its decoder takes the picture's colour and tables and converts YCbCr itself (libjpeg):
    // its blocks are not unpacked from data units, and a plane would be a picture of its own.
    bool convertsYCbCr = false;
    // Decoding ahead on workers pays off (PackBits decodes faster than a hand-over costs).
    bool workersPay = false;
    // The memory its decoder keeps of its own, in rows of the block and in whole blocks.
    std::uint8_t ownRows = 0;
    std::uint8_t ownBlocks = 0;
    Held held = Held::Nothing;
    FirstBlockProbe probe = nullptr;
};

// The row of a Compression value; for a value not known, a row of nothing, not built.
const CompressionRow& compressionRow(int code);

// Every row, for the tests that walk the table.
struct CompressionRows {
    const CompressionRow* first;
    std::size_t count;
    const CompressionRow* begin() const { return first; }
    const CompressionRow* end() const { return first + count; }
};
CompressionRows compressionRows();

}  // namespace tiff_codecs
