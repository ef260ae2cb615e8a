#pragma once

// Just enough TIFF reading for the codec and colour tests to reach the blocks and fields of a
// file from another writer, apart from the program's reader.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fixture {

class TagReader {
  public:
    // The first directory of the file; ok() is false where it cannot be read.
    explicit TagReader(const std::string& path);
    bool ok() const { return good; }
    bool littleEndian() const { return little; }

    bool has(std::uint16_t tag) const { return fields.count(tag) != 0; }
    // The values of a numeric field (rationals as their quotients); `fallback` if absent.
    std::vector<double> numbers(std::uint16_t tag, std::vector<double> fallback = {}) const;
    double number(std::uint16_t tag, double fallback = 0) const;
    // The bytes of a field as stored (JPEGTables, say).
    std::vector<std::uint8_t> bytes(std::uint16_t tag) const;

    // Strips or tiles, in order.
    bool tiled() const { return has(322); }
    std::size_t blockCount() const;
    std::vector<std::uint8_t> block(std::size_t index) const;

  private:
    struct Field {
        std::uint16_t type;
        std::uint32_t count;
        std::uint32_t at;  // where the values are
    };
    std::uint64_t read(std::uint32_t at, int bytes) const;
    bool good = false;
    bool little = true;
    std::vector<std::uint8_t> file;
    std::map<std::uint16_t, Field> fields;
};

// libtiff's RGBA reading of a TIFF (tiff2rgba, without alpha): its 8-bit RGB samples, row after
// row; empty, with the reason in `whyNot`, where libtiff's tools are missing or refuse the file.
std::vector<std::uint8_t> libtiffRgb(const std::string& tif, std::string& whyNot);

}  // namespace fixture
