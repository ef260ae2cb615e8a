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
#include "tiff/block_input.h"
#include "tiff/budget.h"
#include "tiff/byte_source.h"
#include "tiff/codecs/codec.h"
#include "tiff/layout.h"
#include "tiff/row_sink.h"
#include "tiff/rows.h"

namespace tiff {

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
        Failure fault = Failure::None;  // what the codec found
    };
    std::int64_t first = 0;  // the run's first block, in reading order
    std::vector<Part> parts;
    std::vector<unsigned char> compressed;
    std::vector<unsigned char> decoded;
    bool outOfMemory = false;
};

// Blocks are begun a set at a time: the block of every plane of one strip or tile (the
// layout's reading order puts them one after another), one block where the planes are
// together.
class DecodePipeline {
  public:
    // No codec for the compression: ready() is false.
    DecodePipeline(Layout& layout, ByteSource& source, const BlockDecoding& decoding,
                   const RowFormat& format, std::size_t sliceRows, const DecodePolicy& policy);
    ~DecodePipeline();
    DecodePipeline(const DecodePipeline&) = delete;
    DecodePipeline& operator=(const DecodePipeline&) = delete;

    bool ready() const { return ready_; }
    unsigned workerCount() const { return unsigned(threads.size()); }

    // Starts the rows of the set whose first block is read `first`-th
    // (Layout::inReadingOrder), of `rows` rows from its first.
    void beginSet(std::int64_t first, std::size_t rows);
    enum class Slice { Rows, End, Failed };
    // The next slice of the set's rows, of every plane; after Failed, the rows before it are all
    // there are.
    Slice next(SampleRows& rows, std::size_t& count);
    // After Failed: what the codec found of the block.
    Failure fault() const { return failedFault; }

  private:
    // Decoding here, a lane a plane: its block's input, codec, and one slice of its rows.
    struct Lane {
        std::unique_ptr<tiff_codecs::Codec> codec;
        BlockInput input;
        std::vector<unsigned char> slice;
    };
    // Decoding ahead: the job that holds a plane's block of the set, and its part there.
    struct Hand {
        BlockJob* job = nullptr;
        std::size_t part = 0;
    };

    void startWorkers(unsigned count);
    void stopWorkers();
    void work();
    void queueRun();
    std::unique_ptr<BlockJob> takeJob();
    // The job of block `block` in reading order, taken from the workers in order, those before
    // the set beginning at `setFirst` let go; null where it does not come next.
    BlockJob* jobOf(std::int64_t block, std::int64_t setFirst);
    void decodePart(tiff_codecs::Codec& own, BlockJob& job, BlockJob::Part& part,
                    std::vector<unsigned char>& stage) const;

    Layout& layout;
    ByteSource& source;
    RowFormat format;
    std::size_t sliceRows;
    BlockDecoding decoding;
    int planes = 1;
    bool ready_ = false;
    Failure failedFault = Failure::None;

    // Decoding here: the set's rows left.
    std::vector<Lane> lanes;
    std::size_t rowsLeft = 0;
    bool failed = false;

    // Decoding ahead: the jobs that hold the current set's blocks, and each plane's hand.
    std::deque<std::unique_ptr<BlockJob>> held;
    Hand hands[3];
    bool ahead = false;  // the set begun is handed out from the workers' jobs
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
