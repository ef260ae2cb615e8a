#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tiff/byte_source.h"
#include "tiff/codecs/codec.h"

namespace tiff {

// One block's compressed bytes for a codec: from the byte source a piece at a time, or already
// in memory.
class BlockInput final : public tiff_codecs::PieceSource {
  public:
    // `ownBuffer`: the pieces are read into a buffer of this input's own, not viewed in the
    // source's read-ahead window, which the blocks of separate planes would take turns at.
    void fromSource(ByteSource& source, std::uint64_t offset, std::uint64_t bytes,
                    bool ownBuffer = false);
    void fromMemory(const unsigned char* data, std::size_t bytes);
    // The next n decoded bytes into out; false when the block's data end or are damaged first.
    bool decode(tiff_codecs::Codec& codec, unsigned char* out, std::size_t n);
    // The next piece from the byte source, for a codec that takes them itself.
    bool next(const unsigned char*& data, std::size_t& size) noexcept override;
    // Whether next() stopped for want of memory for a piece, not at the block's end.
    bool outOfMemory() const { return noMemory; }

  private:
    // The bytes of the next piece: what is left of the block, up to a piece's size.
    std::size_t wanted() const;
    // The next piece, of `want` bytes at most: its bytes and how many the file had.
    std::size_t piece(std::size_t want, unsigned char*& data);

    ByteSource* source = nullptr;
    std::uint64_t nextAt = 0, end = 0;
    tiff_codecs::CodecInput in;
    bool own = false;
    bool noMemory = false;
    std::vector<unsigned char> buffer;
};

}  // namespace tiff
