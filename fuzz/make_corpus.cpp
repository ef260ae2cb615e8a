// Seeds the fuzz corpus with TIFFs from the test writer: every kind, both byte orders, each
// Orientation, palette and WhiteIsZero images, several pages, strips, tiles and separate planes
// in every codec (with its predictors), each codec also in a BigTIFF, floats and integers of
// other depths, and a few damaged ones.
#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "block_fixtures.h"
#include "jpeg_encoder.h"
#include "sample_fixtures.h"
#include "tiff_builder.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {
// std::ofstream makes no directories, so dir must exist beforehand. Binary mode keeps the bytes as
// they are on platforms that translate line ends, and a file of the same name is overwritten.
void save(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// 256 entries each of red, green and blue, 16 bits, with every level apart.
std::vector<std::uint32_t> colorMap() {
    // One flat table in the order of the ColorMap tag: all the reds, then all the greens, then all
    // the blues, so entry i has its green at 256 + i and its blue at 512 + i.
    std::vector<std::uint32_t> map(3 * 256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        // 257 is 65535 / 255, so level 0 stays 0 and level 255 becomes 65535. Red rises with the
        // index while green falls.
        map[i] = i * 257;
        map[256 + i] = (255 - i) * 257;
        map[512 + i] = (i * 97 % 256) * 257 + i % 7;
    }
    return map;
}

using Tags = std::map<std::uint16_t, Entry>;

Entry shorts(std::uint16_t tag, std::vector<std::uint32_t> values) {
    Entry e{tag, SHORT, {}, std::nullopt};
    for (std::uint32_t v : values) e.values.push_back(Value{v, -1});
    return e;
}

// Deflate under either number: 8 (Adobe's) and 32946 (the older one) hold the same stream.
bool deflate(int compression) {
    return compression == 8 || compression == 32946;
}

// ZSTD, LZMA, WebP (8-bit RGB) and JPEG (8-bit RGB or grey, one stream a block), where the
// fixtures have their libraries; else as is.
Bytes encodeWithLibrary(int compression, const Bytes& block, int width, int spp) {
#ifdef TIFF2DPX_HAVE_JPEG
    // The height isn't passed in but worked out from the block, which holds for one byte a sample
    // only: 504 bytes at width 21 with 3 samples are 504 / 63 = 8 rows. A shorter last strip so
    // gets its own height.
    if (compression == 7) {
        JpegCoding coding;
        coding.components = spp;
        return jpegEncode(block, width, int(block.size() / std::size_t(width * spp)), coding);
    }
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
    if (compression == 50000) return zstdEncode(block);
#endif
#ifdef TIFF2DPX_HAVE_LZMA
    if (compression == 34925) return lzmaEncode(block);
#endif
#ifdef TIFF2DPX_HAVE_WEBP
    if (compression == 50001)
        return webpEncode(block, width, int(block.size() / std::size_t(width * spp)));
#endif
    (void)compression;
    (void)width;
    (void)spp;
    // Compression 1 ends here by design. A codec whose library is absent would end here too, with
    // raw bytes under a compressed tag, which is why main asks writes() first.
    return block;
}

// Whether this build of the fixtures writes a compression.
bool writes(int compression) {
    // The cases stand under the same macros as the encoders above and in storedStrip and
    // blockCoding. A new codec needs both its encoder and its case here, or its files are skipped
    // or hold unencoded data.
    switch (compression) {
#ifdef TIFF2DPX_HAVE_ZLIB
        case 8:
        case 32946:
#endif
#ifdef TIFF2DPX_HAVE_JPEG
        case 7:
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
        case 50000:
#endif
#ifdef TIFF2DPX_HAVE_LZMA
        case 34925:
#endif
#ifdef TIFF2DPX_HAVE_WEBP
        case 50001:
#endif
        case 1:
        case 5:
        case 32773:
            return true;
        default:
            return false;
    }
}

// Blocks of tiles and planes as stored, by the same rules as strips below.
BlockCoding blockCoding(int compression, int predictor, const Image& image) {
    BlockCoding coding;
    coding.compression = std::uint32_t(compression);
    coding.predictor = std::uint32_t(predictor);
    // Copied into locals so that the lambda, which captures by value, holds two small values and
    // not the whole Image with its samples. The coding then stays usable after the image is gone.
    const int bps = image.bps;
    const bool little = image.littleEndian;
    // The block comes by value because the predictor changes it in place. Width and sample count
    // are arguments and not taken from the image, since a 16 wide tile of a 20 wide picture has to
    // be differenced over 16.
    coding.encode = [=](Bytes block, int width, int spp) {
        // Differencing comes before compression because a reader decompresses first and then sums
        // the rows. It needs the byte order, as 16-bit samples are subtracted as whole numbers and
        // not byte by byte.
        if (predictor == 2) applyHorizontalPredictor(block, width, spp, bps, little);
        if (compression == 5) return lzwEncode(block);
#ifdef TIFF2DPX_HAVE_ZLIB
        if (deflate(compression)) return deflateEncode(block);
#endif
        if (compression == 32773) return packBitsEncode(block);
        return encodeWithLibrary(compression, block, width, spp);
    };
    return coding;
}

// Strips as stored: compression 1 as is, 5 LZW, 8 Deflate, 32773 PackBits (row by row, as
// TIFF 6.0 asks), 50000 ZSTD, 34925 LZMA, 50001 WebP; predictor 2 differences the rows first.
Bytes storedStrip(const Image& image, int row, int rows, int compression, int predictor) {
    Bytes strip = stripBytes(image, row, rows);
    if (predictor == 2)
        applyHorizontalPredictor(strip, image.width, image.spp, image.bps, image.littleEndian);
    if (compression == 5) return lzwEncode(strip);
#ifdef TIFF2DPX_HAVE_ZLIB
    if (deflate(compression)) return deflateEncode(strip);
#endif
    // Everything but PackBits leaves by here, uncompressed strips included; below, only 32773
    // remains.
    if (compression != 32773) return encodeWithLibrary(compression, strip, image.width, image.spp);
    Bytes packed;
    // The strip holds whole rows, so the division is exact: 5 rows of 11 RGB pixels at 8 bits are
    // 165 bytes, 33 a row. rows must be above zero.
    const std::size_t rowBytes = strip.size() / std::size_t(rows);
    for (int r = 0; r < rows; ++r) {
        const auto at = strip.begin() + long(rowBytes * std::size_t(r));
        // Each row is packed alone so that no run crosses from one row into the next.
        const Bytes one = packBitsEncode(Bytes(at, at + long(rowBytes)));
        packed.insert(packed.end(), one.begin(), one.end());
    }
    return packed;
}

// A TIFF of the image with its tags in ascending order, `extra` added or replacing; the
// first directory of `b`, or a further one when `b` has one already.
void addImage(TiffBuilder& b, Image& image, const std::vector<Entry>& extra = {},
              int compression = 1, int predictor = 1) {
    // This fills in the caller's image, hence the non-const reference. Samples already there are
    // kept, so an image passed again yields the same picture.
    if (image.samples.empty()) image.samples = patternSamples(image);
    // 0 rows per strip stands for a single strip of the full height; without this the loop below
    // would never advance.
    const int rps = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
    std::vector<Value> offsets;
    std::vector<Value> counts;
    // The last strip takes what is left: 12 rows at 5 a strip give strips of 5, 5 and 2.
    for (int row = 0; row < image.height; row += rps) {
        Bytes strip =
            storedStrip(image, row, std::min(rps, image.height - row), compression, predictor);
        // The size has to be read before the strip is moved into the builder on the next line.
        counts.push_back(Value{std::uint32_t(strip.size()), -1});
        offsets.push_back(blockOffset(b.addBlock(std::move(strip))));
    }
    // The map does two jobs: its key order gives the ascending tags that TIFF asks for, and a
    // second entry under the same tag replaces the first.
    Tags tags;
    auto add = [&](Entry e) { tags[e.tag] = std::move(e); };
    add(Entry{256, LONG, {Value{std::uint32_t(image.width), -1}}, std::nullopt});
    add(Entry{257, LONG, {Value{std::uint32_t(image.height), -1}}, std::nullopt});
    // BitsPerSample has one value for each sample, so 8-bit RGB stores 8, 8, 8.
    add(shorts(258, std::vector<std::uint32_t>(std::size_t(image.spp), image.bps)));
    add(shorts(259, {std::uint32_t(compression)}));
    // One sample defaults to BlackIsZero (1), more to RGB (2). Palette, WhiteIsZero and YCbCr
    // images pass their own 262 in extra.
    add(shorts(262, {image.spp == 1 ? 1u : 2u}));
    add(Entry{273, LONG, offsets, std::nullopt});
    add(shorts(277, {std::uint32_t(image.spp)}));
    add(Entry{278, LONG, {Value{std::uint32_t(rps), -1}}, std::nullopt});
    add(Entry{279, LONG, counts, std::nullopt});
    add(shorts(284, {1}));
    // Left out for 1, which is what a reader assumes when the tag is absent.
    if (predictor != 1) add(shorts(317, {std::uint32_t(predictor)}));
    // These must come after the defaults to win over them: a palette image replaces 262 with 3 and
    // adds 320.
    for (const Entry& e : extra) add(e);
    for (auto& [tag, e] : tags) b.set(e);
}

// The builder takes its byte order from the image, because the header and tags must agree with the
// order in which the samples are written.
Bytes seed(Image& image, const std::vector<Entry>& extra = {}, int compression = 1,
           int predictor = 1) {
    TiffBuilder b(image.littleEndian);
    addImage(b, image, extra, compression, predictor);
    return b.build();
}
}  // namespace

