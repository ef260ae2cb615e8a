#include "tiff/decode_pipeline.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/checked_size.h"
#include "tiff/codecs/compressions.h"

namespace tiff {

namespace {

using platform::CheckedSize;

// Blocks in one worker's job, at most.
constexpr std::size_t kMaxRunBlocks = 4096;
// A worker's rows decoded at a time before they are copied into the block, at most (rows wider
// than this go straight into the block).
constexpr std::size_t kStageBytes = 64 * 1024;

// The one decoding loop, for the caller's thread and the workers alike: up to `rows` rows into
// `out`, a slice at a time, each slice finished once it is whole. Returns the rows of the slices
// decoded whole.
std::size_t decodeRows(tiff_codecs::Codec& codec, BlockInput& input, unsigned char* out,
                       std::size_t rows, std::size_t sliceRows, const RowFormat& format) {
    std::size_t done = 0;
    while (done < rows) {
        const std::size_t n = std::min(sliceRows, rows - done);
        unsigned char* slice = out + done * format.sampleRowBytes;  // finished rows' place
        if (!input.decode(codec, slice, n * format.rowBytes)) break;
        finishRows(slice, n, format);
        done += n;
    }
    return done;
}

// decodeRows for a worker: each slice decoded and finished a few rows at a time in `stage`, a
// buffer of the worker's own that stays in its cache, then copied into the block in one go. The
// decoder's scattered stores then never wait for lines of the block that the reading thread
// held last; the copy streams them.
std::size_t decodeRowsStaged(tiff_codecs::Codec& codec, BlockInput& input, unsigned char* out,
                             std::size_t rows, std::size_t sliceRows, const RowFormat& format,
                             std::vector<unsigned char>& stage) {
    const std::size_t room = format.rowRoom();
    if (room > kStageBytes) return decodeRows(codec, input, out, rows, sliceRows, format);
    const std::size_t stageRows = kStageBytes / room;
    if (stage.size() < stageRows * room) stage.resize(stageRows * room);
    std::size_t done = 0;
    while (done < rows) {
        const std::size_t n = std::min(sliceRows, rows - done);
        for (std::size_t r = 0; r < n;) {
            const std::size_t k = std::min(stageRows, n - r);
            if (!input.decode(codec, stage.data(), k * format.rowBytes)) return done;
            finishRows(stage.data(), k, format);
            std::memcpy(out + (done + r) * format.sampleRowBytes, stage.data(),
                        k * format.sampleRowBytes);
            r += k;
        }
        done += n;
    }
    return done;
}

}  // namespace

void DecodePipeline::decodePart(tiff_codecs::Codec& own, BlockJob& job, BlockJob::Part& part,
                                std::vector<unsigned char>& stage) const {
    const unsigned char* in = job.compressed.data() + part.inAt;
    unsigned char* out = job.decoded.data() + part.outAt;
    BlockInput input;
    input.fromMemory(in, part.inBytes);
    own.startBlock(part.rows);
    // A codec that decodes a block at once is asked for all its rows; where that fails, the
    // block is decoded again a slice at a time, for the rows before the damage.
    const bool whole = own.decodesWholeBlocks();
    if (whole && input.decode(own, out, part.rows * format.rowRoom())) {
        finishRows(out, part.rows, format);
        part.rowsDecoded = part.rows;
    } else {
        if (whole) {
            input.fromMemory(in, part.inBytes);
            own.startBlock(part.rows);
        }
        part.rowsDecoded = decodeRowsStaged(own, input, out, part.rows, sliceRows, format, stage);
    }
    part.failed = part.rowsDecoded < part.rows;
    part.fault = own.fault();
}

DecodePipeline::DecodePipeline(Layout& blocks, ByteSource& bytes, const BlockDecoding& how,
                               const RowFormat& rowFormat, std::size_t rowsPerSlice,
                               const DecodePolicy& policy)
    : layout(blocks),
      source(bytes),
      format(rowFormat),
      sliceRows(rowsPerSlice),
      decoding(how),
      planes(std::min(blocks.planes(), 3)) {
    // The other planes' codecs are made when they are first decoded here: the workers have
    // their own.
    lanes.resize(std::size_t(planes));
    lanes[0].codec = makeBlockCodec(how);
    ready_ = blocks.planes() <= 3 && lanes[0].codec != nullptr;
    if (ready_ && policy.workers > 0) {
        runBytes = policy.jobBytes;
        startWorkers(policy.workers);
        // The jobs in flight are the workers': fewer where fewer threads could be had.
        inFlight = std::max<std::size_t>(
            std::min<std::size_t>(2, policy.inFlight),
            policy.inFlight * threads.size() / std::max<std::size_t>(1, policy.workers));
    }
}

DecodePipeline::~DecodePipeline() {
    stopWorkers();
}

void DecodePipeline::startWorkers(unsigned count) {
    try {
        threads.reserve(count);
        for (unsigned i = 0; i < count; ++i) threads.emplace_back(&DecodePipeline::work, this);
    } catch (const std::system_error&) {
        // No threads to be had: whatever started carries on, or the blocks are decoded here.
    } catch (const std::bad_alloc&) {
        // No memory for another thread: the same.
    }
}

void DecodePipeline::stopWorkers() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    jobReady.notify_all();
    for (std::thread& t : threads) t.join();
    threads.clear();
    slots.clear();
}

