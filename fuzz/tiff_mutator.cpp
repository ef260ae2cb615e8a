#include "tiff_mutator.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

namespace fuzzing {

const std::uint64_t kBoundaries[14] = {
    0,
    1,
    std::uint64_t(1) << 15,
    std::uint64_t(1) << 16,
    (std::uint64_t(1) << 31) - 1,
    std::uint64_t(1) << 31,
    (std::uint64_t(1) << 31) + 1,
    (std::uint64_t(1) << 32) - 1,
    std::uint64_t(1) << 32,
    (std::uint64_t(1) << 32) + 1,
    (std::uint64_t(1) << 63) - 1,
    std::uint64_t(1) << 63,
    (std::uint64_t(1) << 63) + 1,
    ~std::uint64_t(0),
};

namespace {

std::uint64_t get(const Bytes& f, std::size_t at, int bytes, bool little) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= std::uint64_t(f[at + std::size_t(i)]) << (8 * (little ? i : bytes - 1 - i));
    return v;
}

void put(Bytes& f, std::size_t at, std::uint64_t v, int bytes, bool little) {
    for (int i = 0; i < bytes; ++i)
        f[at + std::size_t(i)] = std::uint8_t(v >> (8 * (little ? i : bytes - 1 - i)));
}

void append(Bytes& f, std::uint64_t v, int bytes, bool little) {
    f.resize(f.size() + std::size_t(bytes));
    put(f, f.size() - std::size_t(bytes), v, bytes, little);
}

// An entry apart from the file: its value-or-offset field as stored.
struct Record {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    Bytes field;
};

std::vector<Record> records(const Bytes& file, const TiffDirectory& dir) {
    std::vector<Record> out;
    for (const TiffEntry& e : dir.entries) {
        const auto at = long(dir.fieldAt(e));
        out.push_back({e.tag, e.type, e.count,
                       Bytes(file.begin() + at, file.begin() + at + dir.fieldBytes())});
    }
    return out;
}

// Appends a directory of the records (on a word boundary, as TIFF 6.0 asks) and points the
// header at it.
bool appendDirectory(Bytes& file, bool big, bool little, const std::vector<Record>& entries,
                     std::uint64_t next) {
    if (file.size() % 2) file.push_back(0);
    const std::uint64_t at = file.size();
    if (!big && (at > 0xFFFFFFFFu || entries.size() > 0xFFFF)) return false;
    const int wide = big ? 8 : 4;
    append(file, entries.size(), big ? 8 : 2, little);
    for (const Record& r : entries) {
        append(file, r.tag, 2, little);
        append(file, r.type, 2, little);
        append(file, r.count, wide, little);
        file.insert(file.end(), r.field.begin(), r.field.end());
    }
    append(file, next, wide, little);
    put(file, big ? 8 : 4, at, wide, little);
    return true;
}

// The tags whose values are file offsets: strips, tiles, free space, the JPEG interchange
// stream, sub-directories and the Exif, GPS and interoperability directories.
bool holdsOffsets(std::uint16_t tag) {
    switch (tag) {
        case 273:
        case 288:
        case 324:
        case 330:
        case 513:
        case 34665:
        case 34853:
        case 40965:
            return true;
        default:
            return false;
    }
}

bool wideInteger(std::uint16_t type) {
    return type == 16 || type == 17 || type == 18;  // LONG8, SLONG8, IFD8
}

// The bytes of an entry's values, in the entry or at its offset; missing bytes as zeros.
std::optional<Bytes> valueBytes(const Bytes& file, const TiffDirectory& dir, const Record& r) {
    const std::uint64_t size = r.count * std::uint64_t(typeBytes(r.type));
    if (typeBytes(r.type) == 0 || r.count > file.size() || size > file.size()) return std::nullopt;
    if (size <= std::uint64_t(dir.fieldBytes()))
        return Bytes(r.field.begin(), r.field.begin() + long(size));
    const std::uint64_t at = get(r.field, 0, dir.fieldBytes(), dir.little);
    Bytes out(std::size_t(size), 0);
    if (at < file.size()) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(size, file.size() - at));
        std::memcpy(out.data(), file.data() + at, n);
    }
    return out;
}

