#pragma once

// Separate planes (PlanarConfiguration 2) read together: the blocks of one strip or tile, one
// a plane, each decoded by a codec and from an input of its own (the planes may lie anywhere
// in the file), a slice of rows of every plane at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tiff/byte_source.h"
#include "tiff/codecs/codec.h"
#include "tiff/layout.h"
#include "tiff/row_sink.h"
#include "tiff/rows.h"

namespace tiff {

class PlaneReader {
  public:
    // `planeFormat`: a row of one plane of a block; slices of `sliceRows` rows.
    PlaneReader(ByteSource& source, int compression, const RowFormat& planeFormat, int planes,
                std::size_t sliceRows);
    ~PlaneReader();
    bool ready() const { return ready_; }
    // Each plane's codec made again from `setup` (its windowLimit included), the one the
    // blocks of a single plane are decoded with, for a row of one plane of a block.
    void useSetup(const tiff_codecs::CodecSetup& setup);
    // After a plane's block failed: what its codec found, where the status does not say it all.
    Refusal fault() const { return blockFault; }

    // Starts the blocks of one strip or tile, plane 0's first, `rows` rows each.
    void begin(const std::vector<Block>& blocks, std::size_t rows);
    // The next slice of rows of every plane; false when a plane's data end or are damaged
    // first, count 0 at the end.
    bool next(SampleRows& rows, std::size_t& count);

  private:
    class Input;
    struct Plane;
    ByteSource& source;
    RowFormat format;
    std::size_t sliceRows;
    std::size_t rowsLeft = 0;
    bool ready_ = true;
    // ZSTD and LZMA take every block's rows, for their streams to be held to the window limit.
    bool rowsToEveryBlock = false;
    Refusal blockFault = Refusal::None;
    std::vector<std::unique_ptr<Plane>> planes;
};

}  // namespace tiff