void DecodePipeline::work() {
    // A worker's JPEG decoder takes no stream of several scans: their coefficients would be
    // held by every worker at once. Such a block is decoded here instead (beginBlock).
    // Its codec is made before its first job, in the job's try: no memory for it fails the job
    // as out of memory, as its decoding would.
    std::unique_ptr<tiff_codecs::Codec> own;
    std::vector<unsigned char> stage;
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
        slot->started = true;
        BlockJob& job = *slot->job;
        guard.unlock();
        try {  // the job is this worker's alone until marked done
            if (!own) {
                BlockDecoding mine = decoding;
                mine.codec.coefficientLimit = 1;
                mine.codec.wholeBlockBytes = SIZE_MAX;  // the job holds its blocks whole
                own = makeBlockCodec(mine);
            }
            std::size_t decodedBytes = 0;
            for (const BlockJob::Part& part : job.parts)
                decodedBytes = std::max(
                    decodedBytes,
                    (CheckedSize(part.outAt) + CheckedSize(part.rows) * format.rowRoom()).bytes());
            // The reader's own codec of the same setup was made: none here is for want of memory.
            job.outOfMemory = !own;
            if (own) job.decoded.resize(decodedBytes);
            if (own)
                for (BlockJob::Part& part : job.parts) decodePart(*own, job, part, stage);
        } catch (const std::bad_alloc&) {
            job.outOfMemory = true;  // reported by the reader, as if it had decoded the block
        }
        guard.lock();
        slot->done = true;  // deque elements stay put while others are pushed at the back
        jobDone.notify_all();
    }
}

