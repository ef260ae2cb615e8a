// Pixel cells and row output of the DPX writer.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "dpx/dpx_writer.h"
#include "test_support.h"

using namespace fixture;

namespace {

std::string bytesOf(const std::ostringstream& out) {
    return out.str();
}

Bytes samplesOf(const Image& image) {  // the sample buffer: bytes, or host-order words
    Bytes b;
    for (std::uint16_t v : image.samples) {
        if (image.bps == 8) {
            b.push_back(std::uint8_t(v));
        } else {
            std::uint8_t w[2];
            std::memcpy(w, &v, 2);
            b.insert(b.end(), w, w + 2);
        }
    }
    return b;
}

TEST(DpxPixels, CellsForEveryDepthPair) {
    struct Case {
        int in, out;
        std::uint16_t pixel[3];
        Bytes cell;
    };
    // Ten-bit cells hold red, green and blue from the top bit down, with two zero bits at the
    // bottom: {1, 2, 3} widens to 4, 8, 12, and (4 << 22) | (8 << 12) | (12 << 2) is 01 00 80 30.
    // Widening shifts in zeros, so 255 becomes FF 00 at 16 bits, not FF FF.
    const std::vector<Case> cases = {
        {8, 10, {255, 0, 128}, {0xFF, 0x00, 0x08, 0x00}},
        {8, 12, {255, 0, 128}, {0xFF, 0x00, 0x00, 0x00, 0x80, 0x00}},
        {8, 16, {255, 0, 128}, {0xFF, 0x00, 0x00, 0x00, 0x80, 0x00}},
        {16, 10, {65535, 0, 32768}, {0xFF, 0xC0, 0x08, 0x00}},
        {16, 12, {65535, 0, 32768}, {0xFF, 0xF0, 0x00, 0x00, 0x80, 0x00}},
        {16, 16, {65535, 0, 32768}, {0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00}},
        {8, 10, {1, 2, 3}, {0x01, 0x00, 0x80, 0x30}},
        {16, 12, {0x1234, 0xABCD, 0x000F}, {0x12, 0x30, 0xAB, 0xC0, 0x00, 0x00}},  // low bits go
        {16, 10, {0xFFFF, 0xFFFF, 0xFFFF}, {0xFF, 0xFF, 0xFF, 0xFC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " to " << c.out);
        Image image(1, 1, 3, c.in);
        image.samples.assign(c.pixel, c.pixel + 3);
        Bytes samples = samplesOf(image);

        DPXWriter writer(1, 1, c.in, c.out, 0);
        EXPECT_EQ(std::size_t(writer.InputPixelBytes()), samples.size());
        EXPECT_EQ(int(c.cell.size()), writer.PixelSize());
        Bytes packed(8, 0xEE);  // the cell, and nothing past it
        // The cell is checked twice: packed directly here, then through the stream below, where
        // Flush brings out a row still held back and the first 8192 bytes are the header.
        writer.PackPixels(samples.data(), 1, packed.data());
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + long(c.cell.size())), c.cell);
        EXPECT_EQ(Bytes(packed.begin() + long(c.cell.size()), packed.end()),
                  Bytes(8 - c.cell.size(), 0xEE));
        std::ostringstream out;
        writer.WriteRows(1, samples.data(), out);
        writer.Flush(out);
        const std::string cell = bytesOf(out).substr(8192);
        EXPECT_EQ(Bytes(cell.begin(), cell.end()), c.cell);
    }
}

// The samples of each plane (red, green, blue) of an interleaved sample buffer.
std::vector<Bytes> planesOf(const Bytes& samples, int bps) {
    const std::size_t bytes = std::size_t(bps / 8);
    std::vector<Bytes> planes(3);
    // i / bytes is the sample's number and its remainder by 3 the plane: at 16 bits, offset 8 is
    // sample 4, the second pixel's green.
    for (std::size_t i = 0; i < samples.size(); i += bytes)
        planes[i / bytes % 3].insert(planes[i / bytes % 3].end(), samples.begin() + long(i),
                                     samples.begin() + long(i + bytes));
    return planes;
}

