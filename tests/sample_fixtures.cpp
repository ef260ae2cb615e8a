/*
 * Makes test pictures with samples kept as raw bits, writes them as TIFF files, and works out
 * separately the image data a converter must give. picture sets the format and calls fill;
 * pictureTiff cuts the samples into blocks, applies the predictor, then the codec, and adds the
 * tags. expectedData takes the same samples through levelOf and the orientation instead. Both rely
 * on samples matching width, height and spp, so fill has to run again after one of them changes.
 */
#include "sample_fixtures.h"

#include <cmath>
#include <cstring>
#include <map>

#include "tiff_encoders.h"

namespace fixture {

// The generator restarts from 99, so the same format and size give the same samples on each call.
void fill(Picture& p) {
    const std::size_t n = std::size_t(p.width) * std::size_t(p.height) * std::size_t(p.spp);
    p.samples.resize(n);
    std::uint64_t x = 99;
    const std::uint64_t top = p.bits >= 64 ? ~0ull : (1ull << p.bits) - 1;
    // Later floats spread from -0.2 to 1.2, so both clamps of levelOf are reached. At 32 bits
    // 1e-310 becomes 0, while 1e-40 is a subnormal.
    const double edges[] = {NAN, INFINITY, -INFINITY, 1e-310, 1e-40, -0.0, 1.0, 7.5, -3.0, 0.5};
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        if (!p.floats) {
            p.samples[i] = i == 0 ? top : i == 1 ? 0 : (x >> 11) & top;
            continue;
        }
        // Floats of single precision, so that the expected levels are exact in a double.
        const double v =
            i < 10 ? edges[i] : double(float(double(x >> 11) / double(1ull << 53) * 1.4 - 0.2));
        if (p.bits == 32) {
            const float f = float(v);
            std::uint32_t b;
            std::memcpy(&b, &f, 4);
            p.samples[i] = b;
        } else {
            std::memcpy(&p.samples[i], &v, 8);
        }
    }
}

