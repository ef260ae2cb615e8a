/*
 * Turns directory entries into colour conversion parameters and shared JPEG table bytes, going
 * back to the source for values held outside the entry. An absent tag is no error: the parameters
 * keep what the caller passed in, so defaults hold only for a freshly constructed struct. On false
 * the output may be partly filled and should be dropped.
 */
#include "tiff/colour_tags.h"

#include <cstdint>

#include "tiff/byte_order.h"

namespace tiff {

namespace {

constexpr std::size_t kMaxJpegTables = 1 << 20;  // a few KiB in practice

// `n` RATIONAL values of `e` into `out`; false where they cannot be read.
bool readRationals(ByteSource& source, const TagEntry& e, bool little, std::size_t n, double* out) {
    if (e.type != kTypeRational || e.count != n) return false;
    unsigned char raw[6 * 8];
    // The bound on n comes first, since raw has room for six values of eight bytes; a short read
    // counts as failure.
    if (n > 6 || source.readAt(e.value, raw, n * 8) != n * 8) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t numerator = std::uint32_t(get4(raw + 8 * i, little));
        const std::uint32_t denominator = std::uint32_t(get4(raw + 8 * i + 4, little));
        if (denominator == 0) return false;
        out[i] = double(numerator) / double(denominator);
    }
    return true;
}

}  // namespace

bool readYCbCrParameters(ByteSource& source, const Directory& dir,
                         tiff_colour::YCbCrParameters& p) {
    const TagEntry& coefficients = dir[kTagYCbCrCoefficients];
    if (coefficients.present) {
        // Held apart so that p gets all three weights or none; the reference values below go
        // straight into p.
        double luma[3];
        if (!readRationals(source, coefficients, dir.littleEndian, 3, luma) || luma[1] == 0)
            return false;
        p.lumaRed = luma[0];
        p.lumaGreen = luma[1];
        p.lumaBlue = luma[2];
    }
    const TagEntry& reference = dir[kTagReferenceBlackWhite];
    if (reference.present) {
        if (!readRationals(source, reference, dir.littleEndian, 6, p.reference)) return false;
        for (int i = 0; i < 6; i += 2)
            if (p.reference[i] == p.reference[i + 1]) return false;
    }
    const TagEntry& subsampling = dir[kTagYCbCrSubSampling];
    if (subsampling.present) {
        if (subsampling.type != kTypeShort || subsampling.count != 2 ||
            subsampling.list.size() != 2)
            return false;
        p.horizontal = subsampling.list[0];
        p.vertical = subsampling.list[1];
    }
    for (unsigned factor : {p.horizontal, p.vertical})
        if (factor != 1 && factor != 2 && factor != 4) return false;
    return true;
}

bool readJpegTables(ByteSource& source, const Directory& dir, std::vector<unsigned char>& tables) {
    tables.clear();
    const TagEntry& e = dir[kTagJpegTables];
    if (!e.present || e.count == 0) return true;
    // Checked before the resize, so a count taken from the file cannot force a huge allocation.
    if (e.count > kMaxJpegTables) return false;
    tables.resize(e.count);
    // Up to four bytes sit in the entry itself; from five on, e.value is their offset in the file.
    if (e.count <= 4) {
        for (std::uint32_t i = 0; i < e.count; ++i) tables[i] = e.field[i];
        return true;
    }
    return source.readAt(e.value, tables.data(), tables.size()) == tables.size();
}

}  // namespace tiff
