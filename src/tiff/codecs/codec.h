#pragma once

// Stream decoders of compressed blocks (TIFF 6.0 sections 9, 13 and the Deflate extension):
// compressed bytes in, decoded bytes out, in parts of any size on either side. Each keeps its
// state between calls, so a block is never held whole. They know no file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tiff/outcome.h"

namespace tiff_codecs {

// A codec's progress. Why a block failed is the codec's fault(): a refusal of its stream, or
// None for data that end, are cut or are damaged, which is a read failure.
enum class DecodeStatus {
    Ok,         // the output was filled
    NeedInput,  // the input is used up before that; more of it may follow
    Failed,     // the block cannot fill the output
};

// The rest of a block's bytes, for a codec that takes them at its own pace (JPEG).
class PieceSource {
  public:
    virtual ~PieceSource() = default;
    // The next part of the block's bytes; false when there are no more. Must not throw.
    virtual bool next(const unsigned char*& data, std::size_t& size) noexcept = 0;
};

// The compressed bytes at hand; `last` when no more follow them. `more`, where set, gives the
// bytes after them.
struct CodecInput {
    const unsigned char* pos = nullptr;
    const unsigned char* end = nullptr;
    bool last = true;
    PieceSource* more = nullptr;
};

class Codec {
  public:
    virtual ~Codec() = default;
    // Starts a new block.
    virtual void begin() = 0;
    // Starts a new block of `rows` decoded rows, for the codecs that need to know.
    virtual void startBlock(std::size_t rows) {
        (void)rows;
        begin();
    }
    // Whether the codec decodes a block at once, where it is best asked for all of its rows
    // together (and then needs no room of its own for them).
    virtual bool decodesWholeBlocks() const { return false; }
    // Decodes into [out, outEnd), advancing `out` and `in.pos` past what was written and used.
    virtual DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) = 0;
    // After a failure of the block begun: what it found, where the status does not say it all
    // (the refusal a stream of a kind not decoded calls for, or damage with a reason).
    virtual tiff::Failure fault() const { return tiff::Failure::None; }
};

// The most that what a stream declares it needs (a ZSTD frame's window, an LZMA dictionary, a
// large WebP block's picture, a stream's large blocks decoded ahead) may take on top of the fixed
// buffers: a stream that declares more is refused by name; less is allotted as it is declared.
constexpr std::size_t kStreamStateLimit = std::size_t(1) << 30;

// What a codec needs beyond the Compression (compressions.h): the block's width (JPEG, WebP) and
// the bytes of one of its decoded rows (0 where not known), JPEG's colour and tables.
struct CodecSetup {
    int compression = 1;  // none
    std::uint32_t width = 0;
    std::size_t rowBytes = 0;
    int jpegColour = 0;  // a JpegColour
    std::vector<unsigned char> jpegTables;
    // The most a ZSTD window or an LZMA dictionary may take (0: no bound), a power of two. It
    // binds only blocks of more decoded bytes than that (rowBytes known): a stream touches no
    // more of its window than it decodes. Streams over it fail as Unsupported.
    std::size_t windowLimit = 0;
    // Deflate: blocks of up to this many decoded bytes are inflated at once (0: 1 MiB), as the
    // workers do with the blocks their jobs hold whole.
    std::size_t wholeBlockBytes = 0;
    // The most a JPEG stream of several scans (progressive) may take for its coefficients: 0
    // for kJpegCoefficientLimit, 1 for none (a worker's).
    std::size_t coefficientLimit = 0;
    // The most a WebP block of more than kWebpBlockBytes may hold (webpHeldBytes; 0: none of
    // them is decoded). Blocks over it fail as Unsupported.
    std::size_t webpHeldLimit = 0;
};

// The codec of the setup's Compression, as its row makes it; nullptr for one that is not decoded,
// and for one whose library this build is without. For none, a codec that copies its input.
std::unique_ptr<Codec> makeCodec(const CodecSetup& setup);
// The codec of a setup that gives only the Compression.
std::unique_ptr<Codec> makeCodec(int compression);
// The memory a codec keeps of its own while it decodes a block of `blockBytes` decoded bytes in
// rows of `rowBytes`, as its row gives it: JPEG's rows of MCUs, LZMA's dictionary as far as the
// block fills it, WebP's picture of 32-bit pixels (lossless) with its tables.
std::size_t ownBytes(int compression, std::size_t rowBytes, std::size_t blockBytes);

// Every WebP block is decoded once, whole; those of more than this many RGB bytes hold their
// picture as the stream's own state, within CodecSetup::webpHeldLimit.
constexpr std::size_t kWebpBlockBytes = 1 << 20;
// libwebp's largest picture.
inline bool canDecodeWebpBlock(std::uint64_t width, std::uint64_t rows) {
    return width > 0 && width <= 16383 && rows <= 16383;
}
// What a WebP block of more than kWebpBlockBytes holds while its rows are handed on: its
// `compressed` bytes, its RGB picture, and libwebp's own as it decodes, a lossless picture's
// 32-bit pixels whole with its tables, a lossy one's rows of macroblocks.
std::size_t webpHeldBytes(std::uint64_t width, std::uint64_t rows, bool lossless,
                          std::size_t compressed);
// Whether the WebP picture that `data` starts is lossless, from its header; false where it
// cannot be read.
bool isLosslessWebp(const unsigned char* data, std::size_t size);

// The first bytes of a ZSTD or LZMA block of `rows` rows, its frame or stream header read
// without decoding: ZstdWindow or LzmaDictionary where decoding the block with `setup` would be
// refused for its window or dictionary, else None (damage is the reading's to find).
tiff::Failure probeZstdBlock(const CodecSetup& setup, std::size_t rows, const unsigned char* data,
                             std::size_t size);
tiff::Failure probeLzmaBlock(const CodecSetup& setup, std::size_t rows, const unsigned char* data,
                             std::size_t size);

// Old-style LZW (the pre-6.0 bit order) from the first two bytes of a strip.
bool isOldStyleLzw(const unsigned char first[2]);

// The codecs, for makeCodec; those of a library give nullptr in a build without it.
std::unique_ptr<Codec> makeLzwCodec();
std::unique_ptr<Codec> makePackBitsCodec();
std::unique_ptr<Codec> makeDeflateCodec(const CodecSetup& setup);
std::unique_ptr<Codec> makeZstdCodec(const CodecSetup& setup);
std::unique_ptr<Codec> makeLzmaCodec(const CodecSetup& setup);
std::unique_ptr<Codec> makeWebpCodec(const CodecSetup& setup);
std::unique_ptr<Codec> makeCopyCodec();
std::unique_ptr<Codec> makeJpegCodec(const CodecSetup& setup);

// The header of a JPEG block of `rows` rows, read from `bytes` without decoding the block: the
// fault that decoding it would meet, or None where it can be decoded or its data are damaged or
// cut (which the reading itself finds). Throws std::bad_alloc where libjpeg runs out of memory.
// `coefficients`, where given, is what the block's stream needs held for its several scans
// (0 for one scan).
tiff::Failure probeJpegBlock(const CodecSetup& setup, std::size_t rows, PieceSource& bytes,
                             std::size_t* coefficients = nullptr);

}  // namespace tiff_codecs
