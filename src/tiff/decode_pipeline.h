#pragma once

// The decode pipeline: the compressed blocks of the layout in, their decoded and finished rows
// out, in order, a slice at a time. With N workers, blocks are decoded ahead on N threads; with
// 0, each slice is decoded on the caller's thread as it is asked for. Both run the same
// decoding loop, so they give the same rows and fail at the same row.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tiff/block_codec.h"
#include "tiff/budget.h"
#include "tiff/byte_source.h"
#include "tiff/codecs/codec.h"
#include "tiff/layout.h"
#include "tiff/rows.h"

namespace tiff {

// One block's compressed bytes for a codec: from the byte source a piece at a time, or already
// in memory.
class BlockInput final : public tiff_codecs::PieceSource {
  public:
    void fromSource(ByteSource& source, std::uint64_t offset, std::uint64_t bytes);
    void fromMemory(const unsigned char* data, std::size_t bytes);
    // The next n decoded bytes into out; false when the block's data end or are damaged first.
    bool decode(tiff_codecs::Codec& codec, unsigned char* out, std::size_t n);
    // The next piece from the byte source, for a codec that takes them itself.
    bool next(const unsigned char*& data, std::size_t& size) noexcept override;

  private:
    ByteSource* source = nullptr;
    std::uint64_t nextAt = 0, end = 0;
    tiff_codecs::CodecInput in;
};

// A run of blocks, one after another in reading order, decoded by one worker: small blocks
// (a million tiles of 16 x 16) would otherwise cost a hand-over each.
struct BlockJob {
    struct Part {
        // In: where the block's compressed bytes are in the file and in `compressed`, and its
        // rows.
        std::uint64_t offset = 0;
        std::size_t inAt = 0, inBytes = 0, rows = 0;
        // Out: where its rows are in `decoded`, the rows of the slices decoded whole, and
        // whether a slice failed after them.
        std::size_t outAt = 0, rowsDecoded = 0;
        bool failed = false;
        Refusal fault = Refusal::None;  // what the codec found
    };
    std::int64_t first = 0;  // the run's first block, in reading order
    std::vector<Part> parts;
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> decoded;
    bool outOfMemory = false;
};

class DecodePipeline {
  public:
    // No codec for the compression: ready() is false.
    DecodePipeline(Layout& layout, ByteSource& source, const BlockDecoding& decoding,
                   const RowFormat& format, std::size_t sliceRows, const DecodePolicy& policy);
    ~DecodePipeline();
    DecodePipeline(const DecodePipeline&) = delete;
    DecodePipeline& operator=(const DecodePipeline&) = delete;

    bool ready() const { return codec != nullptr; }
    unsigned workerCount() const { return unsigned(threads.size()); }

    // Starts the rows of the block read `block`-th (Layout::inReadingOrder), of `rows` rows
    // from its first.
    void beginBlock(std::int64_t block, std::size_t rows);
    enum class Slice { Rows, End, Failed };
    // The next slice of the block's rows; after Failed, the rows before it are all there are.
    Slice next(unsigned char*& rows, std::size_t& count);
    // After Failed: what the codec found of the block.
    Refusal fault() const { return current ? current->parts[part].fault : codec->fault(); }

  private:
    void startWorkers(unsigned count);
    void stopWorkers();
    void work();
    void queueRun();
    std::unique_ptr<BlockJob> takeJob();
    void decodePart(tiff_codecs::Codec& own, BlockJob& job, BlockJob::Part& part,
                    std::vector<unsigned char>& stage) const;

    Layout& layout;
    ByteSource& source;
    RowFormat format;
    std::size_t sliceRows;
    BlockDecoding decoding;
    std::unique_ptr<tiff_codecs::Codec> codec;

    // Decoding here: the block's input, its rows left, and one slice of rows.
    BlockInput input;
    std::size_t rowsLeft = 0;
    bool failed = false;
    std::vector<unsigned char> slice;

    // Decoding ahead: the job of the current block, the block's part of it, and what that has
    // handed out.
    std::unique_ptr<BlockJob> current;
    std::size_t part = 0;
    std::size_t handedOut = 0;
    std::size_t runBytes = 0;
    std::vector<std::unique_ptr<BlockJob>> spareJobs;
    std::size_t inFlight = 0;
    std::int64_t nextAhead = 0;

    struct Slot {
        std::unique_ptr<BlockJob> job;
        bool started = false, done = false;
    };
    std::mutex lock;
    std::condition_variable jobReady, jobDone;
    std::deque<Slot> slots;
    bool stopping = false;
    std::vector<std::thread> threads;
};

}  // namespace tiff
