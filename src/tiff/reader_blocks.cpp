// The reader's tiles and separate planes: chunks whose rows come from several blocks, read
// together and put side by side (tiles across a row), each plane apart (separate planes).
#include <algorithm>
#include <cstring>

#include "platform/checked_size.h"
#include "tiff/reader.h"

namespace tiff {

namespace {
constexpr int kMaxPlanes = 3;  // the gate lets one or three samples through
}  // namespace

// Uncompressed blocks are read in bands across the chunk, some rows of each block at a time, so
// that the sink gets whole rows in order, or the pieces of them left to right. Blocks through a
// codec go through the decode pipeline a set at a time (a tile, or a strip, of every plane),
// workers decoding ahead where they pay off (small tiles whole, left to right, for the sink to
// put together into whole rows).
void Reader::prepareBlockReaders(BlockDecoding decoding) {
    if (!decoded) return;
    // A tile is a picture of its own width for JPEG and for YCbCr's data units.
    decoding.codec.width = std::uint32_t(layout.columnsPerBlock());
    if (!decoding.unpackYCbCr) decoding.codec.rowBytes = blockFormat.rowBytes;
    pipeline = std::make_unique<DecodePipeline>(layout, source, decoding, blockFormat,
                                                budget.sliceRows, budget.decode);
}

ChunkRead Reader::readChunk(std::int64_t chunk, RowSink& sink) {
    // Uncompressed strips are read as they lie, with the read-ahead window.
    if (!layout.tiled() && layout.planes() == 1 && !decoded) return readBlock(chunk, sink);
    const std::int64_t perChunk = layout.rowsPerBlock();
    const std::int64_t firstRow = chunk * perChunk;
    const int rows = int(std::min<std::int64_t>(perChunk, height - firstRow));
    if (observer) observer->chunkBegins(int(chunk), format.width, rows, height, int(perChunk));
    const bool inBands = !decoded;
    stop = Failure::None;
    int line = 0;
    for (std::int64_t across = 0; across < layout.blocksAcross(); ++across) {
        // One line a block: for each tile, or each strip, its planes in order.
        for (int p = 0; p < layout.planes(); ++p) {
            const std::int64_t b = layout.blockOf(chunk, across, p);
            if (observer)
                observer->blockBegins(line, int(b), layout.offsetEntry(b), int(height - firstRow),
                                      rows, height);
            ++line;
        }
        if (inBands) continue;
        int handed = 0;
        const Read read = readAcross(chunk, across, rows, sink, handed);
        // A chunk of one block (a strip) counts the rows handed on before its failure, as
        // read_strip_tif always has; a chunk of several blocks says -1.
        const bool oneBlock = layout.blocksAcross() * layout.planes() == 1;
        if (read == Read::Failed) return {oneBlock && handed > 0 ? -handed : -1};
        if (read == Read::Stopped) return {rows, stop};
    }
    if (inBands) {
        const Read read = readBand(chunk, rows, sink);
        if (read == Read::Failed) return {-1};
        if (read == Read::Stopped) return {rows, stop};
    }
    return {rows};
}

Reader::Read Reader::readBand(std::int64_t chunk, std::int64_t rows, RowSink& sink) {
    const int planes = layout.planes();
    if (planes > kMaxPlanes) return Read::Failed;
    const std::size_t blockRow = blockFormat.rowBytes;
    // The band's rows of each block at a time (of each plane), handed on left to right: whole
    // rows where the blocks are strips, pieces of them where they are tiles. Finished, the rows
    // are blockFormat.sampleRowBytes apart.
    const std::size_t room = blockFormat.rowRoom();
    const std::size_t perSlice = budget.bandRows;
    band.resize(perSlice * room * std::size_t(planes));
    // A row of tiles that lies together in the file is read at once where the budget allows;
    // else a read each.
    std::uint64_t chunkAt = 0;
    std::size_t chunkGot = 0;
    if (budget.chunkBytes > 0 && planes == 1 && layout.hasByteCounts()) {
        const std::int64_t first = layout.blockOf(chunk, 0, 0);
        const Block head = layout.block(first);
        const Block tail = layout.block(layout.blockOf(chunk, layout.blocksAcross() - 1, 0));
        const std::uint64_t end = tail.offset + tail.bytes;
        if (end > head.offset && end - head.offset <= budget.chunkBytes &&
            layout.contiguousEnd(first, end - head.offset) >= end) {
            chunkData.resize(std::size_t(end - head.offset));
            chunkAt = head.offset;
            chunkGot = source.readAt(chunkAt, chunkData.data(), chunkData.size());
        }
    }
    // Separate planes' strips: each plane's run of strips read ahead with a buffer of its own,
    // its bands following one another there. Tiles are read a band of each at a time, from
    // one tile to the next: a read each, of the band.
    const bool aheadByPlane = planes > 1 && !layout.tiled();
    SampleRows slice;
    slice.planes = planes;
    slice.stride = blockFormat.sampleRowBytes;
    for (int p = 0; p < planes; ++p)
        slice.plane[p] = band.data() + std::size_t(p) * perSlice * room;
    for (std::int64_t r0 = 0; r0 < rows; r0 += std::int64_t(perSlice)) {
        const std::size_t n =
            std::size_t(std::min<std::int64_t>(std::int64_t(perSlice), rows - r0));
        for (std::int64_t across = 0; across < layout.blocksAcross(); ++across) {
            Block b;
            for (int p = 0; p < planes; ++p) {
                const std::int64_t index = layout.blockOf(chunk, across, p);
                b = layout.block(index);
                // A block whose byte count cannot hold the rows read would be filled from
                // whatever follows it.
                using platform::CheckedSize;
                const CheckedSize used = (CheckedSize(std::uint64_t(r0)) + n) * blockRow;
                const CheckedSize start =
                    CheckedSize(b.offset) + CheckedSize(std::uint64_t(r0)) * blockRow;
                // An offset so large that its rows would pass the end of every file is none.
                const bool whole =
                    start.valid() && (!layout.hasByteCounts() || used.within(b.bytes));
                const std::uint64_t at = start.value();
                std::size_t got = 0;
                if (whole && at >= chunkAt &&
                    (CheckedSize(at - chunkAt) + n * blockRow).within(chunkGot)) {
                    got = n * blockRow;
                    std::memcpy(slice.plane[p], chunkData.data() + (at - chunkAt), got);
                } else if (whole && aheadByPlane) {
                    got = planeRuns[p].read(source, at, slice.plane[p], n * blockRow, [&] {
                        return layout.contiguousEnd(index, RunAhead::kBytes);
                    });
                } else if (whole) {
                    got = source.readAt(at, slice.plane[p], n * blockRow);
                }
                if (got < n * blockRow) {
                    if (observer)
                        observer->rowsEnded(false, int(r0 + std::int64_t(got / blockRow)));
                    return Read::Failed;
                }
                finishRows(slice.plane[p], n, blockFormat);
            }
            // Columns past the picture's right edge are padding.
            const std::size_t columns =
                std::size_t(std::min<std::int64_t>(b.columns, format.width - b.firstColumn));
            stop = sink.take(slice, {b.firstRow + r0, b.firstColumn, n, columns});
            if (stop != Failure::None) return Read::Stopped;
        }
    }
    return Read::Done;
}

Reader::Read Reader::readAcross(std::int64_t chunk, std::int64_t across, std::int64_t rows,
                                RowSink& sink, int& handed) {
    // Compressed blocks need their byte counts to be found.
    if (!layout.hasByteCounts()) return Read::Failed;
    const int planes = layout.planes();
    const Block first = layout.block(layout.blockOf(chunk, across, 0));
    const std::size_t blockRows = std::size_t(first.rows);
    const std::int64_t order = (chunk * layout.blocksAcross() + across) * planes;
    if (!pipeline || !pipeline->ready()) return Read::Failed;
    pipeline->beginSet(order, blockRows);
    const std::size_t columns =
        std::size_t(std::min<std::int64_t>(first.columns, format.width - first.firstColumn));
    std::int64_t done = 0;
    while (done < rows) {
        SampleRows samples;
        std::size_t n = 0;
        if (pipeline->next(samples, n) != DecodePipeline::Slice::Rows) n = 0;
        if (n == 0) {  // a block ends before its rows do only when it is cut or damaged
            blockFailed();
            handed = int(done);
            if (observer) observer->rowsEnded(true, int(done));
            return Read::Failed;
        }
        // Rows past the picture's bottom edge, and columns past its right edge, are padding.
        const std::size_t k = std::size_t(std::min<std::int64_t>(std::int64_t(n), rows - done));
        if (!layout.tiled()) {
            stop = wholeRows(sink, samples, first.firstRow + done, k);
            if (stop != Failure::None) return Read::Stopped;
            done += std::int64_t(k);
            continue;
        }
        // A tile's slice goes on in pieces of the rows the sink may hold side by side.
        for (std::size_t at = 0; at < k; at += budget.pieceRows) {
            const std::size_t m = std::min(budget.pieceRows, k - at);
            SampleRows piece = samples;
            for (int p = 0; p < samples.planes; ++p) piece.plane[p] += at * samples.stride;
            stop = sink.take(piece, {first.firstRow + done, first.firstColumn, m, columns});
            if (stop != Failure::None) return Read::Stopped;
            done += std::int64_t(m);
        }
    }
    return Read::Done;
}

}  // namespace tiff
