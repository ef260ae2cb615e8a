#include "tiff/entry_table.h"

#include <algorithm>

#include "platform/checked_size.h"
#include "tiff/byte_order.h"

namespace tiff {

bool EntryTable::open(ByteSource& from, const TagEntry& e, std::uint32_t n, bool littleEndian) {
    const bool long8 = e.type == kTypeLong8 && e.big;  // no type of a classic file
    if (e.type != kTypeShort && e.type != kTypeLong && !long8) return false;
    if (e.count < n) return false;
    source = &from;
    entry = e;
    entry.list.clear();
    entries = n;
    valueBytes = e.type == kTypeShort ? 2 : e.type == kTypeLong ? 4 : 8;
    little = littleEndian;
    window.clear();
    windowFirst = 0;
    readFailed = false;
    if (valueBytes == 8 && e.count == 1) {  // a LONG8 that stands in a BigTIFF entry
        if (n == 1) window.push_back(e.value);
        return true;
    }
    if (std::uint64_t(e.count) * valueBytes <= 4) {  // the values stand in the entry
        for (std::uint32_t i = 0; i < n; ++i)
            window.push_back(valueBytes == 2 ? get2(e.field + 2 * i, little)
                                             : std::uint32_t(get4(e.field, little)));
        return true;
    }
    // The table must lie in the file before anything is read of it.
    const std::int64_t size = from.size();
    return size >= 0 && (platform::CheckedSize(e.value) + platform::CheckedSize(n) * valueBytes)
                            .within(std::uint64_t(size));
}

std::uint64_t EntryTable::load(std::uint32_t i) {
    windowFirst = i;
    const std::uint32_t n = std::min(kWindowValues, entries - i);
    unsigned char raw[kWindowValues * 8];
    const std::size_t want = std::size_t(n) * valueBytes;
    window.clear();
    if (source->readAt(std::uint64_t(entry.value) + std::uint64_t(i) * valueBytes, raw, want) !=
        want) {
        readFailed = true;
        return 0;
    }
    window.resize(n);
    for (std::uint32_t k = 0; k < n; ++k)
        window[k] = valueBytes == 2   ? get2(raw + 2 * k, little)
                    : valueBytes == 4 ? std::uint32_t(get4(raw + 4 * k, little))
                                      : get8(raw + 8 * k, little);
    return window[0];
}

bool readColorMap(ByteSource& source, const Directory& dir, int bits,
                  std::vector<std::uint16_t>& map) {
    const TagEntry& e = dir[kTagColorMap];
    const std::uint32_t values = 3u << bits;
    // Another length is not a map of these indices; readers differ on what it means.
    if (!e.present || e.type != kTypeShort || e.count != values) return false;
    const std::int64_t size = source.size();
    if (size < 0 || std::uint64_t(e.value) + 2ull * values > std::uint64_t(size)) return false;
    std::vector<unsigned char> raw(2u * values);
    if (source.readAt(e.value, raw.data(), raw.size()) != raw.size()) return false;
    map.resize(values);
    std::uint16_t largest = 0;
    for (std::uint32_t i = 0; i < values; ++i) {
        map[i] = get2(&raw[2 * i], dir.littleEndian);
        largest = std::max(largest, map[i]);
    }
    // A map of 8-bit values, as some writers store it: read as 8-bit levels, as libtiff's RGBA
    // reading, ImageMagick and GraphicsMagick read it, not as a near-black 16-bit one.
    if (largest <= 255)
        for (std::uint16_t& v : map) v = std::uint16_t(v << 8);
    return true;
}

}  // namespace tiff
