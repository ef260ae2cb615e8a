// The format-aware mutator for both fuzz targets, with libFuzzer's own byte mutation where the
// input is not a TIFF whose first directory can be read, and for three mutations in sixteen.
#include <cstddef>
#include <cstdint>

#include "tiff_mutator.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    return fuzzing::mutateTiff(data, size, maxSize, seed, LLVMFuzzerMutate);
}
