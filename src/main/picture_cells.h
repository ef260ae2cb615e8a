#pragma once

// Cells (packed DPX pixels) moved about by the picture writer: a row mirrored, a column of a
// band turned into a run.

#include <cstddef>
#include <cstring>

namespace picture_cells {

inline void reverseCells(unsigned char* row, std::size_t cells, std::size_t cellBytes) {
    unsigned char t[8];
    for (std::size_t i = 0, j = cells - 1; i < j; ++i, --j) {
        std::memcpy(t, row + i * cellBytes, cellBytes);
        std::memcpy(row + i * cellBytes, row + j * cellBytes, cellBytes);
        std::memcpy(row + j * cellBytes, t, cellBytes);
    }
}

// Column `column` of the band's rows, in the order given, as one run of cells.
template <std::size_t CellBytes>
void gatherColumn(const unsigned char* band, std::size_t rowBytes, std::size_t column,
                  std::size_t rows, bool ascending, unsigned char* run) {
    const unsigned char* from = band + column * CellBytes;
    for (std::size_t j = 0; j < rows; ++j) {
        const std::size_t r = ascending ? j : rows - 1 - j;
        std::memcpy(run + j * CellBytes, from + r * rowBytes, CellBytes);
    }
}

}  // namespace picture_cells
