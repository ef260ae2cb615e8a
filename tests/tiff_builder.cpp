/*
 * Turns tag entries and data blocks into the bytes of a TIFF, and pictures into such entries and
 * blocks. Entries refer to blocks by number, and build() turns the numbers into file offsets once
 * it knows where both areas lie. imageTiff cuts the samples into strips with stripBytes, adds each
 * as a block and returns a builder that a test can still alter before calling build(). Entries are
 * written in the order they were set, so callers set tags in ascending order, as TIFF requires.
 */
#include "tiff_builder.h"

#include <algorithm>

namespace fixture {

Value blockOffset(int block) {
    return Value{0, block};
}

// Only the low `bytes` bytes are kept. 0x1234 in 2 bytes gives 34 12 in little-endian order and 12
// 34 in big-endian.
void put(Bytes& out, std::uint64_t value, int bytes, bool littleEndian) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (littleEndian ? i : bytes - 1 - i);
        out.push_back(std::uint8_t(value >> shift));
    }
}

TiffBuilder& TiffBuilder::set(std::uint16_t tag, std::uint16_t type,
                              std::vector<std::uint32_t> values) {
    Entry e{tag, type, {}, std::nullopt};
    for (std::uint32_t v : values) e.values.push_back(Value{v, -1});
    return set(e);
}

// The new entry goes to the end of the last directory, even when it replaces one from the middle;
// only retag sorts.
TiffBuilder& TiffBuilder::set(Entry entry) {
    remove(entry.tag);
    directories.back().push_back(std::move(entry));
    return *this;
}

TiffBuilder& TiffBuilder::remove(std::uint16_t tag) {
    auto& d = directories.back();
    d.erase(std::remove_if(d.begin(), d.end(), [&](const Entry& e) { return e.tag == tag; }),
            d.end());
    return *this;
}

