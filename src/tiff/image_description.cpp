#include "tiff/image_description.h"

#include <algorithm>

#include "tiff/codecs/strip_decoder.h"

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

}  // namespace

ImageDescription describe(const Directory& dir) {
    ImageDescription d;
    d.width = std::int32_t(dir.width.value);
    d.height = std::int32_t(dir.height.value);
    d.samplesPerPixel = valueOr(dir.samplesPerPixel, 1);
    if (d.samplesPerPixel == 0) d.samplesPerPixel = 1;  // as the record has always read it
    d.bitsPerSample = dir.bitsPerSampleValues.empty() ? valueOr(dir.bitsPerSample, 1)
                                                      : dir.bitsPerSampleValues.front();
    const std::int64_t photometric = firstOr(dir.photometric, d.samplesPerPixel >= 3 ? 2 : 1);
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
    const std::int64_t orientation = firstOr(dir.orientation, 1);
    d.orientation = orientation >= 1 && orientation <= 8 ? int(orientation) : 1;
    d.compression = int(firstOr(dir.compression, kCompressionNone));
    // An unreadable Predictor (-1) is refused with the other unknown ones.
    d.predictor = usesPredictor(d.compression) ? int(firstOr(dir.predictor, 1)) : 1;
    return d;
}

Refusal refusalOf(TiffFile& file, const ImageDescription& image) {
    const Directory& dir = file.directory();
    if (image.compression != kCompressionNone) {
        if (!tiff_codecs::canDecode(image.compression)) return Refusal::Compressed;
        if (image.predictor != 1 && image.predictor != 2) return Refusal::Compressed;
        unsigned char first[2];
        if (image.compression == kCompressionLzw && file.firstStripBytes(first) &&
            tiff_codecs::isOldStyleLzw(first))
            return Refusal::Compressed;
    }
    const std::size_t spp = std::size_t(image.samplesPerPixel);
    if (valueOr(dir.planarConfiguration, 1) == 2 && spp > 1) return Refusal::SeparatePlanes;
    // Values that the file does not hold say nothing of the samples: they are refused too.
    const std::size_t formats = std::min<std::size_t>(dir.sampleFormat.count, spp);
    if (dir.sampleFormat.present &&
        (dir.sampleFormatValues.size() < formats || !allEqualTo(dir.sampleFormatValues, spp, 1)))
        return Refusal::NotUnsignedIntegers;
    if (!allEqualTo(dir.bitsPerSampleValues, spp, image.bitsPerSample))
        return Refusal::MixedBitDepths;

    if (image.colour == Colour::Other) return Refusal::ColourSpace;
    const std::size_t colourSamples = image.colour == Colour::Rgb ? 3 : 1;
    if (spp < colourSamples) return Refusal::ColourSpace;
    if (image.colour == Colour::Palette && image.bitsPerSample != 8) return Refusal::ColourSpace;
    if (dir.extraSamples.present || spp > colourSamples) return Refusal::ExtraSamples;
    if (firstOr(dir.fillOrder, 1) == 2) return Refusal::ReverseBitOrder;
    if (!dir.stripOffsets.present || dir.stripOffsets.value == 0 || dir.tileWidth.present ||
        dir.tileOffsets.present)
        return Refusal::NotInStrips;
    return Refusal::None;
}

}  // namespace tiff