namespace {

double floatOf(const Picture& p, std::uint64_t bits) {
    if (p.bits == 64) {
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    const std::uint32_t b = std::uint32_t(bits);
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The level of a stored sample at the output depth, by the rule for its kind.
std::uint32_t levelOf(const Picture& p, std::uint64_t v, int depth) {
    if (p.floats) {
        const double f = floatOf(p, v);
        const double top = double((1u << depth) - 1);
        // NaN fails both comparisons, so without isnan it would reach the cast below, which is
        // undefined for it.
        if (std::isnan(f) || f <= 0) return 0;
        if (f >= 1) return std::uint32_t(top);
        return std::uint32_t(std::floor(f * top + 0.5));
    }
    const std::uint64_t top = (1ull << p.bits) - 1;
    if (p.photometric == 0) v = top - v;
    std::uint32_t s;  // the 8- or 16-bit sample
    int from;
    if (p.bits <= 8) {
        // v * 255 / top, rounded by adding half the divisor: 3 bits with v = 5 give (2550 + 7) /
        // 14 = 182.
        s = std::uint32_t((v * 255 * 2 + top) / (2 * top));
        from = 8;
    } else {
        // No scaling here: 12-bit 4095 is moved up to 65520, and beyond 16 bits the low bits are
        // dropped.
        s = std::uint32_t(p.bits <= 16 ? v << (16 - p.bits) : v >> (p.bits - 16));
        from = 16;
    }
    // Plain shifts again, so 8-bit white at depth 10 is 255 << 2 = 1020, not 1023.
    return depth >= from ? s << (depth - from) : s >> (from - depth);
}

}  // namespace

Bytes expectedData(const Picture& p, int depth, int orientation) {
    const bool turned = orientation >= 5;
    const int w = turned ? p.height : p.width, h = turned ? p.width : p.height;
    std::vector<std::uint32_t> codes(std::size_t(w) * std::size_t(h) * 3);
    for (int r = 0; r < p.height; ++r)
        for (int c = 0; c < p.width; ++c) {
            int y, x;
            shownPosition(orientation, p.width, p.height, r, c, y, x);
            for (int k = 0; k < 3; ++k) {
                const std::size_t pixel = std::size_t(r) * std::size_t(p.width) + std::size_t(c);
                std::uint32_t code;
                if (p.photometric == 3) {
                    const std::size_t index = std::size_t(p.samples[pixel]);
                    // The map holds one whole component after another: with 4 bits, index 5 and k
                    // = 2 read entry 2 * 16 + 5 = 37.
                    code = p.colourMap[std::size_t(k) * (std::size_t(1) << p.bits) + index] >>
                           (16 - depth);
                } else {
                    const int sample = p.spp == 3 ? k : 0;
                    code = levelOf(p, p.samples[pixel * std::size_t(p.spp) + std::size_t(sample)],
                                   depth);
                }
                codes[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(k)] =
                    code;
            }
        }
    Bytes out;
    for (std::size_t i = 0; i < codes.size(); i += 3) {
        // At depth 10 a pixel is one 32-bit word with its two lowest bits 0; at 12 each level
        // fills the upper bits of a 16-bit word. The byte order is fixed, whatever p.little says.
        if (depth == 10)
            put(out, codes[i] << 22 | codes[i + 1] << 12 | codes[i + 2] << 2, 4, false);
        else
            for (int k = 0; k < 3; ++k)
                put(out, codes[i + std::size_t(k)] << (depth == 12 ? 4 : 0), 2, false);
    }
    return out;
}

namespace {

// Rows [y0, y0 + h) and columns [x0, x0 + w) of `plane` (-1: every sample), as stored: whole
// bytes of 8, 16, 24, 32 or 64 bits in the file's order, other depths most significant bit
// first, each row padded to a byte; past the picture's edges 0.
Bytes blockBytes(const Picture& p, int x0, int y0, int w, int h, int plane) {
    Bytes out;
    const int n = plane < 0 ? p.spp : 1;
    for (int y = y0; y < y0 + h; ++y) {
        std::uint64_t acc = 0;
        int held = 0;
        for (int x = x0; x < x0 + w; ++x)
            for (int k = 0; k < n; ++k) {
                const int sample = plane < 0 ? k : plane;
                const std::uint64_t v =
                    y < p.height && x < p.width
                        ? p.samples[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) *
                                        std::size_t(p.spp) +
                                    std::size_t(sample)]
                        : 0;
                if (p.bits % 8 == 0) {
                    put(out, v, p.bits / 8, p.little);
                    continue;
                }
                // At most 7 bits are pending here, so 31 more fit easily. Written bits stay above
                // held and the cast drops them: 0xABC, then 0xDEF at 12 bits give AB, then CD and
                // EF.
                acc = acc << p.bits | v;
                held += p.bits;
                while (held >= 8) {
                    out.push_back(std::uint8_t(acc >> (held - 8)));
                    held -= 8;
                }
            }
        // 13 samples of 12 bits are 156 bits: 19 bytes, and 4 bits that are moved to the top of a
        // 20th.
        if (held > 0) out.push_back(std::uint8_t(acc << (8 - held)));
    }
    return out;
}

// Predictor 2 on whole-byte samples of 8 to 64 bits, in the file's order.
void differenceRows(Bytes& b, const Picture& p, int w, int n) {
    const int bytes = p.bits / 8;
    const std::size_t row = std::size_t(w) * std::size_t(n) * std::size_t(bytes);
    auto get = [&](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i)
            v |= std::uint64_t(b[at + std::size_t(p.little ? i : bytes - 1 - i)]) << (8 * i);
        return v;
    };
    // Keeping the low bytes alone makes differences wrap: 3 - 5 in 8 bits is 254.
    auto set = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < bytes; ++i)
            b[at + std::size_t(p.little ? i : bytes - 1 - i)] = std::uint8_t(v >> (8 * i));
    };
    // Right to left, since the sample n places back must still be the original when it is
    // subtracted: 10, 12, 15 become 10, 2, 3. The first pixel stays.
    for (std::size_t r = 0; r + row <= b.size(); r += row)
        for (std::size_t i = std::size_t(w) * std::size_t(n); i-- > std::size_t(n);) {
            const std::size_t at = r + i * std::size_t(bytes);
            set(at, get(at) - get(at - std::size_t(n) * std::size_t(bytes)));
        }
}

// Predictor 3 (Adobe's floating point): each row's bytes in planes, most significant first,
// then differenced with a step of the samples per pixel.
void floatPredictRows(Bytes& b, const Picture& p, int w, int n) {
    const std::size_t bytes = std::size_t(p.bits / 8);
    const std::size_t samples = std::size_t(w) * std::size_t(n);
    const std::size_t row = samples * bytes;
    for (std::size_t r = 0; r + row <= b.size(); r += row) {
        Bytes planes(row);
        // Samples A and B of 32 bits become A3 B3 A2 B2 A1 B1 A0 B0, 3 being the most significant
        // byte, in either file order.
        for (std::size_t s = 0; s < samples; ++s)
            for (std::size_t k = 0; k < bytes; ++k)  // k: from the most significant byte
                planes[k * samples + s] = b[r + s * bytes + (p.little ? bytes - 1 - k : k)];
        // The step runs on across the borders of the planes; the row's first n bytes alone stay as
        // they are.
        for (std::size_t i = row; i-- > std::size_t(n);)
            planes[i] = std::uint8_t(planes[i] - planes[i - std::size_t(n)]);
        std::copy(planes.begin(), planes.end(), b.begin() + long(r));
    }
}

}  // namespace

