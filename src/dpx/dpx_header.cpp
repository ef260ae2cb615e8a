// DPX header area (SMPTE 268M v2.0): prepared once at construction, written on first use.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dpx/dpx_writer.h"
#include "dpx/pixel_packing.h"
#include "platform/portable.h"

namespace {
// Fills five in-memory header records from the picture size and output depth, then serialises them
// field by field as big-endian numbers followed by zeros up to the image data. The constructor
// checks the depth, prepares the records and picks the packer for the default three-sample input.
// WriteHeaders depends on the order of its writes alone: no offset is checked, so a field added,
// dropped or resized shifts everything behind it. The row code reads the data offset and paddings
// back from the first image element, so those values steer the output as well as describe it.
constexpr std::uint32_t kMagic = 0x53445058;  // "SDPX": written big-endian
constexpr std::uint32_t kImageDataOffset = 8192;
constexpr std::uint32_t kHeaderBytes = 2048;
constexpr const char* kCreator = "Tessary DPX conversion export plug-in";
constexpr std::uint8_t kDescriptorRGB = 50;
}  // namespace

DPXWriter::DPXWriter(int width, int height, int inputBitsPerSample, int outputBitDepth,
                     std::time_t now)
    : width(width),
      height(height),
      inputBitsPerSample(inputBitsPerSample),
      outputBitDepth(outputBitDepth),
      headersWritten(false) {
    swapBytes = platform::kHostLittleEndian;
    // Checked before anything is derived from the depth: cellBytes answers 6 for every value but
    // 10, so a bad depth would otherwise yield plausible sizes. An input depth without a packing
    // does not throw here; it leaves the packer null and fails when pixels are packed.
    if (outputBitDepth != 10 && outputBitDepth != 12 && outputBitDepth != 16)
        throw DPXException("Invalid bit depth: must be 10, 12 or 16");
    PrepareHeaders(now);
    ChoosePacker();
}

// Bytes per output pixel, all three samples together: 4 at 10 bits, 6 at 12 and 16.
int DPXWriter::PixelSize() const {
    return dpx_packing::cellBytes(outputBitDepth);
}

// Returns UINT64_MAX when a product or the added offset does not fit in 64 bits, so an oversized
// image still compares as too large. Example: 1920 x 1080 at 10 bits is 2073600 pixels x 4 + 8192
// = 8302592 bytes.
std::uint64_t DPXWriter::FileSizeFor(std::uint64_t width, std::uint64_t height,
                                     int outputBitDepth) {
    std::uint64_t pixels, bytes;
    if (!platform::checkedMul(width, height, pixels) ||
        !platform::checkedMul(pixels, std::uint64_t(dpx_packing::cellBytes(outputBitDepth)),
                              bytes) ||
        bytes > UINT64_MAX - kImageDataOffset)
        return UINT64_MAX;
    return bytes + kImageDataOffset;
}

void DPXWriter::PrepareHeaders(std::time_t now) {
    PrepareImageHeader();  // the file size reads the image element's padding
    PrepareFileHeader(now);
    PrepareOrientationHeader();
    PrepareIndustryHeaders();
}

void DPXWriter::PrepareImageHeader() {
    // Zeroing also sets what is not assigned below: the seven unused elements, the descriptions
    // and endOfImagePadding, which PrepareFileHeader adds to the file size and Finalise writes
    // out.
    std::memset(&imageHeader, 0, sizeof imageHeader);
    imageHeader.orientation = 0;  // left to right, top to bottom
    imageHeader.numberOfElements = 1;
    imageHeader.pixelsPerLine = std::uint32_t(width);
    imageHeader.linesPerElement = std::uint32_t(height);
    for (int i = 0; i < imageHeader.numberOfElements; ++i) {
        ImageElement& e = imageHeader.element[i];
        e.dataSign = 0;
        e.lowData = 0;
        e.lowQuantity = 0.0f;
        e.highData = 0;
        e.highQuantity = 0.0f;
        e.descriptor = kDescriptorRGB;
        e.transfer = 0;      // user-defined
        e.colorimetric = 0;  // user-defined
        e.bitDepth = std::uint8_t(outputBitDepth);
        // Must agree with putCell, which leaves the unused bits at the low end: 2 per 32-bit word
        // at 10 bits, 4 per 16-bit word at 12.
        e.packing = outputBitDepth == 16 ? 0 : 1;  // 10 and 12 bits: method A, filled words
        e.encoding = 0;
        // Also sets where WriteHeaders stops its zero fill and where the row code starts counting
        // positions; keep it equal to imageOffset in the file header.
        e.dataOffset = kImageDataOffset;
        // WriteRows would honour another value, but the file size, WriteCellsAt and ImageEnd count
        // rows as adjacent, so they would have to change with it.
        e.endOfLinePadding = 0;
    }
}