// Whole images, across the row batching, equal the table, cells packed a pixel at a time and
// the same rows from separate planes.
TEST(DpxPixels, WholeImagesAtEveryDepth) {
    // Output rows run from 40 bytes (10 pixels at 10 bits) to 600000 (100000 pixels at 12 or 16
    // bits), so both many small rows and a few very large ones pass through the batching.
    for (int in : {8, 16})
        for (int depth : {10, 12, 16})
            for (int width : {10, 1000, 100000}) {
                SCOPED_TRACE(testing::Message() << in << " to " << depth << " width " << width);
                Image image(width, width == 100000 ? 3 : 400, 3, in);
                image.samples = patternSamples(image);
                Bytes samples = samplesOf(image);

                DPXWriter writer(image.width, image.height, in, depth, 0);
                std::ostringstream rows;
                // The image goes in as two calls, which must join without a gap or a second
                // header; three rows split into 1 and 2.
                const int half = image.height / 2;
                const std::size_t rowBytes = std::size_t(width) * 3 * (in / 8);
                writer.WriteRows(half, samples.data(), rows);
                writer.WriteRows(image.height - half, samples.data() + half * rowBytes, rows);
                // Finalise hands on the rows still held back; without it the data could end early.
                writer.Finalise(rows);
                const std::string data = bytesOf(rows).substr(8192);
                EXPECT_TRUE(Bytes(data.begin(), data.end()) == expectedImageData(image, depth));

                // The same pixels in separate planes pack into the same cells.
                const std::vector<Bytes> planes = planesOf(samples, in);
                const std::size_t planeRow = rowBytes / 3;
                // Must not be null, as it is called directly in the loop below.
                const dpx_packing::PlanePacker packPlanes = dpx_packing::planePackerFor(in, depth);
                ASSERT_NE(packPlanes, nullptr);
                const std::size_t rowCells = std::size_t(width) * std::size_t(writer.PixelSize());
                std::string fromPlanes(std::size_t(image.height) * rowCells, '\0');
                // Each plane advances by a third of the interleaved row, and the packer fills one
                // row of cells a call.
                for (std::size_t r = 0; r < std::size_t(image.height); ++r)
                    packPlanes(planes[0].data() + r * planeRow, planes[1].data() + r * planeRow,
                               planes[2].data() + r * planeRow,
                               reinterpret_cast<unsigned char*>(&fromPlanes[r * rowCells]),
                               std::size_t(width));
                EXPECT_TRUE(fromPlanes == data.substr(0, fromPlanes.size()));

                // Packing one pixel a call is done for the smallest image only, 10 x 400 or 4000
                // calls.
                if (width != 10) continue;
                const std::size_t cell = std::size_t(writer.PixelSize());
                const std::size_t pixelBytes = std::size_t(writer.InputPixelBytes());
                std::string pixels(std::size_t(image.width * image.height) * cell, '\0');
                for (std::size_t p = 0; p < std::size_t(image.width * image.height); ++p)
                    writer.PackPixels(samples.data() + p * pixelBytes, 1,
                                      reinterpret_cast<unsigned char*>(&pixels[p * cell]));
                EXPECT_EQ(pixels, data);
            }
}

TEST(DpxPixels, EightBitInputGivesTheSameDataAt12And16Bits) {
    Image image(10, 10, 3, 8);
    image.samples = patternSamples(image);
    // Eight-bit samples are widened with zero low bits, so clearing the lowest four for 12 bits
    // changes nothing: 128 is 80 00 either way. The reference is checked first, then the writer.
    EXPECT_EQ(expectedImageData(image, 12), expectedImageData(image, 16));
    Bytes samples = samplesOf(image);
    std::string data[2];
    for (int i = 0; i < 2; ++i) {
        DPXWriter writer(10, 10, 8, i == 0 ? 12 : 16, 0);
        std::ostringstream out;
        writer.WriteRows(10, samples.data(), out);
        data[i] = out.str().substr(8192);
    }
    EXPECT_EQ(data[0], data[1]);
}