// Stores `values` for the record in a field of `wide` bytes: in it when they fit, else
// appended to the file with the field holding their offset.
void storeValues(Bytes& file, Record& r, const Bytes& values, int wide, bool little) {
    r.field.assign(std::size_t(wide), 0);
    if (values.size() <= std::size_t(wide)) {
        std::copy(values.begin(), values.end(), r.field.begin());
        return;
    }
    if (file.size() % 2) file.push_back(0);
    put(r.field, 0, file.size(), wide, little);
    file.insert(file.end(), values.begin(), values.end());
}

// An integer array re-encoded as `toBytes`-wide elements, each moved by `shift`; false where one
// does not fit.
bool reencode(const Bytes& values, int fromBytes, int toBytes, std::int64_t shift, bool little,
              Bytes& out) {
    out.clear();
    for (std::size_t i = 0; i + std::size_t(fromBytes) <= values.size();
         i += std::size_t(fromBytes)) {
        const std::uint64_t v = get(values, i, fromBytes, little) + std::uint64_t(shift);
        if (toBytes < 8 && v >> (8 * toBytes) != 0) return false;
        append(out, v, toBytes, little);
    }
    return true;
}

Bytes header(bool little, bool big) {
    Bytes h;
    h.push_back(little ? 'I' : 'M');
    h.push_back(little ? 'I' : 'M');
    append(h, big ? 43 : 42, 2, little);
    if (big) {
        append(h, 8, 2, little);
        append(h, 0, 2, little);
    }
    append(h, 0, big ? 8 : 4, little);  // directory 0's offset, set by appendDirectory
    return h;
}

bool rewriteDirectory(Bytes& file, std::size_t index, bool repeat) {
    const auto dir = firstDirectory(file);
    if (!dir || index >= dir->entries.size()) return false;
    std::vector<Record> entries = records(file, *dir);
    if (repeat)
        entries.insert(entries.begin() + long(index), entries[index]);
    else
        entries.erase(entries.begin() + long(index));
    return appendDirectory(file, dir->big, dir->little, entries, dir->next);
}

}  // namespace

int typeBytes(std::uint16_t type) {
    switch (type) {
        case 1:  // BYTE
        case 2:  // ASCII
        case 6:  // SBYTE
        case 7:  // UNDEFINED
            return 1;
        case 3:  // SHORT
        case 8:  // SSHORT
            return 2;
        case 4:   // LONG
        case 9:   // SLONG
        case 11:  // FLOAT
        case 13:  // IFD
            return 4;
        case 5:   // RATIONAL
        case 10:  // SRATIONAL
        case 12:  // DOUBLE
        case 16:  // LONG8
        case 17:  // SLONG8
        case 18:  // IFD8
            return 8;
        default:
            return 0;
    }
}

std::optional<TiffDirectory> firstDirectory(const Bytes& file) {
    if (file.size() < 8 || file[0] != file[1] || (file[0] != 'I' && file[0] != 'M'))
        return std::nullopt;
    TiffDirectory dir{};
    dir.little = file[0] == 'I';
    const std::uint64_t version = get(file, 2, 2, dir.little);
    if (version != 42 && version != 43) return std::nullopt;
    dir.big = version == 43;
    if (dir.big && file.size() < 16) return std::nullopt;
    const std::uint64_t at = dir.big ? get(file, 8, 8, dir.little) : get(file, 4, 4, dir.little);
    const std::uint64_t countBytes = dir.big ? 8 : 2, entryBytes = dir.big ? 20 : 12;
    if (at > file.size() || file.size() - at < countBytes) return std::nullopt;
    const std::uint64_t n = get(file, std::size_t(at), int(countBytes), dir.little);
    if (n > (file.size() - at - countBytes) / entryBytes) return std::nullopt;
    dir.at = std::size_t(at);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::size_t e = std::size_t(at + countBytes + i * entryBytes);
        dir.entries.push_back({std::uint16_t(get(file, e, 2, dir.little)),
                               std::uint16_t(get(file, e + 2, 2, dir.little)),
                               get(file, e + 4, dir.countBytes(), dir.little), e});
    }
    const std::size_t nextAt = std::size_t(at + countBytes + n * entryBytes);
    dir.next = nextAt + std::size_t(dir.fieldBytes()) <= file.size()
                   ? get(file, nextAt, dir.fieldBytes(), dir.little)
                   : 0;
    return dir;
}

