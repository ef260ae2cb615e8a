/*
 * Builds TIFF fixtures whose picture is cut into tiles or into strips of separate planes. Each
 * builder fills in the picture's samples if there are none, cuts out one rectangle after another,
 * passes it through the optional encoder and adds it to the TiffBuilder, noting its offset and
 * encoded size. The tables gathered this way then go to a shared step that adds the tags common to
 * both layouts. Blocks must be added in table order, since readers find a block by its index.
 */
#include "block_fixtures.h"

#include <algorithm>

namespace fixture {

namespace {

constexpr std::uint16_t kPadding = 0xA5C3;  // marks bytes that must never reach the picture

int samplesOf(const Image& image, int plane) {
    return plane < 0 ? image.spp : 1;
}

// Stored rows of one plane (or all samples) of a rectangle, padded where it leaves the picture.
Bytes rectangleBytes(const Image& image, int x0, int y0, int w, int h, int plane) {
    Bytes out;
    const int spp = samplesOf(image, plane);
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x)
            for (int s = 0; s < spp; ++s) {
                // Only the right and bottom edges are tested, so x0 and y0 must not be negative.
                const bool inside = x < image.width && y < image.height;
                // Samples are held interleaved whatever the layout written: in a picture 20 wide
                // with 3 samples, plane 1 at x 2, y 1 is (20 + 2) * 3 + 1 = 67. The index may lie
                // past the samples when outside, and is then not used.
                const std::size_t at =
                    (std::size_t(y) * image.width + x) * image.spp + (plane < 0 ? s : plane);
                const std::uint16_t v = inside ? image.samples[at] : kPadding;
                // At 8 bits only the low byte is kept, so padding shows up as C3.
                put(out, image.bps == 8 ? v & 0xFF : v, image.bps / 8, image.littleEndian);
            }
    return out;
}

// The width is that of the stored rows, padding included, so a predictor runs over the whole tile
// row.
Bytes encoded(const BlockCoding& coding, Bytes block, int width, int spp) {
    return coding.encode ? coding.encode(std::move(block), width, spp) : block;
}

// The tags every layout shares, in ascending order with the layout's own tags between them.
void describe(TiffBuilder& b, const Image& image, const BlockCoding& coding, bool separate,
              const std::vector<Entry>& layoutTags) {
    std::vector<Entry> tags = layoutTags;
    auto number = [&](std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> values) {
        Entry e{tag, type, {}, std::nullopt};
        for (std::uint32_t v : values) e.values.push_back(Value{v, -1});
        tags.push_back(e);
    };
    number(256, LONG, {std::uint32_t(image.width)});
    number(257, LONG, {std::uint32_t(image.height)});
    // One depth for each sample, so RGB at 8 bits gives 8, 8, 8.
    number(258, SHORT, std::vector<std::uint32_t>(std::size_t(image.spp), image.bps));
    number(259, SHORT, {coding.compression});
    // Photometric interpretation: BlackIsZero for a single sample, RGB otherwise.
    number(262, SHORT, {image.spp == 1 ? 1u : 2u});
    number(277, SHORT, {std::uint32_t(image.spp)});
    number(284, SHORT, {separate ? 2u : 1u});
    // Left out when it is 1, the value TIFF assumes for a missing Predictor.
    if (coding.predictor != 1) number(317, SHORT, {coding.predictor});
    // The layout's tags come first in the list, so sorting is what puts, say, 273 between 262 and
    // 277.
    std::stable_sort(tags.begin(), tags.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    for (Entry& e : tags) b.set(std::move(e));
}

Entry numbers(std::uint16_t tag, std::vector<std::uint32_t> values) {
    Entry e{tag, LONG, {}, std::nullopt};
    for (std::uint32_t v : values) e.values.push_back(Value{v, -1});
    return e;
}

}  // namespace

Bytes tileBytes(const Image& image, int tileX, int tileY, int tileWidth, int tileLength,
                int plane) {
    return rectangleBytes(image, tileX * tileWidth, tileY * tileLength, tileWidth, tileLength,
                          plane);
}

TiffBuilder tiledTiff(Image& image, int tileWidth, int tileLength, bool separate,
                      const BlockCoding& coding) {
    // Written back into the caller's image, so a test can work out the expected output from the
    // same samples.
    if (image.samples.empty()) image.samples = patternSamples(image);
    TiffBuilder b(image.littleEndian);
    // Rounded up, so a partly covered tile counts: 29 pixels in tiles of 16 need 2.
    const int across = (image.width + tileWidth - 1) / tileWidth;
    const int down = (image.height + tileLength - 1) / tileLength;
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    // TIFF 6.0: the tiles of a plane row by row, the planes one after another.
    for (int plane = separate ? 0 : -1; plane < (separate ? image.spp : 0); ++plane)
        for (int ty = 0; ty < down; ++ty)
            for (int tx = 0; tx < across; ++tx) {
                Bytes tile = encoded(coding, tileBytes(image, tx, ty, tileWidth, tileLength, plane),
                                     tileWidth, samplesOf(image, plane));
                // The size is taken before the tile is moved into the builder, and after encoding,
                // as the table needs the stored length.
                counts.push_back(std::uint32_t(tile.size()));
                offsets.push_back(blockOffset(b.addBlock(std::move(tile))));
            }
    describe(b, image, coding, separate,
             {numbers(322, {std::uint32_t(tileWidth)}), numbers(323, {std::uint32_t(tileLength)}),
              Entry{324, LONG, offsets, std::nullopt}, numbers(325, counts)});
    return b;
}

TiffBuilder planarTiff(Image& image, const BlockCoding& coding) {
    if (image.samples.empty()) image.samples = patternSamples(image);
    TiffBuilder b(image.littleEndian);
    // Zero rows per strip means one strip for the whole plane.
    const int rps = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    for (int plane = 0; plane < image.spp; ++plane)
        for (int row = 0; row < image.height; row += rps) {
            // The last strip holds just the rows left, without padding: 23 rows in strips of 7
            // give 7, 7, 7 and 2.
            const int rows = std::min(rps, image.height - row);
            // A block holds one plane only, so the encoder is told 1 sample per pixel and a
            // predictor takes differences between neighbouring pixels.
            Bytes strip = encoded(coding, rectangleBytes(image, 0, row, image.width, rows, plane),
                                  image.width, 1);
            counts.push_back(std::uint32_t(strip.size()));
            offsets.push_back(blockOffset(b.addBlock(std::move(strip))));
        }
    describe(b, image, coding, true,
             {Entry{273, LONG, offsets, std::nullopt}, numbers(278, {std::uint32_t(rps)}),
              numbers(279, counts)});
    return b;
}

}  // namespace fixture