TiffBuilder& TiffBuilder::retag(std::uint16_t from, std::uint16_t to) {
    auto& d = directories.back();
    for (Entry& e : d)
        if (e.tag == from) e.tag = to;
    // The sort is stable, so entries that share a tag keep the order they were appended in.
    std::stable_sort(d.begin(), d.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    return *this;
}

TiffBuilder& TiffBuilder::nextDirectory() {
    directories.emplace_back();
    return *this;
}

int TiffBuilder::addBlock(Bytes bytes) {
    blocks.push_back(std::move(bytes));
    return int(blocks.size()) - 1;
}

namespace {
// The size of one stored number, not of one TIFF value: a RATIONAL is two numbers of 4 bytes here.
int valueBytes(std::uint16_t type) {
    switch (type) {
        case BYTE:
        case ASCII:
        case UNDEFINED:
            return 1;
        case SHORT:
            return 2;
        case LONG8:
            return 8;
        default:
            return 4;  // LONG, and each half of a RATIONAL
    }
}
}  // namespace

// Fills blockAt with one absolute offset per block, in block order, for directoryArea to look up.
Bytes TiffBuilder::blockArea(std::uint64_t base, std::vector<std::uint64_t>& blockAt) const {
    Bytes out;
    blockAt.clear();
    for (const Bytes& b : blocks) {
        blockAt.push_back(base + out.size());
        out.insert(out.end(), b.begin(), b.end());
        // TIFF wants offsets on even bytes. The pad byte is not part of the block, whose byte
        // count stays as the caller recorded it.
        if (out.size() % 2) out.push_back(0);
    }
    return out;
}

// Lays out each directory as count, entries, next-directory field and then the values too long for
// their entries. Positions in `out` are relative to the area, and adding `base` makes them file
// offsets. The length of the result does not depend on blockAt, which build() relies on.
Bytes TiffBuilder::directoryArea(std::uint64_t base, const std::vector<std::uint64_t>& blockAt,
                                 Layout& layout) const {
    // Classic: 2-byte entry counts, 4-byte counts, value fields and offsets; BigTIFF: 8 bytes.
    const int wide = big ? 8 : 4;
    auto resolve = [&](const Value& v) {
        return v.block >= 0 && std::size_t(v.block) < blockAt.size() ? blockAt[v.block] : v.number;
    };
    auto patch = [&](Bytes& out, std::size_t field, std::uint64_t value) {
        Bytes at;
        put(at, value, wide, little);
        std::copy(at.begin(), at.end(), out.begin() + long(field));
    };
    Bytes out;
    layout = Layout{};
    for (const auto& entries : directories) {
        const bool first = layout.directoryAt.empty();
        layout.directoryAt.push_back(base + out.size());
        // A declared count changes this field alone; the entries written below are still the real
        // ones.
        put(out, first && declaredEntries ? *declaredEntries : entries.size(), big ? 8 : 2, little);
        std::vector<std::pair<std::size_t, Bytes>> extra;  // value field position, values
        for (const Entry& e : entries) {
            Bytes data;
            for (const Value& v : e.values) put(data, resolve(v), valueBytes(e.type), little);
            // Two numbers of a RATIONAL count as one value. An overriding count does not change
            // how much data is written.
            const std::uint32_t count = e.count              ? *e.count
                                        : e.type == RATIONAL ? std::uint32_t(e.values.size() / 2)
                                                             : std::uint32_t(e.values.size());
            put(out, e.tag, 2, little);
            put(out, e.type, 2, little);
            put(out, count, wide, little);
            // Values that fit stand in the entry itself, padded with zeros at the end in either
            // byte order. Three SHORTs take 6 bytes, so they go outside a classic entry (4 bytes)
            // but stay inside a BigTIFF one (8 bytes).
            if (data.size() <= std::size_t(wide)) {
                data.resize(std::size_t(wide), 0);
                out.insert(out.end(), data.begin(), data.end());
            } else {
                extra.emplace_back(out.size(), data);
                put(out, 0, wide, little);
            }
        }
        layout.nextFieldAt.push_back(out.size());
        // Zero ends the chain. It stays in the last directory unless a loop target replaces it
        // below.
        put(out, 0, wide, little);
        for (auto& [field, data] : extra) {
            patch(out, field, base + out.size());
            out.insert(out.end(), data.begin(), data.end());
            if (out.size() % 2) out.push_back(0);
        }
    }
    // Links can be filled in only now, when the position of each following directory is known.
    for (std::size_t i = 0; i + 1 < directories.size(); ++i)
        patch(out, layout.nextFieldAt[i], layout.directoryAt[i + 1]);
    if (loopTarget)
        patch(out, layout.nextFieldAt.back(), layout.directoryAt[std::size_t(*loopTarget)]);
    return out;
}

Bytes TiffBuilder::build() const {
    Bytes out;
    out.push_back(little ? 'I' : 'M');
    out.push_back(little ? 'I' : 'M');
    put(out, big ? 43 : 42, 2, little);
    if (big) {
        put(out, 8, 2, little);  // the size of its offsets
        put(out, 0, 2, little);
    }
    const std::uint64_t header = big ? 16 : 8;
    Layout layout;
    std::vector<std::uint64_t> blockAt;
    Bytes first, second;
    if (dirsFirst) {
        // The block offsets depend on the directories' size, and the directories hold those
        // offsets. This first pass, with no block offsets known, serves only to measure; the
        // second writes the same number of bytes with the real offsets.
        const std::size_t dirBytes = directoryArea(header, {}, layout).size();
        second = blockArea(header + dirBytes, blockAt);
        first = directoryArea(header, blockAt, layout);
    } else {
        first = blockArea(header, blockAt);
        second = directoryArea(header + first.size(), blockAt, layout);
    }
    put(out, firstOffset ? *firstOffset : layout.directoryAt[0], big ? 8 : 4, little);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    collectFixture(out);
    return out;
}

std::vector<std::uint16_t> patternSamples(const Image& image) {
    std::vector<std::uint16_t> s(std::size_t(image.width) * image.height * image.spp);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < s.size(); ++i) {
        x = x * 1103515245u + 12345u;  // a simple LCG: every bit pattern turns up
        // The upper half of x is used because the low bits of such a generator repeat after short
        // periods.
        s[i] = std::uint16_t(image.bps == 8 ? (x >> 16) & 0xFF : x >> 16);
    }
    if (!s.empty()) s[0] = image.bps == 8 ? 255 : 65535;  // the extremes, where shifts show
    if (s.size() > 1) s[1] = 0;
    return s;
}