bool setEntryPart(Bytes& file, std::size_t index, EntryPart part, std::uint64_t number,
                  std::uint64_t element) {
    const auto dir = firstDirectory(file);
    if (!dir || index >= dir->entries.size()) return false;
    const TiffEntry& e = dir->entries[index];
    switch (part) {
        case EntryPart::Type:
            put(file, e.at + 2, number, 2, dir->little);
            return true;
        case EntryPart::Count:
            put(file, e.at + 4, number, dir->countBytes(), dir->little);
            return true;
        case EntryPart::Field:
            put(file, dir->fieldAt(e), number, dir->fieldBytes(), dir->little);
            return true;
        case EntryPart::Value:
            break;
    }
    const int size = typeBytes(e.type);
    if (size == 0) return false;
    const bool rational = e.type == 5 || e.type == 10;
    const int width = rational ? 4 : size;
    const std::uint64_t elements = rational ? 2 * e.count : e.count;
    if (element >= elements) return false;
    const bool inEntry = e.count <= std::uint64_t(dir->fieldBytes() / size);
    const std::uint64_t base =
        inEntry ? dir->fieldAt(e) : get(file, dir->fieldAt(e), dir->fieldBytes(), dir->little);
    if (base > file.size() || element > (file.size() - base) / std::uint64_t(width) ||
        base + (element + 1) * std::uint64_t(width) > file.size())
        return false;
    std::uint64_t bits = number;
    if (e.type == 11) {
        const float f = float(number);
        std::uint32_t b32;
        std::memcpy(&b32, &f, 4);
        bits = b32;
    } else if (e.type == 12) {
        const double d = double(number);
        std::memcpy(&bits, &d, 8);
    }
    put(file, std::size_t(base + element * std::uint64_t(width)), bits, width, dir->little);
    return true;
}

bool toBigTiff(Bytes& file) {
    const auto dir = firstDirectory(file);
    if (!dir || dir->big) return false;
    // The 16-byte header moves every byte after the classic one's 8 by 8.
    constexpr std::int64_t kShift = 8;
    Bytes out = header(dir->little, true);
    out.insert(out.end(), file.begin() + 8, file.end());
    std::vector<Record> entries = records(file, *dir);
    for (Record& r : entries) {
        const int size = typeBytes(r.type);
        const auto values = valueBytes(file, *dir, r);
        if (holdsOffsets(r.tag) && values && (r.type == 3 || r.type == 4 || r.type == 13)) {
            Bytes moved;
            reencode(*values, size, 8, kShift, dir->little, moved);
            r.type = r.type == 13 ? 18 : 16;
            storeValues(out, r, moved, 8, dir->little);
        } else if (size != 0 && r.count * std::uint64_t(size) <= 8 && values) {
            storeValues(out, r, *values, 8, dir->little);
        } else if (size != 0 && r.count <= 0xFFFFFFFFu) {
            // Out of line in both: only the offset moves.
            const std::uint64_t at = get(r.field, 0, 4, dir->little);
            r.field.assign(8, 0);
            put(r.field, 0, at + kShift, 8, dir->little);
        } else {
            r.field.resize(8, 0);  // a type of unknown size: the field as it was
        }
    }
    if (!appendDirectory(out, true, dir->little, entries, 0)) return false;
    file = std::move(out);
    return true;
}

