#pragma once

#include <cstddef>
#include <cstdint>

namespace tiff {

// Rows of samples as a block hands them on: whole pixels in `plane[0]` (one plane), or the
// three samples of each pixel in three planes of their own (PlanarConfiguration 2). Row r of
// plane p starts at plane[p] + r * stride.
struct SampleRows {
    unsigned char* plane[3] = {};
    int planes = 1;
    std::size_t stride = 0;
};

// What a sink made of what it was handed: written, or the reason it stops the read. A write
// failure is the output's; CannotTake is the reader's fault (samples in a shape or an order the
// sink was not told of), never the file's.
enum class SinkStatus { Written, WriteFailed, CannotTake };

// Receives a block's rows a slice at a time (16-bit samples in host order).
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual SinkStatus rows(unsigned char* samples, std::size_t rowCount) = 0;
    // Whole rows in order, in separate planes. Sinks that take whole pixels only refuse them.
    virtual SinkStatus planeRows(const SampleRows& samples, std::size_t rowCount) {
        (void)samples, (void)rowCount;
        return SinkStatus::CannotTake;
    }
    // A piece of a tile: `rowCount` stored rows of `columns` pixels from stored row `firstRow`
    // and column `firstColumn` on. Sinks that take rows only in order take the pieces of whole
    // rows left to right, or refuse them.
    virtual SinkStatus piece(const SampleRows& samples, std::int64_t firstRow,
                             std::int64_t firstColumn, std::size_t rowCount, std::size_t columns) {
        (void)samples, (void)firstRow, (void)firstColumn, (void)rowCount, (void)columns;
        return SinkStatus::CannotTake;
    }
};

}  // namespace tiff