// The next run of blocks' compressed bytes, read here in reading order (blocks that follow one
// another in the file with one read) and decoded by a worker.
void DecodePipeline::queueRun() {
    std::unique_ptr<BlockJob> job;
    if (spareJobs.empty()) {
        job = std::make_unique<BlockJob>();
    } else {
        job = std::move(spareJobs.back());
        spareJobs.pop_back();
    }
    job->first = nextAhead;
    job->parts.clear();
    job->outOfMemory = false;
    std::size_t inBytes = 0, outBytes = 0;
    const std::size_t room = format.rowRoom();
    do {
        const Block b = layout.block(layout.inReadingOrder(nextAhead));
        const std::size_t rows = std::size_t(b.rows);
        // A byte count past the file's end takes no more room than the file holds: the rest
        // would read as nothing, and decode short, as it would read short.
        const std::int64_t fileSize = source.size();
        const std::uint64_t inFile = fileSize > 0 && b.offset < std::uint64_t(fileSize)
                                         ? std::uint64_t(fileSize) - b.offset
                                         : 0;
        const CheckedSize blockIn = std::min(b.bytes, inFile), blockOut = CheckedSize(rows) * room;
        // A run ends before a block that would take it past its bytes, but holds one at least.
        if (!job->parts.empty() &&
            !(CheckedSize(inBytes) + outBytes + blockIn + blockOut).within(runBytes))
            break;
        BlockJob::Part part;
        part.offset = b.offset;
        part.inAt = inBytes;
        part.inBytes = blockIn.bytes();
        part.rows = rows;
        part.outAt = outBytes;
        job->parts.push_back(part);
        inBytes = (CheckedSize(inBytes) + blockIn).bytes();
        outBytes = (CheckedSize(outBytes) + blockOut).bytes();
        ++nextAhead;
    } while (nextAhead < layout.blocks() && job->parts.size() < kMaxRunBlocks);
    job->compressed.resize(inBytes);
    // Blocks that follow one another in the file are read together; what a cut file lacks
    // decodes short, as it would read short.
    std::vector<BlockJob::Part>& parts = job->parts;
    for (std::size_t i = 0; i < parts.size();) {
        std::size_t j = i + 1;
        while (j < parts.size() && parts[j].offset == parts[j - 1].offset + parts[j - 1].inBytes)
            ++j;
        const std::size_t at = parts[i].inAt;
        const std::size_t span = parts[j - 1].inAt + parts[j - 1].inBytes - at;
        const std::size_t got = source.readAt(parts[i].offset, job->compressed.data() + at, span);
        for (std::size_t k = i; k < j; ++k) {
            BlockJob::Part& p = parts[k];
            p.inBytes = std::min(p.inBytes, (at + got > p.inAt) ? at + got - p.inAt : 0);
        }
        i = j;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        slots.push_back(Slot{std::move(job)});
    }
    jobReady.notify_one();
}

std::unique_ptr<BlockJob> DecodePipeline::takeJob() {
    auto queued = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return slots.size();
    };
    while (nextAhead < layout.blocks() && queued() < inFlight) queueRun();
    std::unique_lock<std::mutex> guard(lock);
    if (slots.empty()) return nullptr;
    jobDone.wait(guard, [&] { return slots.front().done; });
    std::unique_ptr<BlockJob> job = std::move(slots.front().job);
    slots.pop_front();
    return job;
}

BlockJob* DecodePipeline::jobOf(std::int64_t block, std::int64_t setFirst) {
    auto covers = [block](const BlockJob& job) {
        return block >= job.first && block < job.first + std::int64_t(job.parts.size());
    };
    // Jobs wholly before the set hold nothing more that is asked for.
    while (!held.empty() &&
           held.front()->first + std::int64_t(held.front()->parts.size()) <= setFirst) {
        spareJobs.push_back(std::move(held.front()));
        held.pop_front();
    }
    for (const std::unique_ptr<BlockJob>& job : held)
        if (covers(*job)) return job.get();
    if (!held.empty() && held.back()->first > block) return nullptr;
    std::unique_ptr<BlockJob> next = takeJob();
    if (!next) return nullptr;
    held.push_back(std::move(next));
    return covers(*held.back()) ? held.back().get() : nullptr;
}

