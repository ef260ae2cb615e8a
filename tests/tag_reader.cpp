/*
 * Loads a whole TIFF into memory and indexes the fields of its first directory, so that later
 * calls look values up by tag without touching the disk. The constructor bounds-checks each field
 * it stores; numbers() and bytes() lean on that, since read() itself checks nothing. block()
 * combines the offset and length fields, and libtiffRgb() uses the same reader on what tiff2rgba
 * wrote, joining its blocks into one run of samples.
 */
#include "tag_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fixture {

namespace {
int typeBytes(std::uint16_t type) {
    switch (type) {
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 1;
    }
}
}  // namespace

TagReader::TagReader(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened leaves `file` empty, and the size test below then ends the
    // constructor with `good` still false.
    file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (file.size() < 8 || (file[0] != 'I' && file[0] != 'M')) return;
    // Must be set before the first read(), which takes its byte order from it.
    little = file[0] == 'I';
    const auto dir = std::uint32_t(read(4, 4));
    if (dir + 2 > file.size()) return;
    const auto n = unsigned(read(dir, 2));
    if (dir + 2 + n * 12ull > file.size()) return;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint32_t e = dir + 2 + i * 12;
        Field f{std::uint16_t(read(e + 2, 2)), std::uint32_t(read(e + 4, 4)), e + 8};
        // Values of up to 4 bytes lie in the entry itself, longer ones at the offset stored there:
        // two SHORTs (4 bytes) stay at e + 8, three (6 bytes) are looked up elsewhere.
        if (std::uint64_t(f.count) * typeBytes(f.type) > 4) f.at = std::uint32_t(read(e + 8, 4));
        if (f.at + std::uint64_t(f.count) * typeBytes(f.type) > file.size()) return;
        fields[std::uint16_t(read(e, 2))] = f;
    }
    // Set last, so a field that runs past the end leaves ok() false although `fields` may already
    // hold earlier entries.
    good = true;
}

// The bytes 01 02 give 0x0201 in a little-endian file and 0x0102 in a big-endian one. The caller
// must have checked the range.
std::uint64_t TagReader::read(std::uint32_t at, int bytes) const {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t(file[at + i]) << (8 * (little ? i : bytes - 1 - i));
    return v;
}

std::vector<double> TagReader::numbers(std::uint16_t tag, std::vector<double> fallback) const {
    const auto it = fields.find(tag);
    if (it == fields.end()) return fallback;
    const Field& f = it->second;
    const int size = typeBytes(f.type);
    std::vector<double> out;
    for (std::uint32_t i = 0; i < f.count; ++i) {
        const std::uint32_t at = f.at + i * size;
        if (f.type == 5)
            out.push_back(double(read(at, 4)) / double(read(at + 4, 4)));
        else
            out.push_back(double(read(at, size)));
    }
    return out;
}

double TagReader::number(std::uint16_t tag, double fallback) const {
    const std::vector<double> v = numbers(tag);
    return v.empty() ? fallback : v[0];
}

std::vector<std::uint8_t> TagReader::bytes(std::uint16_t tag) const {
    const auto it = fields.find(tag);
    if (it == fields.end()) return {};
    const Field& f = it->second;
    return {file.begin() + f.at, file.begin() + f.at + f.count * typeBytes(f.type)};
}

std::size_t TagReader::blockCount() const {
    return numbers(tiled() ? 324 : 273).size();
}

std::vector<std::uint8_t> TagReader::block(std::size_t index) const {
    const std::vector<double> offsets = numbers(tiled() ? 324 : 273);
    const std::vector<double> counts = numbers(tiled() ? 325 : 279);
    // at() throws for an index past the last block, while a block that runs past the file comes
    // back empty.
    const auto at = std::size_t(offsets.at(index));
    const auto n = std::size_t(counts.at(index));
    if (at + n > file.size()) return {};
    return {file.begin() + at, file.begin() + at + n};
}

std::vector<std::uint8_t> libtiffRgb(const std::string& tif, std::string& whyNot) {
    const std::string tool = "/usr/bin/tiff2rgba";
    if (!std::ifstream(tool)) {
        whyNot = "no " + tool + " (libtiff-tools) to read the picture with";
        return {};
    }
    const std::string out = tif + ".rgba.tif";
    if (std::system((tool + " -c none -n '" + tif + "' '" + out + "' 2>/dev/null").c_str()) != 0) {
        std::remove(out.c_str());
        whyNot = "libtiff does not read " + tif;
        return {};
    }
    const TagReader reading(out);
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; reading.ok() && i < reading.blockCount(); ++i) {
        const std::vector<std::uint8_t> strip = reading.block(i);
        rgb.insert(rgb.end(), strip.begin(), strip.end());
    }
    std::remove(out.c_str());
    // Cuts off whatever follows width x height x 3 bytes.
    rgb.resize(std::min(rgb.size(), std::size_t(reading.number(256) * reading.number(257) * 3)));
    if (!rgb.empty() && reading.number(277) == 3) return rgb;
    whyNot = "tiff2rgba wrote no RGB picture of " + tif;
    return {};
}

}  // namespace fixture
