#pragma once

// JPEG-compressed strips and tiles (Compression 7, TIFF Technical Note 2): each block is one
// JPEG stream, often abbreviated, with its tables in the JPEGTables field. libjpeg decodes it
// a row at a time, so memory stays a few rows of the block whatever its size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tiff_codecs {

// What the TIFF's Photometric says the stream holds.
enum class JpegColour {
    Grey,   // one component, given as it is (MinIsWhite is the caller's)
    Rgb,    // three components stored as RGB: given without colour conversion
    YCbCr,  // three components stored as YCbCr: upsampled and converted to RGB by libjpeg
};

enum class JpegStatus {
    Ok,
    Damaged,       // not a JPEG stream, or damaged data
    Short,         // the bytes end before the rows
    TooManyScans,  // more scans than kJpegScanLimit: taken for damage
    Mismatch,      // width, height or components are not the block's
    TwelveBit,     // 12-bit samples
    NotEightBit,   // samples of another precision than 8 or 12 bits
    Process,       // lossless, hierarchical, or arithmetic coding where it is not built in
    TooLarge,      // would need more memory than the limit (a progressive stream, say)
    OutOfMemory,   // libjpeg could not allocate what it needs
    Unavailable,   // a build without libjpeg
};

// The memory that a stream of several scans (progressive, say) may take for the coefficients
// libjpeg keeps of its whole block, as the stream declares them (up to kStreamStateLimit, 1 GiB,
// on top of the fixed buffers; only the reader's own decoder holds them, never a worker's):
// beyond it the stream is refused by name. The one place this bound is set.
constexpr std::size_t kJpegCoefficientLimit = std::size_t(1) << 30;

// The scans a stream may have, as libjpeg-turbo's own tools bound them: each one of a
// progressive stream passes over the whole block's coefficients.
constexpr int kJpegScanLimit = 500;

// A block's compressed bytes given a part at a time, as a byte source reads them.
class JpegInput {
  public:
    virtual ~JpegInput() = default;
    // The next part of the block's bytes; false when there are no more. Must not throw.
    virtual bool next(const unsigned char*& data, std::size_t& size) noexcept = 0;
};

struct JpegBlock {
    std::uint32_t width = 0;  // columns of the strip or tile: the stream's width must match
    std::uint32_t rows = 0;   // rows wanted; the stream may have more (a last strip kept whole)
    JpegColour colour = JpegColour::YCbCr;
};

class JpegDecoder {
  public:
    // memoryLimit bounds the whole-block buffer that a stream of several scans (progressive)
    // needs (kJpegCoefficientLimit in the program); 0: no bound. A one-scan stream needs a few
    // rows only.
    explicit JpegDecoder(std::size_t memoryLimit = 0);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder&) = delete;
    JpegDecoder& operator=(const JpegDecoder&) = delete;

    // False in a build without libjpeg.
    static bool available();

    // The JPEGTables field: a tables-only stream, read again before each block so that every
    // block decodes alone. Copied. Empty: the streams carry their own tables.
    void setTables(const unsigned char* data, std::size_t size);

    // Reads the block's header. After Ok, readRow gives the block's rows in turn.
    JpegStatus begin(const JpegBlock& block, const unsigned char* data, std::size_t size);
    JpegStatus begin(const JpegBlock& block, JpegInput& input);
    // Reads the block's header alone, for what begin would say of it; decodes nothing.
    JpegStatus check(const JpegBlock& block, JpegInput& input);
    // The coefficients the last header read needs held, where its stream has several scans
    // (0: one scan, or no header read).
    std::size_t coefficientBytes() const { return coefficients; }

    // One row: width * samples() bytes, RGB or grey.
    JpegStatus readRow(unsigned char* row);

    // Frees the block's buffers; begin may also follow without it.
    void end();

    // 3 for Rgb and YCbCr, 1 for Grey.
    static unsigned samples(JpegColour colour) { return colour == JpegColour::Grey ? 1 : 3; }

    struct State;

  private:
    // begin's reading of the header, up to the decompression.
    JpegStatus header(const JpegBlock& block, JpegInput& input);

    std::unique_ptr<State> state;
    std::vector<unsigned char> tables;
    std::size_t memoryLimit;
    std::size_t coefficients = 0;
};

}  // namespace tiff_codecs
