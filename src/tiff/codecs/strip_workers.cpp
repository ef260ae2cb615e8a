/*
 * Passes jobs from the submitting thread to decoding threads through one deque guarded by a mutex.
 * submit() appends a slot and wakes a worker, work() claims the first unstarted slot and decodes
 * it with the mutex released, and next() waits for the front slot alone, so a later strip that
 * finishes early stays queued. Decoders keep state between calls, so each worker makes its own.
 */
#include "tiff/codecs/strip_workers.h"

#include <new>

namespace tiff_codecs {

void decodeJob(StripDecoder& decoder, StripJob& job) {
    const std::size_t rowBytes = job.format.rowBytes;
    job.decoded.resize(job.rows * rowBytes);
    job.rowsDecoded = 0;
    job.failed = false;
    decoder.beginInMemory(job.compressed.data(), job.compressed.size());
    while (job.rowsDecoded < job.rows) {
        const std::size_t n = std::min(job.sliceRows, job.rows - job.rowsDecoded);
        unsigned char* rows = job.decoded.data() + job.rowsDecoded * rowBytes;
        // With 10 rows and slices of 4, the calls ask for 4, 4 and 2 rows; a failure in the second
        // leaves rowsDecoded at 4.
        if (decoder.fill(rows, n * rowBytes) != DecodeStatus::Ok) {
            job.failed = true;
            return;
        }
        finishRows(rows, n, job.format);
        job.rowsDecoded += n;
    }
}

StripWorkers::StripWorkers(int compression, unsigned count) {
    if (!canDecode(compression)) return;
    try {
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back(&StripWorkers::work, this, compression);
    } catch (const std::system_error&) {
        // No threads to be had: whatever started carries on, or the reader decodes alone.
    }
}

StripWorkers::~StripWorkers() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the mutex, so a worker about to sleep cannot miss it. Unstarted jobs are
        // dropped; a running one finishes before join() returns.
        stopping = true;
    }
    jobReady.notify_all();
    for (std::thread& t : threads) t.join();
}

void StripWorkers::submit(std::unique_ptr<StripJob> job) {
    {
        std::lock_guard<std::mutex> guard(lock);
        slots.push_back(Slot{std::move(job)});
    }
    jobReady.notify_one();
}

std::size_t StripWorkers::queued() const {
    std::lock_guard<std::mutex> guard(lock);
    return slots.size();
}

std::unique_ptr<StripJob> StripWorkers::next() {
    std::unique_lock<std::mutex> guard(lock);
    if (slots.empty()) return nullptr;
    // Needs a running worker: without one no slot is ever marked done and this wait would not end.
    jobDone.wait(guard, [&] { return slots.front().done; });
    std::unique_ptr<StripJob> job = std::move(slots.front().job);
    slots.pop_front();
    return job;
}

void StripWorkers::work(int compression) {
    const std::unique_ptr<StripDecoder> decoder = makeDecoder(compression);
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        Slot* slot = nullptr;
        jobReady.wait(guard, [&] {
            if (stopping) return true;
            for (Slot& s : slots)
                if (!s.started) return true;
            return false;
        });
        if (stopping) return;
        for (Slot& s : slots)
            if (!s.started) {
                slot = &s;
                break;
            }
        // Claimed before the mutex is released, so no other worker takes the same slot.
        slot->started = true;
        StripJob& job = *slot->job;
        guard.unlock();
        try {
            decodeJob(*decoder, job);  // the job is the worker's alone until marked done
        } catch (const std::bad_alloc&) {
            job.outOfMemory = true;  // the reader reports it, as if it had decoded the strip
        }
        guard.lock();
        slot->done = true;  // deque elements stay put while others are pushed at the back
        jobDone.notify_all();
    }
}

}  // namespace tiff_codecs