void DecodePipeline::beginSet(std::int64_t first, std::size_t rows) {
    failedFault = Failure::None;
    if (!threads.empty()) {
        bool inOrder = true, severalScans = false, outOfMemory = false;
        for (int p = 0; p < planes && inOrder; ++p) {
            const std::int64_t block = first + p;
            BlockJob* job = jobOf(block, first);
            inOrder = job != nullptr;
            if (!inOrder) break;
            const std::size_t part = std::size_t(block - job->first);
            inOrder = job->parts[part].rows == rows;
            severalScans = severalScans || job->parts[part].fault == Failure::JpegTooLarge;
            outOfMemory = outOfMemory || job->outOfMemory;
            hands[p] = {job, part};
        }
        if (inOrder && !severalScans && outOfMemory) {  // the set ends there, as out of memory
            ahead = false;
            failed = true;
            failedFault = Failure::OutOfMemory;
            rowsLeft = 0;
            return;
        }
        if (inOrder && !severalScans) {
            ahead = true;
            handedOut = 0;
            return;
        }
        // Asked out of order, or a JPEG stream of several scans: decoded here from now on,
        // the workers' memory given back first.
        held.clear();
        stopWorkers();
        spareJobs.clear();
    }
    ahead = false;
    // Separate planes take turns at their inputs, each in a buffer of its own. Their blocks
    // of one slice are asked for whole, which a codec that decodes them at once (libdeflate)
    // does straight into the slice; larger ones, which it would hold, a slice at a time, but
    // for ZSTD and LZMA, whose streams are held to the window limit by their rows.
    const bool windowed =
        tiff_codecs::compressionRow(decoding.codec.compression).held == tiff_codecs::Held::Window;
    const bool apart = planes > 1;
    for (int p = 0; p < planes; ++p) {
        Lane& lane = lanes[std::size_t(p)];
        if (!lane.codec) lane.codec = makeBlockCodec(decoding);
        const Block b = layout.block(layout.inReadingOrder(first + p));
        if (!apart || rows <= sliceRows || windowed)
            lane.codec->startBlock(rows);
        else
            lane.codec->begin();
        lane.input.fromSource(source, b.offset, b.bytes, apart);
        const std::size_t sliceBytes = (CheckedSize(sliceRows) * format.rowRoom()).bytes();
        if (lane.slice.size() < sliceBytes) lane.slice.resize(sliceBytes);
    }
    rowsLeft = rows;
    failed = false;
}

DecodePipeline::Slice DecodePipeline::next(SampleRows& rows, std::size_t& count) {
    rows.planes = planes;
    rows.stride = format.sampleRowBytes;
    if (ahead) {
        // Every plane's rows decoded whole, a slice at a time, as far as the plane with the
        // fewest goes.
        const BlockJob::Part* fewest = nullptr;
        for (int p = 0; p < planes; ++p) {
            const BlockJob::Part& part = hands[p].job->parts[hands[p].part];
            if (!fewest || part.rowsDecoded < fewest->rowsDecoded) fewest = &part;
        }
        if (handedOut == fewest->rowsDecoded) {
            if (!fewest->failed) return Slice::End;
            failedFault = fewest->fault;
            return Slice::Failed;
        }
        count = std::min(sliceRows, fewest->rowsDecoded - handedOut);
        for (int p = 0; p < planes; ++p) {
            const BlockJob::Part& part = hands[p].job->parts[hands[p].part];
            rows.plane[p] =
                hands[p].job->decoded.data() + part.outAt + handedOut * format.sampleRowBytes;
        }
        handedOut += count;
        return Slice::Rows;
    }
    if (failed) return Slice::Failed;
    if (rowsLeft == 0) return Slice::End;
    const std::size_t n = std::min(sliceRows, rowsLeft);
    for (int p = 0; p < planes; ++p) {
        Lane& lane = lanes[std::size_t(p)];
        if (decodeRows(*lane.codec, lane.input, lane.slice.data(), n, sliceRows, format) < n) {
            failed = true;
            failedFault = lane.input.outOfMemory() ? Failure::OutOfMemory : lane.codec->fault();
            return Slice::Failed;
        }
        rows.plane[p] = lane.slice.data();
    }
    rowsLeft -= n;
    count = n;
    return Slice::Rows;
}

}  // namespace tiff
