#pragma once

// Why a picture is not converted exactly, in one vocabulary from the codecs up: found by the
// gate in directory 0's tags, or by the reader's codecs in a block's stream. The driver's one
// table (refusals.cpp, messages.cpp) gives each its message and code.

namespace tiff {

// In the order the gate reports the reasons.
enum class Refusal {
    None,
    OldStyleJpeg,
    TwelveBitJpeg,    // the gate's, or a block's 12-bit JPEG stream
    CompressionKind,  // a Compression this build does not decode (or a WebP block too large to
                      // be held), or JPEG of other samples
    Compressed,       // a predictor or an LZW variant that is not decoded
    SeparatePlanes,   // JPEG or YCbCr in separate colour planes
    PredictorDepth,   // Predictor 2 on samples of a depth libtiff does not difference
    NotUnsignedIntegers,
    MixedBitDepths,
    ColourSpace,
    ExtraSamples,
    ReverseBitOrder,
    NotInStrips,  // neither strips nor tiles
    // Found by a codec in a block's stream: the first block's before the output is opened, a
    // later one's where it is read.
    JpegTooLarge,    // several scans whose coefficients exceed what the bound leaves them
    JpegPrecision,   // samples of another precision than 8 or 12 bits
    JpegMismatch,    // a stream of another size or components than its strip or tile
    JpegProcess,     // lossless, hierarchical or arithmetic-coded
    ZstdWindow,      // a ZSTD frame's window beyond what the bound leaves it
    LzmaDictionary,  // an LZMA stream's dictionary beyond that
    // Not a refusal: a JPEG stream of more scans than kJpegScanLimit is taken for damage, a
    // read failure whose reason a diagnostic line gives.
    JpegTooManyScans,
    // Not a refusal either: memory for a block's decoding could not be had. The conversion
    // ends as out of memory, as any allocation that fails does.
    OutOfMemory,
};

// The refusal that a codec's finding calls for: None for damage.
inline Refusal refusalOf(Refusal found) {
    return found == Refusal::JpegTooManyScans ? Refusal::None : found;
}

}  // namespace tiff
