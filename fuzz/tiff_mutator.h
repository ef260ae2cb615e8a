#pragma once

// Mutations that know the TIFF format: directory 0 of a classic TIFF or a BigTIFF parsed, its
// entries' types, counts and values set to boundary numbers, the file turned from classic into
// BigTIFF and back, entries dropped or repeated. Byte-level mutation is the caller's fallback.
// Nothing here depends on libFuzzer, so that the unit tests can drive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace fuzzing {

using Bytes = std::vector<std::uint8_t>;

// 0, 1, 2^15, 2^16, 2^31 +/- 1, 2^32 +/- 1, 2^63 +/- 1, 2^64 - 1: written in an entry's
// width, so that a SHORT gets the low 16 bits.
extern const std::uint64_t kBoundaries[14];

struct TiffEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint64_t count;
    std::size_t at;  // the entry's first byte in the file
};

struct TiffDirectory {
    bool little;
    bool big;
    std::size_t at;
    std::vector<TiffEntry> entries;
    std::uint64_t next;  // the next directory's offset

    int countBytes() const { return big ? 8 : 4; }
    int fieldBytes() const { return big ? 8 : 4; }  // the value-or-offset field
    std::size_t fieldAt(const TiffEntry& e) const { return e.at + 4 + std::size_t(countBytes()); }
};

// Directory 0, where its entries lie within the file.
std::optional<TiffDirectory> firstDirectory(const Bytes& file);

// Bytes a value of the type takes; 0 for a type TIFF does not define.
int typeBytes(std::uint16_t type);

enum class EntryPart {
    Type,
    Count,
    Value,  // one element of the values, where they are (in the entry or at its offset)
    Field,  // the value-or-offset field as one number
};

// Sets a part of entry `index` of directory 0 (of Value, element `element`) to `number`, in the
// file's byte order and in the part's width (a RATIONAL's element is its numerator or its
// denominator; a FLOAT or a DOUBLE gets the number as a float). False where the part lies outside
// the file.
bool setEntryPart(Bytes& file, std::size_t index, EntryPart part, std::uint64_t number,
                  std::uint64_t element = 0);

// Rewrites directory 0 in the other format: header, entries, and the offsets of values moved by
// the header's growth (strip and tile offsets and IFD pointers among them). A value that does
// not fit a classic TIFF fails the conversion. Later directories are left out.
bool toBigTiff(Bytes& file);
bool toClassic(Bytes& file);

// Writes directory 0 anew at the end of the file, without entry `index` or with it twice.
bool dropEntry(Bytes& file, std::size_t index);
bool repeatEntry(Bytes& file, std::size_t index);

// One mutation of data[0, size) chosen by `seed`, within maxSize; `fallback` (libFuzzer's own
// mutation, in the targets) where the input is no TIFF or the chosen one does not apply.
using ByteMutator = std::size_t (*)(std::uint8_t* data, std::size_t size, std::size_t maxSize);
std::size_t mutateTiff(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed,
                       ByteMutator fallback);

}  // namespace fuzzing
