#pragma once

#include <cstddef>
#include <cstdint>

namespace tiff {

// Receives a block's rows a slice at a time (16-bit samples in host order). Returns false to
// stop the read, as after a failed write.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual bool rows(unsigned char* samples, std::size_t rowCount) = 0;
    // A piece of a tile: `rowCount` stored rows of `columns` pixels from stored row `firstRow`
    // and column `firstColumn` on, each row `stride` bytes after the one before. Sinks that
    // take rows only in order refuse it.
    virtual bool piece(unsigned char* samples, std::size_t stride, std::int64_t firstRow,
                       std::int64_t firstColumn, std::size_t rowCount, std::size_t columns) {
        (void)samples, (void)stride, (void)firstRow, (void)firstColumn, (void)rowCount,
            (void)columns;
        return false;
    }
};

}  // namespace tiff
