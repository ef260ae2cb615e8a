// Each reason follows the order of the checks it explains (the driver's, then the gate's), so
// that it speaks of what the refusal was for.
#include "main/refusal_reasons.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/files.h"

namespace {

using tiff::Colour;
using tiff::Directory;
using tiff::ImageDescription;

// dimensionReason spells this 10 out in its message, so the two change together.
constexpr int kSmallestSide = 10;

const char* colourName(Colour colour) {
    switch (colour) {
        case Colour::BlackIsZero:
        case Colour::WhiteIsZero:
            return "grey";
        case Colour::Rgb:
            return "RGB";
        case Colour::Palette:
            return "palette indices";
        case Colour::YCbCr:
            return "YCbCr";
        case Colour::Other:
            break;
    }
    return "colour";
}

// The samples a pixel needs for its colour alone; whatever the file has beyond them counts as
// extra. Colour::Other gets 1 here, so callers deal with it before they rely on the number.
int colourSamples(Colour colour) {
    return colour == Colour::Rgb || colour == Colour::YCbCr ? 3 : 1;
}

struct Named {
    int code;
    const char* name;
};

// PhotometricInterpretation values that are not read, by the names users know them by.
constexpr Named kColourSpaces[] = {
    {4, "a transparency mask"},
    {5, "CMYK"},
    {8, "CIELab"},
    {9, "ICCLab"},
    {10, "ITULab"},
    {32803, "raw sensor data (CFA)"},
    {32844, "LogL"},
    {32845, "LogLuv"},
    {34892, "LinearRaw"},
};

// The number is always given with the name, so 5 reads "The picture is CMYK
// (PhotometricInterpretation 5); export it as RGB". A code missing from the table still gets a
// reason, with the number alone. A negative value stands for a field without a single whole
// number.
std::string colourSpaceReason(const Directory& dir) {
    const std::int64_t photometric = dir[tiff::kTagPhotometric].first;
    if (photometric < 0) return "Its PhotometricInterpretation is not one whole number";
    const std::string number = " (PhotometricInterpretation " + std::to_string(photometric) + ")";
    for (const Named& space : kColourSpaces)
        if (space.code == photometric)
            return std::string("The picture is ") + space.name + number + "; export it as RGB";
    return "The picture's colour space" + number + " is none of RGB, grey and palette; export it" +
           " as RGB";
}

// ExtraSamples 1 or 2: associated or unassociated alpha. Only an inline value is looked at.
bool markedAlpha(const Directory& dir) {
    // One or two SHORTs take at most 4 bytes and so fit in the entry itself; a longer list may lie
    // elsewhere in the file, where the value would be its offset. The answer only changes the
    // wording of extraChannelsReason.
    const tiff::TagEntry& e = dir[tiff::kTagExtraSamples];
    return e.present && e.type == tiff::kTypeShort && e.count >= 1 && e.count <= 2 &&
           (e.value == 1 || e.value == 2);
}

std::string extraChannelsReason(const Directory& dir, const ImageDescription& image) {
    const int spp = image.samplesPerPixel;
    // RGB with 4 samples has 4 - 3 = 1 extra, grey with 3 has 3 - 1 = 2. RGB with 3 has none, so
    // there the text blames the ExtraSamples field instead.
    const int extra = spp - colourSamples(image.colour);
    if (extra <= 0)  // only the ExtraSamples field says so
        return "An ExtraSamples field marks one of its " + std::to_string(spp) +
               " samples per pixel as an alpha or other extra channel; export it without alpha";
    // Alpha is named outright only for a single extra channel that is marked so; several are
    // counted but not told apart.
    const std::string channels =
        extra > 1          ? std::to_string(extra) + " alpha or other extra channels"
        : markedAlpha(dir) ? std::string("an alpha channel")
                           : std::string("an alpha or other extra channel");
    return "The picture has " + std::to_string(spp) +
           " samples per pixel: " + colourName(image.colour) + " and " + channels +
           "; export it without alpha";
}

// Samples per pixel that do not fit the colour space, or a colour space that is not read.
std::string samplesReason(const Directory& dir, const ImageDescription& image) {
    // Comes first because an unread colour space counts as one sample: CMYK's 4 samples would
    // otherwise be reported as 3 extra channels.
    if (image.colour == Colour::Other) return colourSpaceReason(dir);
    const int spp = image.samplesPerPixel;
    if (spp < colourSamples(image.colour))
        return std::string(colourName(image.colour)) + " needs 3 samples per pixel; the file has " +
               std::to_string(spp);
    return extraChannelsReason(dir, image);
}

std::string dimensionReason(const Directory& dir, const ImageDescription& image) {
    // A negative side is caught here too and printed as the unsigned 32-bit number of the same
    // bits: -2147483648 reads 2147483648.
    if (image.width < kSmallestSide || image.height < kSmallestSide)
        return "The picture is " + std::to_string(std::uint32_t(image.width)) + " x " +
               std::to_string(std::uint32_t(image.height)) +
               " pixels; each side must be 10 to 2147483647 pixels";
    if (image.samplesPerPixel != 1 && image.samplesPerPixel != 3) return samplesReason(dir, image);
    if (!tiff::depthRead(image))
        return std::to_string(image.bitsPerSample) +
               " bits per sample; integers of 1 to 32 bits are read, and floats of 16, 32 or 64";
    // An empty string tells the caller that none of these checks explains the refusal.
    return {};
}

// A colour space that is not read, or too few samples for it, is explained before any depth, since
// changing the depth would not help there.
std::string colourReason(const Directory& dir, const ImageDescription& image) {
    if (image.colour == Colour::Other || image.samplesPerPixel < colourSamples(image.colour))
        return samplesReason(dir, image);
    if (image.colour == Colour::Palette)
        return image.floats ? std::string("Palette indices are whole numbers, not floats")
                            : "Palette indices of " + std::to_string(image.bitsPerSample) +
                                  " bits; indices of 1 to 16 bits are read";
    // From here on the text speaks of YCbCr without testing for it, so another colour refused with
    // this failure needs its own branch above.
    if (image.bitsPerSample != 8)
        return "YCbCr of " + std::to_string(image.bitsPerSample) +
               " bits; YCbCr without JPEG is read at 8 bits";
    return "Its YCbCrSubSampling, YCbCrCoefficients or ReferenceBlackWhite cannot be used "
           "(subsampling is read at 1, 2 or 4 each way); export it as RGB";
}

std::string sampleFormatReason(const Directory& dir, const ImageDescription& image) {
    const tiff::TagEntry& format = dir[tiff::kTagSampleFormat];
    const std::size_t spp = std::size_t(image.samplesPerPixel);
    // The list needs one value for each sample, or as many as the field declares if that is fewer.
    // With 3 declared, 3 samples and 2 values in the list, it counts as unreadable.
    if (format.present && format.list.size() < std::min<std::size_t>(format.count, spp))
        return "Its SampleFormat values cannot be read";
    const std::string bits = std::to_string(image.bitsPerSample);
    // The first sample that is not an unsigned integer (1) decides the reason. With the list 1, 3,
    // 3 and image.floats unset, the second entry gives the mixed floats and integers message.
    for (std::size_t i = 0; i < format.list.size() && i < spp; ++i) {
        const int kind = format.list[i];
        if (kind == 1) continue;
        if (kind == 2) return "The samples are signed integers; export them as unsigned integers";
        // The picture was already recognised as floats, so what remains to explain is their depth.
        if (kind == 3 && image.floats)
            return "Floats of " + bits + " bits; floats of 16, 32 or 64 bits are read";
        if (kind == 3) return "Some samples are floats and others integers";
        return "SampleFormat " + std::to_string(kind) +
               " (neither unsigned integers nor floats); export them as unsigned integers";
    }
    // Reached when no listed value objects, or with an empty list, so that only the depth can be
    // named.
    if (image.bitsPerSample > 32)
        return "Integers of " + bits + " bits; integers of 1 to 32 bits are read";
    return {};
}

// The bytes to find at offset `at`. The size is given because they are compared as raw memory, not
// as a string.
struct Signature {
    std::size_t at;
    const char* bytes;
    std::size_t size;
    const char* name;
};

// What a file given for a TIFF often is, as plain from its first bytes.
constexpr Signature kSignatures[] = {
    {0, "\xFF\xD8\xFF", 3, "a JPEG picture"}, {0, "\x89PNG\r\n\x1A\n", 8, "a PNG picture"},
    {0, "GIF8", 4, "a GIF picture"},          {8, "WEBP", 4, "a WebP picture"},
    {0, "SDPX", 4, "a DPX picture"},          {0, "XPDS", 4, "a DPX picture"},
};

}  // namespace

