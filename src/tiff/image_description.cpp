#include "tiff/image_description.h"

#include <algorithm>

#include "tiff/codecs/compressions.h"
#include "tiff/colour_tags.h"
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

// What a compression's gate sees of the picture.
PictureShape shapeOf(const Directory& dir, const ImageDescription& image) {
    PictureShape p;
    p.bitsPerSample = image.bitsPerSample;
    p.rgb = image.colour == Colour::Rgb;
    p.palette = image.colour == Colour::Palette;
    p.separatePlanes = image.separatePlanes;
    const std::uint64_t height = std::uint64_t(std::max<std::int64_t>(image.height, 0));
    p.blockRows = image.tiled ? dir[kTagTileLength].value
                  : image.rowsPerStrip > 0
                      ? std::min<std::uint64_t>(std::uint64_t(image.rowsPerStrip), height)
                      : height;
    p.blockWidth = image.tiled ? dir[kTagTileWidth].value : std::uint64_t(std::max(image.width, 0));
    return p;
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
    const TagEntry& e = isTiled(dir) ? tileOffsets(dir) : dir[kTagStripOffsets];
    std::uint64_t offset = e.value;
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
    d.storedWidth = dir[kTagImageWidth].value;
    d.storedHeight = dir[kTagImageLength].value;
    d.width = std::int32_t(d.storedWidth);
    d.height = std::int32_t(d.storedHeight);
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
        case 6:
            d.colour = Colour::YCbCr;
            break;
        default:
            d.colour = Colour::Other;
            break;
    }
    const std::int64_t orientation = firstOr(dir[kTagOrientation], 1);
    d.orientation = orientation >= 1 && orientation <= 8 ? int(orientation) : 1;
    d.compression = int(firstOr(dir[kTagCompression], kCompressionNone));
    // An unreadable Predictor (-1) is refused with the other unknown ones.
    d.predictor = compressionRow(d.compression).predictor ? int(firstOr(dir[kTagPredictor], 1)) : 1;
    // A BigTIFF's LONG8 past 32 bits is beyond any height, as 2^31 and more already are.
    const TagEntry& rps = dir[kTagRowsPerStrip];
    d.rowsPerStrip = !rps.present ? 0 : rps.value > 0x7FFFFFFF ? -1 : int(rps.value);
    d.tiled = isTiled(dir);
    d.separatePlanes = valueOr(dir[kTagPlanarConfiguration], 1) == 2 && d.samplesPerPixel > 1;
    const TagEntry& format = dir[kTagSampleFormat];
    d.floats = format.present && !format.list.empty() &&
               allEqualTo(format.list, std::size_t(d.samplesPerPixel), 3);
    d.halfFloats = d.floats && d.bitsPerSample == 16;
    return d;
}

bool depthRead(const ImageDescription& image) {
    const int bits = image.bitsPerSample;
    return (bits >= 1 && bits <= 32) || (bits == 64 && image.floats);
}

PackedSamples packedSamples(const ImageDescription& image) {
    PackedSamples p;
    const int bits = image.bitsPerSample;
    const bool asStored = image.floats || bits == 8 || bits == 16;
    const bool palette = image.colour == Colour::Palette;
    p.bits = palette ? (bits == 8 ? 8 : 16) : !image.floats && bits <= 8 ? 8 : 16;
    if (!depthRead(image)) p.bits = bits;  // the packer refuses it
    p.paletteIndices = palette && bits == 8;
    p.invertGrey = image.colour == Colour::WhiteIsZero && asStored;
    return p;
}

Failure refusalOf(const Directory& dir, ByteSource& source, const ImageDescription& image) {
    const CompressionRow& row = compressionRow(image.compression);
    if (row.gate) {
        const Failure gated = row.gate(shapeOf(dir, image));
        if (gated != Failure::None) return gated;
    }
    if (!row.built) return Failure::CompressionKind;
    if (row.predictor) {
        // Predictor 2 works on the samples' bits whatever they mean; 3 is for floats only.
        const bool floatPredictor = image.predictor == 3 && image.floats;
        if (image.predictor != 1 && image.predictor != 2 && !floatPredictor)
            return Failure::Compressed;
        // libtiff differences samples of 8, 16, 32 and 64 bits only.
        const int bits = image.bitsPerSample;
        if (image.predictor == 2 && bits != 8 && bits != 16 && bits != 32 && bits != 64)
            return Failure::PredictorDepth;
    }
    unsigned char first[2];
    if (row.oldStyle && firstBlockBytes(dir, source, first) && row.oldStyle(first))
        return Failure::Compressed;
    const std::size_t spp = std::size_t(image.samplesPerPixel);
    // Values that the file does not hold say nothing of the samples: they are refused too.
    const TagEntry& format = dir[kTagSampleFormat];
    const std::size_t formats = std::min<std::size_t>(format.count, spp);
    const int bits = image.bitsPerSample;
    const bool floatDepth = bits == 16 || bits == 32 || bits == 64;
    if (format.present && (format.list.size() < formats ||
                           (!allEqualTo(format.list, spp, 1) && !(image.floats && floatDepth))))
        return Failure::NotUnsignedIntegers;
    if (!image.floats && bits > 32) return Failure::NotUnsignedIntegers;
    if (!allEqualTo(dir[kTagBitsPerSample].list, spp, image.bitsPerSample))
        return Failure::MixedBitDepths;

    if (image.colour == Colour::Other) return Failure::ColourSpace;
    const bool threeSamples = image.colour == Colour::Rgb || image.colour == Colour::YCbCr;
    const std::size_t colourSamples = threeSamples ? 3 : 1;
    if (spp < colourSamples) return Failure::ColourSpace;
    // Indices of up to 16 bits look up a ColorMap of 3 << bits values.
    if (image.colour == Colour::Palette && (image.floats || bits > 16)) return Failure::ColourSpace;
    if (image.colour == Colour::YCbCr && !row.convertsYCbCr) {
        // Data units of 8-bit samples, by TIFF 6.0's equations; a predictor would act on the
        // units, not on pixels.
        tiff_colour::YCbCrParameters parameters;
        if (image.bitsPerSample != 8 || !readYCbCrParameters(source, dir, parameters))
            return Failure::ColourSpace;
        if (image.predictor != 1) return Failure::Compressed;
    }
    if (dir[kTagExtraSamples].present || spp > colourSamples) return Failure::ExtraSamples;
    if (firstOr(dir[kTagFillOrder], 1) == 2) return Failure::ReverseBitOrder;
    // Each plane would be a picture of its own for libjpeg, or a plane of data units.
    if (image.separatePlanes && (row.convertsYCbCr || image.colour == Colour::YCbCr))
        return Failure::SeparatePlanes;
    const TagEntry& strips = dir[kTagStripOffsets];
    if (!image.tiled && (!strips.present || strips.value == 0)) return Failure::NotInStrips;
    return Failure::None;
}

}  // namespace tiff
