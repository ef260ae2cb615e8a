#pragma once

// Decoders of compressed strips (TIFF 6.0 sections 9, 13 and the Deflate extension). Each keeps
// its state between calls, so a strip is decoded a slice at a time and never held whole.

#include <cstddef>
#include <cstdint>
#include <cstdio>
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
    Ok,       // the bytes asked for were filled
    Short,    // the strip's data end (or are cut) before that many decoded bytes
    Corrupt,  // the compressed data are damaged
};

class StripDecoder {
  public:
    virtual ~StripDecoder() = default;
    // Starts a strip of `compressedBytes` bytes that `input` holds from its current position.
    // The decoder reads from there on, never seeks, and reads at most that many bytes.
    virtual void begin(std::FILE* input, std::uint64_t compressedBytes) = 0;
    // Starts a strip whose compressed bytes are already in memory; they must outlive the
    // strip's decoding.
    virtual void beginInMemory(const unsigned char* data, std::size_t compressedBytes) = 0;
    // Fills out[0..n) with the next decoded bytes of the strip.
    virtual DecodeStatus fill(unsigned char* out, std::size_t n) = 0;
};

// Compression tag values: 5 LZW, 8 and 32946 Deflate, 32773 PackBits. nullptr for any other,
// and for Deflate in a build without zlib.
std::unique_ptr<StripDecoder> makeDecoder(int compression);
bool canDecode(int compression);

// Old-style LZW (the pre-6.0 bit order) from the first two bytes of a strip.
bool isOldStyleLzw(const unsigned char first[2]);

// Undoes Predictor 2 (horizontal differencing) on one row: `pixels` pixels of `spp` samples of
// `bps` bits (8 or 16), 16-bit samples already in host byte order.
void undoHorizontalPredictor(unsigned char* row, std::size_t pixels, int spp, int bps);

// How rows as stored become the samples the converter takes.
struct RowFormat {
    std::size_t rowBytes = 0;
    int width = 0, spp = 0, bps = 0;
    bool swapWords = false;  // 16-bit samples of the other byte order
    int predictor = 1;
};

// Swaps `count` rows' 16-bit samples to host order where they need it, then undoes the
// predictor.
void finishRows(unsigned char* rows, std::size_t count, const RowFormat& format);

}  // namespace tiff_codecs