void DPXWriter::PrepareFileHeader(std::time_t now) {
    std::memset(&fileHeader, 0, sizeof fileHeader);
    fileHeader.magicNumber = kMagic;
    fileHeader.imageOffset = kImageDataOffset;
    std::memcpy(fileHeader.version, "V2.0", 5);
    fileHeader.fileSize =
        std::uint32_t(width) * std::uint32_t(PixelSize()) * std::uint32_t(height) +
        imageHeader.element[0].endOfImagePadding + kImageDataOffset;
    fileHeader.dittoKey = 1;  // a new image
    // The generic part is 768 + 640 + 256 bytes and the industry part 256 + 128; together they
    // make the 2048 of kHeaderBytes.
    fileHeader.genericSize = 1664;
    fileHeader.industrySize = 384;
    fileHeader.userSize = 0;
    // At most 99 characters are copied into the zeroed field, so a longer name is cut and still
    // ends in a zero.
    std::strncpy(fileHeader.fileName, fileName.c_str(), sizeof fileHeader.fileName - 1);
    // gmtime gives null for a time it cannot represent; the field then stays all zeros.
    if (const std::tm* t = std::gmtime(&now)) {
        char text[96];  // room for any int; the field keeps 23 characters and a zero
        std::snprintf(text, sizeof text, "%04d:%02d:%02d:%02d:%02d:%02d:%.3s", t->tm_year + 1900,
                      t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, "UTC");
        // A four-digit year gives exactly 23 characters, such as 2024:01:02:03:04:05:UTC; a longer
        // year loses characters from the end, not the closing zero.
        const std::size_t keep = sizeof fileHeader.creationTime - 1;
        std::memcpy(fileHeader.creationTime, text, std::min(std::strlen(text), keep));
    }
    std::memcpy(fileHeader.creator, kCreator, std::strlen(kCreator) + 1);
    fileHeader.encryptionKey = 0xFFFFFFFF;  // not encrypted
}

void DPXWriter::PrepareOrientationHeader() {
    std::memset(&orientationHeader, 0, sizeof orientationHeader);
    orientationHeader.xOffset = 0;
    orientationHeader.yOffset = 0;
    orientationHeader.xCenter = float(width) / 2.0f;
    orientationHeader.yCenter = float(height) / 2.0f;
    orientationHeader.xOriginalSize = std::uint32_t(width);
    orientationHeader.yOriginalSize = std::uint32_t(height);
    // Pixels are square, whatever the picture's shape.
    orientationHeader.aspectRatio[0] = 1;
    orientationHeader.aspectRatio[1] = 1;
}

void DPXWriter::PrepareIndustryHeaders() {
    // Film: frame position, sequence length, held count, frame rate, shutter angle undefined.
    std::memset(filmHeader.bytes, 0x00, sizeof filmHeader.bytes);
    // Five 4-byte fields, bytes 48 to 67 of the record, set to all ones to mark them undefined.
    std::memset(filmHeader.bytes + 48, 0xFF, 20);
    // Television: every field undefined, the reserved tail zero.
    std::memset(televisionHeader.bytes, 0xFF, sizeof televisionHeader.bytes);
    // 52 + 76 = 128, so the zeros run exactly to the end of the record.
    std::memset(televisionHeader.bytes + 52, 0x00, 76);
}

void DPXWriter::Swap(char& a, char& b) {
    char t = a;
    a = b;
    b = t;
}

// Reversing the four bytes on a little-endian host puts the most significant first: 8192 is held
// as 00 20 00 00 and written as 00 00 20 00.
void DPXWriter::WriteInt(unsigned int value, std::ostream& out) {
    char b[4];
    std::memcpy(b, &value, 4);
    if (swapBytes) {
        Swap(b[0], b[3]);
        Swap(b[1], b[2]);
    }
    out.write(b, 4);
}

void DPXWriter::WriteShort(unsigned short value, std::ostream& out) {
    char b[2];
    std::memcpy(b, &value, 2);
    if (swapBytes) Swap(b[0], b[1]);
    out.write(b, 2);
}

