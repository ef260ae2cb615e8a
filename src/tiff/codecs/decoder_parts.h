#pragma once

// Pieces the strip decoders share: the block reader of compressed bytes and the constructors
// that makeDecoder picks from.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "tiff/codecs/strip_decoder.h"

namespace tiff_codecs {

// Compressed bytes of one strip, read a block at a time so that memory stays constant however
// large the strip.
class CompressedInput {
  public:
    static constexpr std::size_t kBlockBytes = 64 * 1024;

    CompressedInput() : buffer(new unsigned char[kBlockBytes]) {}

    void begin(std::FILE* input, std::uint64_t compressedBytes) {
        file = input;
        remaining = input ? compressedBytes : 0;
        pos = end = buffer.get();
    }
    // The strip's bytes are in memory: nothing is read from a file.
    void beginMemory(const unsigned char* data, std::size_t n) {
        file = nullptr;
        remaining = 0;
        pos = data;
        end = data + n;
    }
    // Moves the unread bytes to the front and tops the buffer up from the file. False when no
    // byte came: the strip's bytes are used up, or the file ends early.
    bool refill();

    // The unread bytes of the buffer; decoders advance pos themselves.
    const unsigned char* pos = nullptr;
    const unsigned char* end = nullptr;

  private:
    std::unique_ptr<unsigned char[]> buffer;
    std::FILE* file = nullptr;
    std::uint64_t remaining = 0;  // bytes of the strip not yet read from the file
};

std::unique_ptr<StripDecoder> makeLzwDecoder();
std::unique_ptr<StripDecoder> makePackBitsDecoder();
// nullptr in a build without zlib.
std::unique_ptr<StripDecoder> makeDeflateDecoder();

}  // namespace tiff_codecs