bool toClassic(Bytes& file) {
    const auto dir = firstDirectory(file);
    if (!dir || !dir->big) return false;
    // Eight bytes of padding after the 8-byte header keep every offset where it was.
    Bytes out = header(dir->little, false);
    out.resize(16, 0);
    out.insert(out.end(), file.begin() + 16, file.end());
    std::vector<Record> entries = records(file, *dir);
    for (Record& r : entries) {
        if (r.count > 0xFFFFFFFFu) return false;
        const int size = typeBytes(r.type);
        const auto values = valueBytes(file, *dir, r);
        if (wideInteger(r.type)) {
            // Classic TIFF has no 8-byte integers: 4-byte ones where every value fits.
            Bytes narrow;
            if (!values || !reencode(*values, 8, 4, 0, dir->little, narrow)) return false;
            r.type = r.type == 16 ? 4 : r.type == 17 ? 9 : 13;
            storeValues(out, r, narrow, 4, dir->little);
        } else if (size != 0 && r.count * std::uint64_t(size) <= 8 && values) {
            storeValues(out, r, *values, 4, dir->little);
        } else if (size != 0) {
            const std::uint64_t at = get(r.field, 0, 8, dir->little);
            if (at > 0xFFFFFFFFu) return false;
            r.field.resize(4);
            put(r.field, 0, at, 4, dir->little);
        } else {
            r.field.resize(4);
        }
    }
    if (out.size() > 0xFFFFFFFFu || !appendDirectory(out, false, dir->little, entries, 0))
        return false;
    file = std::move(out);
    return true;
}

bool dropEntry(Bytes& file, std::size_t index) {
    return rewriteDirectory(file, index, false);
}

bool repeatEntry(Bytes& file, std::size_t index) {
    return rewriteDirectory(file, index, true);
}

std::size_t mutateTiff(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed,
                       ByteMutator fallback) {
    std::minstd_rand rng(seed);
    const auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : std::uint64_t(rng()) % n; };
    Bytes file(data, data + size);
    const auto dir = firstDirectory(file);
    const std::uint64_t choice = pick(16);
    if (!dir || dir->entries.empty() || choice >= 13) return fallback(data, size, maxSize);
    const std::size_t index = std::size_t(pick(dir->entries.size()));
    const TiffEntry& e = dir->entries[index];
    const std::uint64_t boundary = kBoundaries[pick(std::size(kBoundaries))];
    bool done = false;
    if (choice < 2) {
        // A boundary type, or one of the types TIFF defines (1 to 13, 16 to 18).
        const std::uint64_t defined = 1 + pick(16);
        done = setEntryPart(file, index, EntryPart::Type,
                            pick(2)        ? boundary
                            : defined > 13 ? defined + 2
                                           : defined);
    } else if (choice < 4) {
        done = setEntryPart(file, index, EntryPart::Count, boundary);
    } else if (choice < 9) {
        const std::uint64_t elements = e.type == 5 || e.type == 10 ? 2 * e.count : e.count;
        done = (pick(4) != 0 && setEntryPart(file, index, EntryPart::Value, boundary,
                                             pick(std::min<std::uint64_t>(elements, 64)))) ||
               setEntryPart(file, index, EntryPart::Field, boundary);
    } else if (choice < 11) {
        done = dir->big ? toClassic(file) : toBigTiff(file);
    } else if (choice < 12) {
        done = dropEntry(file, index);
    } else {
        done = repeatEntry(file, index);
    }
    if (!done || file.size() > maxSize) return fallback(data, size, maxSize);
    std::memcpy(data, file.data(), file.size());
    return file.size();
}

}  // namespace fuzzing