// Copies the bit pattern rather than converting the value, so fractions survive and the byte order
// is handled in WriteInt.
void DPXWriter::WriteFloat(float value, std::ostream& out) {
    unsigned int bits;
    std::memcpy(&bits, &value, 4);
    WriteInt(bits, out);
}

static void WriteBytes(const void* bytes, std::size_t n, std::ostream& out) {
    out.write(static_cast<const char*>(bytes), std::streamsize(n));
}

// Writes exactly 72 bytes; the elements and reserved bytes that follow rely on that size.
void DPXWriter::WriteElement(const ImageElement& e, std::ostream& out) {
    WriteInt(e.dataSign, out);
    WriteInt(e.lowData, out);
    WriteFloat(e.lowQuantity, out);
    WriteInt(e.highData, out);
    WriteFloat(e.highQuantity, out);
    WriteBytes(&e.descriptor, 1, out);
    WriteBytes(&e.transfer, 1, out);
    WriteBytes(&e.colorimetric, 1, out);
    WriteBytes(&e.bitDepth, 1, out);
    WriteShort(e.packing, out);
    WriteShort(e.encoding, out);
    WriteInt(e.dataOffset, out);
    WriteInt(e.endOfLinePadding, out);
    WriteInt(e.endOfImagePadding, out);
    WriteBytes(e.description, sizeof e.description, out);
}

// Writes the whole area on each call and leaves headersWritten and the stream position untouched;
// WriteHeadersOnce looks after both.
void DPXWriter::WriteHeaders(std::ostream& out) {
    const FileHeader& f = fileHeader;  // offset 0
    WriteInt(f.magicNumber, out);
    WriteInt(f.imageOffset, out);
    WriteBytes(f.version, sizeof f.version, out);
    WriteInt(f.fileSize, out);
    WriteInt(f.dittoKey, out);
    WriteInt(f.genericSize, out);
    WriteInt(f.industrySize, out);
    WriteInt(f.userSize, out);
    WriteBytes(f.fileName, sizeof f.fileName, out);
    WriteBytes(f.creationTime, sizeof f.creationTime, out);
    WriteBytes(f.creator, sizeof f.creator, out);
    WriteBytes(f.project, sizeof f.project, out);
    WriteBytes(f.copyright, sizeof f.copyright, out);
    WriteInt(f.encryptionKey, out);
    WriteBytes(f.reserved, sizeof f.reserved, out);

    const ImageHeader& i = imageHeader;  // offset 768
    WriteShort(i.orientation, out);
    WriteShort(i.numberOfElements, out);
    WriteInt(i.pixelsPerLine, out);
    WriteInt(i.linesPerElement, out);
    // Unused elements are written too: 8 x 72 = 576 bytes take the position from 780 to 1356,
    // where the reserved bytes belong.
    for (const ImageElement& e : i.element) WriteElement(e, out);  // all eight
    WriteBytes(i.reserved, sizeof i.reserved, out);

    const OrientationHeader& o = orientationHeader;  // offset 1408
    WriteInt(o.xOffset, out);
    WriteInt(o.yOffset, out);
    WriteFloat(o.xCenter, out);
    WriteFloat(o.yCenter, out);
    WriteInt(o.xOriginalSize, out);
    WriteInt(o.yOriginalSize, out);
    WriteBytes(o.sourceFileName, sizeof o.sourceFileName, out);
    WriteBytes(o.sourceTime, sizeof o.sourceTime, out);
    WriteBytes(o.inputDevice, sizeof o.inputDevice, out);
    WriteBytes(o.inputSerial, sizeof o.inputSerial, out);
    for (std::uint16_t border : o.border) WriteShort(border, out);
    WriteInt(o.aspectRatio[0], out);
    WriteInt(o.aspectRatio[1], out);
    WriteBytes(o.reserved, sizeof o.reserved, out);

    WriteBytes(filmHeader.bytes, sizeof filmHeader.bytes, out);              // offset 1664
    WriteBytes(televisionHeader.bytes, sizeof televisionHeader.bytes, out);  // offset 1920

    // Zero fill from the end of the header up to the image data.
    const std::uint32_t dataOffset = imageHeader.element[0].dataOffset;
    // With the offset of 8192 this adds 6144 zeros; the comparison keeps the unsigned subtraction
    // from wrapping.
    if (dataOffset > kHeaderBytes) WriteZeros(dataOffset - kHeaderBytes, out);
}