TEST(DpxPixels, HeaderIsWrittenOnceAndFinaliseWritesNoHeader) {
    DPXWriter writer(10, 10, 8, 10, 0);
    std::ostringstream out;
    writer.WriteRows(0, nullptr, out);
    EXPECT_EQ(out.str().size(), 8192u);
    // The header is already out, so a second call with no rows must add nothing.
    writer.WriteRows(0, nullptr, out);
    writer.Finalise(out);
    EXPECT_EQ(out.str().size(), 8192u);

    DPXWriter unused(10, 10, 8, 10, 0);
    std::ostringstream empty;
    // With no WriteRows before it, Finalise leaves the stream empty rather than adding a header.
    unused.Finalise(empty);
    EXPECT_EQ(empty.str().size(), 0u);
}

TEST(DpxPixels, UnsupportedInputDepthWritesNoPixel) {
    // Input depth 12 gets through the constructor, unlike a bad output depth; it is refused only
    // when rows are written, by which time the header is out.
    DPXWriter writer(10, 10, 12, 10, 0);
    Bytes samples(600, 0);
    std::ostringstream out;
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
                // exception and its type.
                writer.WriteRows(10, samples.data(), out);
            } catch (const DPXException& e) {
                EXPECT_STREQ(e.what(), "Unsupported input bit depth");
                throw;
            }
        },
        DPXException);
    EXPECT_EQ(out.str().size(), 8192u);  // the header only
    EXPECT_FALSE(writer.PacksInput());
    Bytes cell(6, 0xEE);
    // PackPixels must throw before it touches the destination, so the 0xEE fill stays.
    EXPECT_THROW(writer.PackPixels(samples.data(), 1, cell.data()), DPXException);
    EXPECT_EQ(cell, Bytes(6, 0xEE));
}

// Rows are handed on in batches; Flush and Finalise hand on what is held back.
TEST(DpxPixels, HeldBackRowsReachTheStream) {
    DPXWriter writer(10, 10, 8, 10, 0);
    Bytes samples(300, 9);
    std::ostringstream out;
    writer.WriteRows(4, samples.data(), out);
    writer.Flush(out);
    // Ten pixels of 4 bytes make 40-byte rows: 8352 bytes after Flush, then 8592 after Finalise.
    EXPECT_EQ(out.str().size(), 8192u + 4 * 40);
    writer.WriteRows(6, samples.data(), out);
    writer.Finalise(out);
    EXPECT_EQ(out.str().size(), 8192u + 10 * 40);
}

// A stream that takes `room` bytes and then fails, as a full disk does.
class FullBuffer : public std::streambuf {
  public:
    explicit FullBuffer(std::size_t room) : room(room) {}
    // Bytes accepted so far; it stays at or below `room`, so room - taken cannot wrap.
    std::size_t taken = 0;

  protected:
    // Takes what still fits and reports the short count, which makes the ostream set badbit.
    std::streamsize xsputn(const char*, std::streamsize n) override {
        const std::size_t ok = std::min<std::size_t>(room - taken, std::size_t(n));
        taken += ok;
        return std::streamsize(ok);
    }
    // Single characters draw on the same room through xsputn, and eof reports that none is left.
    int_type overflow(int_type c) override {
        return xsputn(reinterpret_cast<const char*>(&c), 1) == 1 ? c : traits_type::eof();
    }

  private:
    std::size_t room;
};

TEST(DpxPixels, FailingStreamIsLeftBad) {
    // The stream gives out at the first byte, inside the header, and 100 bytes into the pixels,
    // halfway through the third 40-byte row. The writer throws nothing; the failure stays in the
    // stream's state for the caller to find.
    for (std::size_t room : {std::size_t(0), std::size_t(5000), std::size_t(8192 + 100)}) {
        FullBuffer full(room);
        std::ostream out(&full);
        DPXWriter writer(10, 10, 8, 10, 0);
        Bytes samples(300, 7);
        writer.WriteRows(10, samples.data(), out);
        writer.Finalise(out);
        EXPECT_TRUE(out.bad()) << room;
        EXPECT_EQ(full.taken, room);
    }
}

}  // namespace