int main(int argc, char** argv) {
    // The output directory is the one argument; any other count ends with status 2 and writes
    // nothing.
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    // Runs on through all the nested loops, so the names stay unique: 2 depths, 2 sample counts, 2
    // byte orders and 3 strip heights make kind0 to kind23.
    int n = 0;
    for (int bps : {8, 16})
        for (int spp : {1, 3})
            for (bool little : {true, false})
                for (int rps : {0, 1, 4}) {
                    Image image(10, 12, spp, bps, rps, little);
                    const Bytes file = imageTiff(image).build();
                    save(dir, "kind" + std::to_string(n++) + ".tif", file);
                    if (rps == 4) {
                        // The first half of the file just saved. n has already moved on, so
                        // cut3.tif is the start of kind2.tif.
                        Bytes cut(file.begin(), file.begin() + long(file.size() / 2));
                        save(dir, "cut" + std::to_string(n) + ".tif", cut);
                    }
                }
    Image image(10, 10);
    TiffBuilder twoPages = imageTiff(image);
    // The second directory gets a width here and no other tag, and the chain of directories then
    // leads back to the first, so a reader that follows it without keeping count finds no end.
    twoPages.nextDirectory().set(256, LONG, {20}).loopTo(0);
    save(dir, "loop.tif", twoPages.build());

    for (bool little : {true, false}) {
        const std::string order = little ? "le" : "be";
        Image indexed(12, 10, 1, 8, 4, little);
        save(dir, "palette-" + order + ".tif",
             seed(indexed, {shorts(262, {3}), shorts(320, colorMap())}));
        for (int bps : {8, 16}) {
            Image white(10, 11, 1, bps, 3, little);
            save(dir, "white" + std::to_string(bps) + "-" + order + ".tif",
                 seed(white, {shorts(262, {0})}));
        }
    }
    // Not square, so that turning the picture shows in its shape.
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
        // RGB is little-endian for even orientations and the grey image below for odd ones, so
        // each orientation occurs in both byte orders.
        Image rgb(10, 13, 3, 8, 5, orientation % 2 == 0);
        save(dir, "orientation" + std::to_string(orientation) + "-rgb8.tif",
             seed(rgb, {shorts(274, {orientation})}));
        Image grey(13, 10, 1, 16, 0, orientation % 2 != 0);
        save(dir, "orientation" + std::to_string(orientation) + "-grey16.tif",
             seed(grey, {shorts(274, {orientation})}));
    }
    // Pages after the first: a second image of another kind, shape and orientation.
    {
        Image first(10, 12, 3, 8, 4);
        Image second(16, 14, 1, 16, 0);
        TiffBuilder pages;
        addImage(pages, first);
        // Has to stand between the two images, or the tags of the second would land in the
        // directory of the first.
        pages.nextDirectory();
        // Orientation 6 is a quarter turn, so this 16 by 14 page is shown 14 wide and 16 high.
        addImage(pages, second, {shorts(262, {0}), shorts(274, {6})});
        save(dir, "pages.tif", pages.build());
    }
    for (int compression : {5, 32773, 8, 32946, 50000, 34925}) {
        if (!writes(compression)) continue;
        for (int predictor : {1, 2})
            for (int kind = 0; kind < 4; ++kind) {
                // 8-bit RGB, 16-bit grey in either byte order, 8-bit palette
                Image image = kind == 0   ? Image(11, 12, 3, 8, 5, true)
                              : kind == 3 ? Image(10, 11, 1, 8, 4, false)
                                          : Image(12, 10, 1, 16, kind == 1 ? 0 : 3, kind == 1);
                // Only the palette kind needs more tags; its map of 768 entries is 3 times 2 to
                // the 8th, as 8-bit indices require.
                std::vector<Entry> extra;
                if (kind == 3) extra = {shorts(262, {3}), shorts(320, colorMap())};
                save(dir,
                     "compression" + std::to_string(compression) + "-predictor" +
                         std::to_string(predictor) + "-" + std::to_string(kind) + ".tif",
                     seed(image, extra, compression, predictor));
            }
    }
    // Tiles (past the edges, and fitting them) and separate planes in strips and in tiles.
    for (int compression : {1, 5, 8, 32946, 32773, 50000, 34925}) {
        if (!writes(compression)) continue;
        // LZW, both Deflate numbers and ZSTD get differenced rows here; uncompressed, PackBits and
        // LZMA blocks go without. LZMA with predictor 2 is covered by the strips above.
        const int predictor =
            compression == 5 || deflate(compression) || compression == 50000 ? 2 : 1;
        const std::string c = std::to_string(compression);
        // With 16 by 16 tiles the 20 by 18 picture needs 2 by 2, padded at the right and bottom,
        // while 32 by 16 fills two tiles exactly.
        Image rgb8(20, 18, 3, 8, 0, true), grey16(32, 16, 1, 16, 0, false);
        save(dir, "tiles-rgb8-" + c + ".tif",
             tiledTiff(rgb8, 16, 16, false, blockCoding(compression, predictor, rgb8)).build());
        save(dir, "tiles-grey16-" + c + ".tif",
             tiledTiff(grey16, 16, 16, false, blockCoding(compression, 1, grey16)).build());
        // The byte order follows the parity of the codec number, so it varies without doubling the
        // files. grey8 below uses the opposite test, which gives the two BigTIFFs of each codec
        // different orders.
        Image rgb16(18, 21, 3, 16, 0, compression % 2 == 0);
        save(dir, "planar-tiles-rgb16-" + c + ".tif",
             tiledTiff(rgb16, 16, 16, true, blockCoding(compression, predictor, rgb16)).build());
        Image strips(12, 11, 3, 8, 4, true);
        save(dir, "planar-strips-rgb8-" + c + ".tif",
             planarTiff(strips, blockCoding(compression, predictor, strips)).build());
        // Each codec in a BigTIFF too: tiles of separate planes, and strips.
        save(dir, "bigtiff-planar-tiles-rgb16-" + c + ".tif",
             tiledTiff(rgb16, 16, 16, true, blockCoding(compression, predictor, rgb16))
                 .bigTiff()
                 .build());
        Image grey8(13, 12, 1, 8, 5, compression % 2 != 0);
        // Built by hand and not through seed(), which returns finished bytes and leaves no chance
        // to switch to BigTIFF.
        TiffBuilder b(grey8.littleEndian);
        addImage(b, grey8, {}, compression, predictor);
        save(dir, "bigtiff-strips-grey8-" + c + ".tif", b.bigTiff().build());
    }
    if (writes(50001)) {  // WebP: 8-bit RGB, chunky, in strips and in tiles
        Image strips(21, 13, 3, 8, 5, true), tiles(20, 18, 3, 8, 0, false);
        save(dir, "webp-strips.tif", seed(strips, {}, 50001, 1));
        save(dir, "webp-tiles.tif",
             tiledTiff(tiles, 16, 16, false, blockCoding(50001, 1, tiles)).build());
        save(dir, "bigtiff-webp-tiles.tif",
             tiledTiff(tiles, 16, 16, false, blockCoding(50001, 1, tiles)).bigTiff().build());
    }
    if (writes(7)) {  // JPEG: YCbCr of 8-bit RGB with its chroma halved, and grey
        for (bool big : {false, true}) {
            const std::string prefix = big ? "bigtiff-jpeg-" : "jpeg-";
            Image rgb8(21, 19, 3, 8, 8, true), grey8(20, 18, 1, 8, 0, false);
            // 262 = 6 declares YCbCr and 530 = 2, 2 halves the chroma both ways. The grey file
            // gets neither and keeps the BlackIsZero that addImage sets.
            const std::vector<Entry> ycbcr = {shorts(262, {6}), shorts(530, {2, 2})};
            TiffBuilder strips(true), grey(false);
            addImage(strips, rgb8, ycbcr, 7);
            addImage(grey, grey8, {}, 7);
            TiffBuilder tiles = tiledTiff(rgb8, 16, 16, false, blockCoding(7, 1, rgb8));
            tiles.set(262, SHORT, {6}).set(530, SHORT, {2, 2}).retag(262, 262);  // sorted
            // Pointers, so that bigTiff() changes the three builders themselves and not copies.
            for (TiffBuilder* t : {&strips, &grey, &tiles})
                if (big) t->bigTiff();
            save(dir, prefix + "ycbcr-strips.tif", strips.build());
            save(dir, prefix + "grey.tif", grey.build());
            save(dir, prefix + "ycbcr-tiles.tif", tiles.build());
        }
    }
    {
        Image turned(20, 18, 3, 8, 0, true);
        save(dir, "tiles-orientation6.tif",
             tiledTiff(turned, 16, 16).set(274, SHORT, {6}).retag(274, 274).build());
    }
    // YCbCr data units of each subsampling (uncompressed and LZW), and half floats with each
    // predictor.
    for (unsigned h : {1u, 2u, 4u})
        for (unsigned v : {1u, 2u, 4u})
            for (int compression : {1, 5}) {
                // Units across and down an 11 by 12 picture, rounded up so that the edge is
                // covered: for 4x2, (11 + 3) / 4 = 3 across and (12 + 1) / 2 = 6 down.
                const int across = (11 + int(h) - 1) / int(h), down = (12 + int(v) - 1) / int(v);
                // A data unit is h * v luma bytes followed by one Cb and one Cr. For 4x2 that is
                // 10 bytes, so the units are made as a grey image 30 bytes wide and 6 rows high,
                // which lets storedStrip encode them unchanged.
                Image units(across * int(h * v + 2), down, 1, 8, 0, h != v);
                units.samples = patternSamples(units);
                Bytes data = storedStrip(units, 0, down, compression, 1);
                TiffBuilder b(units.littleEndian);
                const int block = b.addBlock(data);
                // From here the tags describe the picture of 11 by 12 with three samples, not the
                // grey image that carried its bytes.
                b.set(256, LONG, {11});
                b.set(257, LONG, {12});
                b.set(258, SHORT, {8, 8, 8});
                b.set(259, SHORT, {std::uint32_t(compression)});
                b.set(262, SHORT, {6});
                b.set(Entry{273, LONG, {blockOffset(block)}, std::nullopt});
                b.set(277, SHORT, {3});
                b.set(278, LONG, {12});
                b.set(279, LONG, {std::uint32_t(data.size())});
                b.set(530, SHORT, {h, v});
                if (h == 2 && v == 2) {
                    // Rationals are pairs of numerator and denominator: luma weights of 0.2126,
                    // 0.7152 and 0.0722, which add up to 1. Only 2x2 has them; the other
                    // subsamplings leave a reader to its defaults.
                    b.set(529, RATIONAL, {2126, 10000, 7152, 10000, 722, 10000});
                    // Black and white for each component in turn: 16 to 235 for luma, 128 to 240
                    // for both chromas.
                    b.set(532, RATIONAL, {16, 1, 235, 1, 128, 1, 240, 1, 128, 1, 240, 1});
                }
                b.retag(256, 256);  // the tags in ascending order, as libtiff wants them
                save(dir,
                     "ycbcr-" + std::to_string(h) + "x" + std::to_string(v) + "-" +
                         std::to_string(compression) + ".tif",
                     b.build());
            }
    for (int compression : {1, 5, 8}) {
#ifndef TIFF2DPX_HAVE_ZLIB
        if (compression == 8) continue;
#endif
        for (int predictor : {1, 2}) {
            // Differencing is paired only with a compressed strip here, which leaves five files,
            // or three without zlib.
            if (compression == 1 && predictor == 2) continue;
            Image half(11, 10, 3, 16, 4, predictor == 1);
            // The samples are the ordinary 16-bit pattern; it is SampleFormat 3, once for each
            // sample, that makes a reader take them as half floats.
            save(dir,
                 "half-" + std::to_string(compression) + "-predictor" + std::to_string(predictor) +
                     ".tif",
                 seed(half, {shorts(339, {3, 3, 3})}, compression, predictor));
        }
    }
    // Integers of other depths, WhiteIsZero, palettes of other depths, floats of 32 and 64
    // bits with each predictor, in strips, tiles and planes; each also as a BigTIFF.
    struct Kind {
        const char* name;
        // photometric holds the value of tag 262: 0 WhiteIsZero, 1 BlackIsZero, 2 RGB, 3 palette.
        // The loop below tests it for 3 to decide on a colour map.
        int bits, spp, photometric;
        bool floats;
        Storage storage;
    };
    const Kind kinds[] = {
        {"int1", 1, 1, 1, false, {3, 0, 0, false, 1, 1, 1}},
        {"int2-white", 2, 1, 0, false, {4, 0, 0, false, 32773, 1, 1}},
        {"int4-palette", 4, 1, 3, false, {4, 0, 0, false, 5, 1, 1}},
        {"int10-rgb", 10, 3, 2, false, {2, 0, 0, false, 1, 1, 6}},
        {"int12-tiles", 12, 3, 2, false, {4, 16, 16, false, 5, 1, 1}},
        {"int12-palette", 12, 1, 3, false, {4, 0, 0, false, 1, 1, 1}},
        {"int14-planes", 14, 3, 2, false, {3, 0, 0, true, 8, 1, 1}},
        {"int24-rgb", 24, 3, 2, false, {4, 0, 0, false, 1, 1, 3}},
        {"int32-predictor2", 32, 3, 2, false, {4, 0, 0, false, 5, 2, 1}},
        {"float32", 32, 3, 2, true, {4, 0, 0, false, 1, 1, 1}},
        {"float32-predictor3", 32, 3, 2, true, {4, 0, 0, false, 8, 3, 1}},
        {"float32-planes-tiles", 32, 3, 2, true, {4, 16, 16, true, 5, 3, 1}},
        {"float64-predictor2", 64, 1, 1, true, {4, 0, 0, false, 5, 2, 1}},
        {"float64-predictor3-tiles", 64, 3, 2, true, {4, 16, 16, false, 8, 3, 8}},
    };
    for (const Kind& k : kinds)
        for (bool little : {true, false}) {
#ifndef TIFF2DPX_HAVE_ZLIB
            if (k.storage.compression == 8) continue;
#endif
            Picture p = picture(k.bits, k.spp, little, k.photometric, k.floats);
            // 19 is no multiple of 8 or 16, so packed rows end inside a byte (19 samples of 1 bit
            // take 3 bytes, 5 bits of them padding) and tiles reach past the right edge. The size
            // is set before fill() makes the samples.
            p.width = 19;
            p.height = 12;
            fill(p);
            // The map has 3 times 2 to the bits entries, 48 for 4 bits and 12288 for 12. The cast
            // keeps the low 16 bits: i = 2 gives 81017 - 65536 = 15481. As 40503 is odd, no two
            // entries are alike.
            if (k.photometric == 3)
                for (std::size_t i = 0; i < (std::size_t(3) << k.bits); ++i)
                    p.colourMap.push_back(std::uint16_t(i * 40503u + 11));
            const std::string name = std::string(k.name) + (little ? "-le" : "-be");
            TiffBuilder b = pictureTiff(p, k.storage);
            // The classic file must be built first, since bigTiff() on the next line switches this
            // same builder over.
            save(dir, name + ".tif", b.build());
            save(dir, name + "-bigtiff.tif", b.bigTiff().build());
        }
    {
        Image image(12, 11, 3, 16, 4, false);
        save(dir, "bigtiff-rgb16.tif", imageTiff(image).bigTiff().build());
        Image tiles(20, 18, 3, 8, 0, true);
        save(dir, "bigtiff-tiles.tif", tiledTiff(tiles, 16, 16).bigTiff().build());
    }
    // Kinds to refuse, a tag away from kinds to convert.
    Image rgb(10, 11, 3, 8, 4);
    save(dir, "fill-order2.tif", seed(rgb, {shorts(266, {2})}));
    save(dir, "extra-sample.tif", seed(rgb, {shorts(338, {2})}));
    // The tag claims separate planes but the data stays chunky: 11 rows at 4 a strip give 3
    // offsets, where three planes would need 9.
    save(dir, "planes.tif", seed(rgb, {shorts(284, {2})}));
    Image grey(10, 11, 1, 16, 4);
    save(dir, "signed.tif", seed(grey, {shorts(339, {2})}));
    Picture twelve = picture(12, 3, true);
    // Horizontal differencing in libtiff is for samples of 8, 16, 32 or 64 bits, so 12 bits with
    // predictor 2 is a pair it doesn't take.
    save(dir, "predictor2-int12.tif", pictureTiff(twelve, {4, 0, 0, false, 5, 2, 1}).build());
    save(dir, "fill-order2-int1.tif",
         pictureTiff(picture(1, 1, true), Storage{}).set(266, SHORT, {2}).retag(266, 266).build());
    return 0;
}