TiffBuilder pictureTiff(const Picture& p, const Storage& s) {
    TiffBuilder b(p.little);
    const int planes = s.separate ? p.spp : 1;
    const int n = s.separate ? 1 : p.spp;
    const bool tiled = s.tileWidth > 0;
    const int bw = tiled ? s.tileWidth : p.width;
    const int bh = tiled ? s.tileLength : std::min(s.rowsPerStrip, p.height);
    // Rounded up: 11 rows in strips of 4 give 3 blocks. The last strip is cut to 3 rows, while
    // tiles keep their full size and are filled with 0.
    const int across = (p.width + bw - 1) / bw, down = (p.height + bh - 1) / bh;
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    // TIFF lists all blocks of one plane before those of the next, so the plane is the outer loop.
    for (int plane = 0; plane < planes; ++plane)
        for (int ty = 0; ty < down; ++ty)
            for (int tx = 0; tx < across; ++tx) {
                const int rows = tiled ? bh : std::min(bh, p.height - ty * bh);
                Bytes block = blockBytes(p, tx * bw, ty * bh, bw, rows, s.separate ? plane : -1);
                // Needs p.bits to be a multiple of 8; below 8 the row size would be 0 and the loop
                // in differenceRows would not advance.
                if (s.predictor == 2) differenceRows(block, p, bw, n);
                if (s.predictor == 3) floatPredictRows(block, p, bw, n);
                if (s.compression == 5) block = lzwEncode(block);
                if (s.compression == 32773) block = packBitsEncode(block);
#ifdef TIFF2DPX_HAVE_ZLIB
                if (s.compression == 8) block = deflateEncode(block);
#endif
                counts.push_back(std::uint32_t(block.size()));
                offsets.push_back(blockOffset(b.addBlock(std::move(block))));
            }
    // In ascending order of tags, as TIFF 6.0 wants them (libtiff warns otherwise).
    std::map<std::uint16_t, Entry> tags;
    const auto add = [&](std::uint16_t tag, std::uint16_t type, std::vector<std::uint32_t> v) {
        Entry e{tag, type, {}, std::nullopt};
        for (std::uint32_t x : v) e.values.push_back(Value{x, -1});
        tags[tag] = e;
    };
    add(256, LONG, {std::uint32_t(p.width)});
    add(257, LONG, {std::uint32_t(p.height)});
    add(258, SHORT, std::vector<std::uint32_t>(std::size_t(p.spp), std::uint32_t(p.bits)));
    add(259, SHORT, {std::uint32_t(s.compression)});
    add(262, SHORT, {std::uint32_t(p.photometric)});
    add(274, SHORT, {std::uint32_t(s.orientation)});
    add(277, SHORT, {std::uint32_t(p.spp)});
    add(284, SHORT, {s.separate ? 2u : 1u});
    if (s.predictor != 1) add(317, SHORT, {std::uint32_t(s.predictor)});
    if (p.floats) add(339, SHORT, std::vector<std::uint32_t>(std::size_t(p.spp), 3));
    // Written at whatever length it has, so that a test can give a map of the wrong size.
    if (p.photometric == 3) add(320, SHORT, {p.colourMap.begin(), p.colourMap.end()});
    if (tiled) {
        add(322, SHORT, {std::uint32_t(s.tileWidth)});
        add(323, SHORT, {std::uint32_t(bh)});
        // These are Values from blockOffset, not plain numbers, so they cannot go through add.
        tags[324] = Entry{324, LONG, offsets, std::nullopt};
        add(325, LONG, counts);
    } else {
        add(278, LONG, {std::uint32_t(bh)});
        tags[273] = Entry{273, LONG, offsets, std::nullopt};
        add(279, LONG, counts);
    }
    for (const auto& [tag, e] : tags) b.set(e);
    return b;
}

// Three samples force photometric 2, whatever is passed. For photometric 3 the caller still has to
// fill colourMap.
Picture picture(int bits, int spp, bool little, int photometric, bool floats) {
    Picture p;
    p.bits = bits;
    p.spp = spp;
    p.little = little;
    p.photometric = spp == 3 ? 2 : photometric;
    p.floats = floats;
    fill(p);
    return p;
}

}  // namespace fixture
