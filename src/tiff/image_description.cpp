#include "tiff/image_description.h"

#include <algorithm>

#include "tiff/codecs/codec.h"
#include "tiff/entry_table.h"

namespace tiff {

namespace {

using namespace tiff_codecs;

int valueOr(const TagEntry& e, int fallback) {
    return e.present ? int(e.value) : fallback;
}

// The first value of a descriptive tag; -1 for an entry that holds none.
std::int64_t firstOr(const TagEntry& e, std::int64_t fallback) {
    return e.present ? e.first : fallback;
}

bool usesPredictor(int compression) {
    return compression == kCompressionLzw || compression == kCompressionDeflate ||
           compression == kCompressionAdobeDeflate;
}

bool allEqualTo(const std::vector<std::uint16_t>& values, std::size_t first, int value) {
    for (std::size_t i = 0; i < values.size() && i < first; ++i)
        if (values[i] != value) return false;
    return true;
}

// TileWidth or TileOffsets: a TileLength or TileByteCounts alone beside strips says nothing.
bool isTiled(const Directory& dir) {
    return dir[kTagTileWidth].present || dir[kTagTileOffsets].present;
}

// The first two bytes of the first strip or tile; false when unreadable.
bool firstBlockBytes(const Directory& dir, ByteSource& source, unsigned char bytes[2]) {
    const TagEntry& e = dir[isTiled(dir) ? kTagTileOffsets : kTagStripOffsets];
    std::uint32_t offset = e.value;
    if (e.count > 1 || (e.type == kTypeShort && e.count > 2)) {
        EntryTable table;
        if (!table.open(source, e, 1, dir.littleEndian)) return false;
        offset = table[0];
        if (table.failed()) return false;
    }
    return source.readAt(offset, bytes, 2) == 2;
}

}  // namespace

ImageDescription describe(const Directory& dir) {
    ImageDescription d;
    d.width = std::int32_t(dir[kTagImageWidth].value);
    d.height = std::int32_t(dir[kTagImageLength].value);
    d.samplesPerPixel = valueOr(dir[kTagSamplesPerPixel], 1);
    if (d.samplesPerPixel == 0) d.samplesPerPixel = 1;  // as the record has always read it
    const TagEntry& bits = dir[kTagBitsPerSample];
    d.bitsPerSample = bits.list.empty() ? valueOr(bits, 1) : bits.list.front();
    const std::int64_t photometric = firstOr(dir[kTagPhotometric], d.samplesPerPixel >= 3 ? 2 : 1);
    switch (photometric) {
        case 0:
            d.colour = Colour::WhiteIsZero;
            break;
        case 1:
            d.colour = Colour::BlackIsZero;
            break;
        case 2:
            d.colour = Colour::Rgb;
            break;
        case 3:
            d.colour = Colour::Palette;
            break;
        default:
            d.colour = Colour::Other;
            break;
    }
    const std::int64_t orientation = firstOr(dir[kTagOrientation], 1);
    d.orientation = orientation >= 1 && orientation <= 8 ? int(orientation) : 1;
    d.compression = int(firstOr(dir[kTagCompression], kCompressionNone));
    // An unreadable Predictor (-1) is refused with the other unknown ones.
    d.predictor = usesPredictor(d.compression) ? int(firstOr(dir[kTagPredictor], 1)) : 1;
    d.rowsPerStrip = valueOr(dir[kTagRowsPerStrip], 0);
    d.tiled = isTiled(dir);
    d.separatePlanes = valueOr(dir[kTagPlanarConfiguration], 1) == 2 && d.samplesPerPixel > 1;
    return d;
}

Refusal refusalOf(const Directory& dir, ByteSource& source, const ImageDescription& image) {
    if (image.compression != kCompressionNone) {
        if (!tiff_codecs::canDecode(image.compression)) return Refusal::Compressed;
        if (image.predictor != 1 && image.predictor != 2) return Refusal::Compressed;
        unsigned char first[2];
        if (image.compression == kCompressionLzw && firstBlockBytes(dir, source, first) &&
            tiff_codecs::isOldStyleLzw(first))
            return Refusal::Compressed;
    }
    const std::size_t spp = std::size_t(image.samplesPerPixel);
    // Values that the file does not hold say nothing of the samples: they are refused too.
    const TagEntry& format = dir[kTagSampleFormat];
    const std::size_t formats = std::min<std::size_t>(format.count, spp);
    if (format.present && (format.list.size() < formats || !allEqualTo(format.list, spp, 1)))
        return Refusal::NotUnsignedIntegers;
    if (!allEqualTo(dir[kTagBitsPerSample].list, spp, image.bitsPerSample))
        return Refusal::MixedBitDepths;

    if (image.colour == Colour::Other) return Refusal::ColourSpace;
    const std::size_t colourSamples = image.colour == Colour::Rgb ? 3 : 1;
    if (spp < colourSamples) return Refusal::ColourSpace;
    if (image.colour == Colour::Palette && image.bitsPerSample != 8) return Refusal::ColourSpace;
    if (dir[kTagExtraSamples].present || spp > colourSamples) return Refusal::ExtraSamples;
    if (firstOr(dir[kTagFillOrder], 1) == 2) return Refusal::ReverseBitOrder;
    const TagEntry& strips = dir[kTagStripOffsets];
    if (!image.tiled && (!strips.present || strips.value == 0)) return Refusal::NotInStrips;
    return Refusal::None;
}

}  // namespace tiff