std::vector<std::uint16_t> gradientSamples(const Image& image) {
    std::vector<std::uint16_t> s(std::size_t(image.width) * image.height * image.spp);
    const std::uint32_t mask = image.bps == 8 ? 0xFF : 0xFFFF;
    std::size_t i = 0;
    for (std::uint32_t y = 0; y < std::uint32_t(image.height); ++y)
        for (std::uint32_t x = 0; x < std::uint32_t(image.width); ++x)
            for (std::uint32_t c = 0; c < std::uint32_t(image.spp); ++c)
                s[i++] = std::uint16_t((x * (3 + 2 * c) + y * 7 + c * 20011) & mask);
    if (!s.empty()) s[0] = std::uint16_t(mask);  // the extremes, where shifts show
    if (s.size() > 1) s[1] = 0;
    return s;
}

// The samples must already be filled in, for the rows asked for at least; nothing is generated
// here.
Bytes stripBytes(const Image& image, int firstRow, int rows) {
    Bytes out;
    const std::size_t rowSamples = std::size_t(image.width) * image.spp;
    for (std::size_t i = std::size_t(firstRow) * rowSamples;
         i < std::size_t(firstRow + rows) * rowSamples; ++i)
        put(out, image.samples[i], image.bps / 8, image.littleEndian);
    return out;
}

// Generated samples are left in `image`, so the caller can work out the expected output from them.
TiffBuilder imageTiff(Image& image) {
    if (image.samples.empty()) image.samples = patternSamples(image);
    TiffBuilder b(image.littleEndian);
    const int rps = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    for (int row = 0; row < image.height; row += rps) {
        // The last strip holds what remains: 11 rows at 4 a strip give strips of 4, 4 and 3 rows.
        const int rows = std::min(rps, image.height - row);
        Bytes strip = stripBytes(image, row, rows);
        counts.push_back(std::uint32_t(strip.size()));
        offsets.push_back(blockOffset(b.addBlock(std::move(strip))));
    }
    b.set(256, LONG, {std::uint32_t(image.width)});
    b.set(257, LONG, {std::uint32_t(image.height)});
    b.set(258, SHORT, std::vector<std::uint32_t>(std::size_t(image.spp), image.bps));
    b.set(259, SHORT, {1});
    // 1 is grey with black at zero, 2 is RGB.
    b.set(262, SHORT, {image.spp == 1 ? 1u : 2u});
    b.set(Entry{273, LONG, offsets, std::nullopt});
    b.set(277, SHORT, {std::uint32_t(image.spp)});
    b.set(278, LONG, {std::uint32_t(rps)});
    b.set(279, LONG, counts);
    b.set(284, SHORT, {1});
    return b;
}

// Positions count from 0. Orientations 5 to 8 swap the sides, so the shown picture is h wide and w
// high. With w = 4, h = 3 and orientation 6, stored (0, 0) lands at y = 0, x = 2, the top right
// corner.
void shownPosition(int orientation, int w, int h, int r, int c, int& y, int& x) {
    switch (orientation) {
        case 2:
            y = r, x = w - 1 - c;
            break;
        case 3:
            y = h - 1 - r, x = w - 1 - c;
            break;
        case 4:
            y = h - 1 - r, x = c;
            break;
        case 5:
            y = c, x = r;
            break;
        case 6:
            y = c, x = h - 1 - r;
            break;
        case 7:
            y = w - 1 - c, x = h - 1 - r;
            break;
        case 8:
            y = w - 1 - c, x = r;
            break;
        default:
            y = r, x = c;
            break;
    }
}

}  // namespace fixture
