#include "tiff/budget.h"

#include <algorithm>

#include "platform/checked_size.h"
#include "tiff/codecs/codec.h"
#include "tiff/codecs/compressions.h"
#include "tiff/codecs/jpeg.h"

namespace tiff {

namespace {

// Three parts, each bounded on its own: the fixed set, in 8 MiB at one core whatever the
// picture's area; on top of it, what a stream declares it needs (kStreamStateLimit); and the
// blocks the workers decode, a few MiB a worker.
//
// The fixed set. Rows that cannot be cut (a row of the picture as decoded and as the sink keeps
// it) and the blocks decoded ahead share kRowBytes; about 4.5 MiB of the 8 MiB go to the program
// and its libraries and to the fixed buffers (the read-ahead window, the writer's batch); the
// widest rows it lets through peak at 7.9 MiB.
constexpr std::uint64_t kSliceBytes = 1 << 20;  // rows decoded and handed on at a time
constexpr std::uint64_t kRowBytes = 3584 << 10;
// The pieces of tiles the sink holds side by side, at most.
constexpr std::uint64_t kPieceBytes = 1 << 20;
constexpr std::uint64_t kPieceSlack = 512 << 10;
// A row of uncompressed tiles read with one read, at most.
constexpr std::uint64_t kChunkReadBytes = 512 << 10;
// A row of small tiles that the sink holds to put whole rows together, at most.
constexpr std::uint64_t kTileRowsBytes = 1 << 20;
// The turned columns a quarter turn moves beside its band, at most; and the least band it is
// left beside a row of tiles read at once.
constexpr std::uint64_t kTurnRunBytes = 256 << 10;
constexpr std::uint64_t kLeastTurnBand = 384 << 10;

// The workers' blocks. Blocks queued or decoded: the room the fixed set leaves them, at most
// kAheadBytes, and kWorkerBytes more a worker, which keeps each busy.
constexpr std::uint64_t kAheadBytes = 3 << 20;
constexpr std::uint64_t kWorkerBytes = 2 << 20;
constexpr unsigned kMaxWorkers = 64;
// Blocks ahead are small (at most this decoded, from at most twice it), or a stream's own large
// ones (a strip of many rows, up to kLargeBlockBytes decoded), which each worker decodes whole,
// one a worker and one more in flight, within kStreamStateLimit in all. Larger ones, a picture in a
// few strips, are decoded inline, a slice at a time.
constexpr std::uint64_t kSmallBlockBytes = 1 << 20;
constexpr std::uint64_t kLargeBlockBytes = 16 << 20;
// Small blocks go to the workers in runs of about this many bytes, compressed and decoded: a
// hand-over costs more than decoding a few hundred bytes.
constexpr std::uint64_t kRunBytes = 64 << 10;
// Jobs in flight a worker, at most: more do not pay.
constexpr std::size_t kJobsPerWorker = 4;
// The planes' blocks of a strip or tile, each decoded whole by the workers, together at most.
constexpr std::uint64_t kPlaneBlocksBytes = 1 << 20;
constexpr int kMaxPlanes = 3;  // the gate lets one or three samples through

using platform::CheckedSize;

// Bytes of `rows` rows of `rowBytes`: the layout bounds both, the product is checked all the same.
std::uint64_t bytesOf(std::uint64_t rows, std::uint64_t rowBytes) {
    return (CheckedSize(rows) * rowBytes).value();
}

std::size_t rowsOf(std::uint64_t sliceBytes, std::uint64_t rowBytes) {
    return std::size_t(
        std::max<std::uint64_t>(1, sliceBytes / std::max<std::uint64_t>(rowBytes, 1)));
}

}  // namespace

DecodePolicy decodePolicy(int compression, Layout& layout, std::uint64_t rowBytes, unsigned cores,
                          std::uint64_t aheadBytes) {
    DecodePolicy none;
    const tiff_codecs::CompressionRow& row = tiff_codecs::compressionRow(compression);
    if (!row.workersPay || !row.built || cores < 2) return none;
    const std::int64_t rps = layout.rowsPerBlock();
    if (rps <= 0 || layout.blocks() < 2 || !layout.hasByteCounts()) return none;
    const unsigned workers = std::min(cores, kMaxWorkers);
    const std::uint64_t blockBytes = bytesOf(std::uint64_t(rps), rowBytes);
    const std::uint64_t largest = layout.largestByteCount();
    // Some decoders keep memory of their own (JPEG about 16 rows of the block's width, a row of
    // MCUs and its upsampling; LZMA and WebP about the block): each worker's is counted too.
    const std::uint64_t own = workers * tiff_codecs::ownBytes(compression, std::size_t(rowBytes),
                                                              std::size_t(blockBytes));
    const std::uint64_t jobBytes = std::max(blockBytes + largest, kRunBytes);
    std::uint64_t room = aheadBytes + std::uint64_t(workers) * kWorkerBytes;
    std::size_t most = kJobsPerWorker * workers;
    if (blockBytes > kSmallBlockBytes || largest > 2 * kSmallBlockBytes) {
        // A stream's large blocks, as it declares them, within the stream's allotment.
        if (blockBytes > kLargeBlockBytes || largest > 2 * blockBytes + kRunBytes) return none;
        room = tiff_codecs::kStreamStateLimit;
        most = workers + 1;
    }
    if (own >= room) return none;
    std::size_t inFlight = std::size_t(std::min<std::uint64_t>(most, (room - own) / jobBytes));
    // Runs are long enough that two a worker keep them busy.
    if (jobBytes == kRunBytes) inFlight = std::min<std::size_t>(inFlight, 2 * workers);
    if (inFlight < 2) return none;
    return {unsigned(std::min<std::size_t>(inFlight, workers)), inFlight, std::size_t(jobBytes)};
}

Budget planBudget(const BudgetRequest& r, Layout& layout) {
    Budget b;
    const int planes = layout.planes();
    const std::uint64_t blockRows = bytesOf(std::uint64_t(planes), r.blockRow);
    const bool jpeg =
        tiff_codecs::compressionRow(r.compression).held == tiff_codecs::Held::Coefficients;
    const bool coefficientsHeld = jpeg && r.severalScans;  // a first stream's, decoded inline
    // A row that cannot be cut and does not fit is refused, never allocated. A JPEG decoder's
    // own rows need no room of their own here: a JPEG stream is at most 65535 pixels wide, whose
    // rows the bound holds (65000-wide YCbCr strips peak at 7.8 MiB).
    const CheckedSize cannotCut =
        CheckedSize(std::max(r.rowBytes, blockRows)) + r.sinkRow + r.codecRows;
    if (!cannotCut.within(kRowBytes)) {
        b.tooWide = true;
        return b;
    }
    const std::uint64_t rows = cannotCut.value();
    // What a stream declares it holds (a ZSTD window, an LZMA dictionary, a WebP block's
    // picture, a JPEG stream's coefficients) is on top of the fixed set, as it declares it.
    b.windowBytes = b.webpHeldLimit = tiff_codecs::kStreamStateLimit;
    // Separate planes are decoded side by side, each plane's stream with a window of its own:
    // together within the limit (a power of two, as ZSTD's window bound is).
    while (b.windowBytes > 1 && !(CheckedSize(b.windowBytes) * std::uint64_t(planes))
                                     .within(tiff_codecs::kStreamStateLimit))
        b.windowBytes /= 2;
    if (jpeg) b.jpegCoefficients = tiff_codecs::kJpegCoefficientLimit;
    // Uncompressed blocks side by side: a band of about 1 MiB of the picture's rows, or of the
    // blocks' rows where they are wider (a tile may be far wider than the picture); the sink
    // puts tiles' pieces together into as many whole rows.
    b.bandRows =
        rowsOf(kSliceBytes, std::max(r.rowBytes, blockRows) + (layout.tiled() ? r.sinkRow : 0));
    const bool tilesOrPlanes = layout.tiled() || planes > 1;
    b.sliceRows = rowsOf(kSliceBytes, tilesOrPlanes ? r.blockRow : r.rowBytes);
    // Tiles through a codec come a tile at a time. Where a row of them is small, the sink holds
    // it whole; else two pieces side by side, of so many rows that they take at most
    // kPieceBytes.
    std::uint64_t pieces = 0;
    if (r.decoded && layout.tiled()) {
        const std::uint64_t tileRows = std::uint64_t(layout.rowsPerBlock());
        const std::uint64_t rowOfTiles = bytesOf(tileRows, r.sinkRow);
        if (planes == 1 && tileRows <= b.sliceRows && rowOfTiles <= kTileRowsBytes) {
            b.wholeTileRows = true;
            pieces = rowOfTiles;
        } else {
            const std::uint64_t pieceRow = std::max<std::uint64_t>(
                1, bytesOf(2 * std::uint64_t(layout.columnsPerBlock()), r.sinkPixel));
            b.pieceRows = rowsOf(kPieceBytes, pieceRow);
            pieces = bytesOf(std::min<std::uint64_t>(b.pieceRows, tileRows), pieceRow);
            pieces -= std::min(pieces, kPieceSlack);  // the fixed buffers' room covers this much
        }
    } else if (layout.tiled()) {  // uncompressed tiles' pieces put together into whole rows
        pieces = bytesOf(b.bandRows, r.sinkRow);
        if (planes == 1) b.chunkBytes = std::size_t(kChunkReadBytes);
    }
    auto left = [](std::uint64_t used) { return kRowBytes - std::min(kRowBytes, used); };
    // A quarter turn's band gives way to a row of uncompressed tiles read at once, down to the
    // least.
    std::uint64_t turn = 0;
    if (r.turnBand > 0) {
        std::uint64_t band = r.turnBand;
        if (b.chunkBytes > 0)
            band = std::max(kLeastTurnBand,
                            std::min(band, left(rows + pieces + b.chunkBytes + kTurnRunBytes)));
        b.turnBand = std::size_t(band);
        turn = band + kTurnRunBytes;
    }
    const std::uint64_t used = rows + pieces + turn;
    // A first JPEG stream of several scans is decoded here: workers would each hold its
    // coefficients.
    if (!r.decoded || coefficientsHeld) return b;
    // Wide rows, the sink's pieces and turn, and the blocks decoded ahead share the room.
    b.decode = decodePolicy(r.compression, layout, r.blockRow, r.workers,
                            std::min(kAheadBytes, left(used)));
    if (planes == 1) return b;
    const std::uint64_t blockBytes = bytesOf(std::uint64_t(layout.rowsPerBlock()), r.blockRow);
    b.planesAhead = planes <= kMaxPlanes && b.decode.workers > 0 &&
                    bytesOf(blockBytes, std::uint64_t(planes)) <= kPlaneBlocksBytes;
    if (!b.planesAhead) {  // decoded inline, a slice of every plane
        b.decode = DecodePolicy{};
        b.sliceRows = rowsOf(kSliceBytes, blockRows);
        return b;
    }
    const std::uint64_t perJob = b.decode.jobBytes;
    // The set being handed on is held in as many jobs as it has planes, at most, while the
    // workers' next ones are queued; in tiles, the cells the sink packs from them and holds (two
    // pieces side by side) take the room of some more; and one more for what the allocator keeps
    // of jobs freed by one thread and taken by another.
    const std::uint64_t cells = layout.tiled() ? bytesOf(2 * blockBytes, std::uint64_t(planes)) : 0;
    const std::size_t fewer = std::size_t(planes) + std::size_t((cells + perJob - 1) / perJob) + 1;
    DecodePolicy& d = b.decode;
    d.inFlight = std::max<std::size_t>(2, d.inFlight - std::min(d.inFlight, fewer));
    d.workers = unsigned(std::min<std::size_t>(d.workers, d.inFlight));
    return b;
}

}  // namespace tiff
