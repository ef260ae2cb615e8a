#pragma once

// Compressed strips decoded ahead of the reader on worker threads: strips are independent, and
// inflating them is most of a compressed file's cost. Strips come out in the order they went
// in, each decoded whole, so only a few small strips are held at a time.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tiff/codecs/strip_decoder.h"

namespace tiff_codecs {

struct StripJob {
    // In: the strip's compressed bytes and how its rows are decoded.
    std::uint32_t strip = 0;
    std::vector<unsigned char> compressed;
    std::size_t rows = 0;
    std::size_t sliceRows = 1;  // decoded a slice at a time, as the reader decodes
    RowFormat format;
    // Out: the rows of the slices decoded whole, and whether a slice failed after them.
    std::vector<unsigned char> decoded;
    std::size_t rowsDecoded = 0;
    bool failed = false;
    bool outOfMemory = false;
};

class StripWorkers {
  public:
    // No worker starts when `compression` has no decoder.
    StripWorkers(int compression, unsigned threads);
    ~StripWorkers();
    StripWorkers(const StripWorkers&) = delete;
    StripWorkers& operator=(const StripWorkers&) = delete;

    bool running() const { return !threads.empty(); }
    void submit(std::unique_ptr<StripJob> job);
    // The oldest job, once decoded; nullptr when none is queued.
    std::unique_ptr<StripJob> next();
    std::size_t queued() const;

  private:
    void work(int compression);

    struct Slot {
        std::unique_ptr<StripJob> job;
        bool started = false, done = false;
    };
    mutable std::mutex lock;
    std::condition_variable jobReady, jobDone;
    std::deque<Slot> slots;
    bool stopping = false;
    std::vector<std::thread> threads;
};

// Decodes one job with `decoder`, as the reader would: slice by slice, then each row swapped and
// its predictor undone.
class StripDecoder;
void decodeJob(StripDecoder& decoder, StripJob& job);

}  // namespace tiff_codecs