// Failures without a case here give an empty string, meaning there is no further reason to add.
std::string refusalReason(Failure failure, const Directory& dir, const ImageDescription& image) {
    switch (failure) {
        case Failure::BadDimension:
            return dimensionReason(dir, image);
        case Failure::ColourSpace:
            return colourReason(dir, image);
        case Failure::NotUnsignedIntegers:
            return sampleFormatReason(dir, image);
        case Failure::ExtraSamples:
            return extraChannelsReason(dir, image);
        default:
            return {};
    }
}

std::string inputReason(const char* path) {
    // Not opened again: what it held went to the scan.
    if (!platform::canSeek(path))
        return "It can only be read from its start (a pipe, FIFO or terminal), and a TIFF is "
               "read by its offsets";
    std::FILE* file = platform::openForReading(path);
    if (!file) return std::strerror(errno);
    // Sized for the furthest signature: WEBP at 8 with 4 bytes ends at 12. A signature reaching
    // beyond this could never match, as `got` stays within the buffer.
    unsigned char start[12];
    // Cleared so that an error left by an earlier call is not taken for one of this read.
    errno = 0;
    const std::size_t got = std::fread(start, 1, sizeof start, file);
    // Saved before fclose, which may change errno.
    const int error = std::ferror(file) ? errno : 0;
    std::fclose(file);
    if (error != 0) return std::strerror(error);  // a directory, on POSIX systems
    if (got == 0) return "The file is empty";
    // A short file can still match: 3 bytes are enough for JPEG, while WebP needs all 12.
    for (const Signature& s : kSignatures)
        if (got >= s.at + s.size && std::memcmp(start + s.at, s.bytes, s.size) == 0)
            return std::string("The file is ") + s.name + ", not a TIFF";
    // Both bytes must be the same letter, so "IM" is no TIFF mark. A file of 5 bytes starting "II"
    // is reported as cut short, and one of 8 or more as having the wrong version.
    const bool tiffMark = got >= 2 && start[0] == start[1] && (start[0] == 'I' || start[0] == 'M');
    if (tiffMark && got < 8) return "The file ends within the 8 bytes of a TIFF's header";
    if (tiffMark)
        return "It starts as a TIFF, but is neither version 42 (TIFF) nor 43 with 8-byte offsets "
               "(BigTIFF)";
    return "The file does not start as a TIFF (\"II\" or \"MM\", then 42 or 43)";
}
