#pragma once

#include <cstddef>

namespace tiff {

// Receives a block's rows a slice at a time (16-bit samples in host order). Returns false to
// stop the read, as after a failed write.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual bool rows(unsigned char* samples, std::size_t rowCount) = 0;
};

}  // namespace tiff
