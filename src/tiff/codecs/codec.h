#pragma once

// Stream decoders of compressed blocks (TIFF 6.0 sections 9, 13 and the Deflate extension):
// compressed bytes in, decoded bytes out, in pieces of any size on either side. Each keeps its
// state between calls, so a block is never held whole. They know no file.

#include <cstddef>
#include <memory>

namespace tiff_codecs {

// Compression tag values.
enum Compression : int {
    kCompressionNone = 1,
    kCompressionLzw = 5,
    kCompressionDeflate = 8,
    kCompressionPackBits = 32773,
    kCompressionAdobeDeflate = 32946,
};

enum class DecodeStatus {
    Ok,         // the output was filled
    NeedInput,  // the input is used up before that; more of it may follow
    Short,      // the block's data end (or are cut) before the output is filled
    Corrupt,    // the compressed data are damaged
};

// The compressed bytes at hand; `last` when no more follow them.
struct CodecInput {
    const unsigned char* pos = nullptr;
    const unsigned char* end = nullptr;
    bool last = true;
};

class Codec {
  public:
    virtual ~Codec() = default;
    // Starts a new block.
    virtual void begin() = 0;
    // Decodes into [out, outEnd), advancing `out` and `in.pos` past what was written and used.
    virtual DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) = 0;
};

// Compression tag values: 5 LZW, 8 and 32946 Deflate, 32773 PackBits. nullptr for any other,
// and for Deflate in a build without zlib.
std::unique_ptr<Codec> makeCodec(int compression);
bool canDecode(int compression);
// makeCodec's, and for Compression 1 a codec that copies its input.
std::unique_ptr<Codec> makeBlockCodec(int compression);

// Old-style LZW (the pre-6.0 bit order) from the first two bytes of a strip.
bool isOldStyleLzw(const unsigned char first[2]);

// The codecs, for makeCodec; makeDeflateCodec gives nullptr in a build without zlib.
std::unique_ptr<Codec> makeLzwCodec();
std::unique_ptr<Codec> makePackBitsCodec();
std::unique_ptr<Codec> makeDeflateCodec();

}  // namespace tiff_codecs
