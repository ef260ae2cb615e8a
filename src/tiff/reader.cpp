/*
 * Turns an opened input into a reading plan, then feeds uncompressed strips to a sink in slices of
 * rows. Opening fills the directory and byte order; preparing derives from them the row formats,
 * the layout and the budget, in that order because each needs the one before, and last sets up
 * block readers or a decode pipeline. A strip table given by the caller fills the same format,
 * layout and budget without a scan. The strip reading then relies on that shared state, and a
 * short read or a sink's refusal ends it early.
 */
#include "tiff/reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/portable.h"
#include "tiff/codecs/compressions.h"

namespace tiff {

namespace {
constexpr std::uint64_t kReadAhead = 1 << 20;  // bytes of the strips that follow, read with one
}  // namespace

Reader::Reader() = default;
Reader::~Reader() = default;

int Reader::open(const char* path, TiffInfo& info, ScanObserver* observer) {
    // The result is kept even when it is negative, so endianOrder() also shows a failed scan.
    // `observer` here is the scan's, not the member that observe() sets.
    return byteOrder = scanDirectories(source, path, observer, info, dir);
}

// Needs open() first, for the directory and the byte order. An outcome without failure does not
// mean the picture can be converted: what the first block's header showed is only kept in
// `refused`, so the caller has to ask refusal() as well.
Outcome Reader::prepareBlocks(const ImageDescription& image, const BlockPlan& plan) {
    height = image.height;
    tiled = image.tiled;
    using tiff_codecs::Held;
    const tiff_codecs::CompressionRow& row = tiff_codecs::compressionRow(image.compression);
    BlockDecoding decoding;
    if (!blockDecoding(source, dir, image, decoding)) return Failure::ReadInput;
    // Stored blocks count as decoded when their YCbCr has to be unpacked, which bars them from
    // readStripRows.
    decoded = !row.stored || decoding.unpackYCbCr;
    format = rowFormat(image.width, image.samplesPerPixel, image.bitsPerSample, byteOrder,
                       row.predictor ? image.predictor : 1);
    // Palette indices of other depths than 8 are looked up as their rows are finished.
    std::vector<std::uint16_t> colourMap;
    const bool lookedUp = image.colour == Colour::Palette && image.bitsPerSample != 8;
    if (lookedUp && !readColorMap(source, dir, image.bitsPerSample, colourMap))
        return Failure::ReadInput;
    const std::vector<std::uint16_t>* map = lookedUp ? &colourMap : nullptr;
    useSampleConversion(format, image, plan.outputDepth, map);
    format.invert = packedSamples(image).invertGrey;
    const Failure built = layout.build(source, dir, image, format.rowBytes);
    if (built != Failure::None) return built;
    const int planes = layout.planes();
    // Possible only once the layout is built, which gives the block's width and the planes. With
    // three samples in separate planes a block's row has one sample a pixel, while `format` still
    // describes all three across the picture.
    blockFormat = rowFormat(int(layout.columnsPerBlock()), planes > 1 ? 1 : image.samplesPerPixel,
                            image.bitsPerSample, byteOrder, format.predictor);
    useSampleConversion(blockFormat, image, plan.outputDepth, map);
    blockFormat.invert = format.invert;
    // Rows are finished in place, in room for the wider of their stored and finished forms.
    BudgetRequest request;
    request.compression = image.compression;
    request.decoded = decoded;
    request.rowBytes = format.rowRoom();
    request.blockRow = blockFormat.rowRoom();
    request.sinkRow = plan.sinkRowBytes;
    request.sinkPixel = plan.sinkPixelBytes;
    request.codecRows = unpackingBytes(decoding, std::uint32_t(layout.columnsPerBlock()));
    request.turnBand = plan.sinkTurnBand;
    // What the first block holds of its own, read before the budget plans the rest: a first
    // JPEG block of several scans is decoded inline, its coefficients held (its header read
    // once); a large WebP block holds its picture.
    const bool heldWhole = row.held == Held::Coefficients || row.held == Held::Picture;
    std::size_t held = 0;
    // Runs before the budget, whose plan depends on `held`; the limits set in `decoding` further
    // down are therefore not yet in force here. For other codecs `held` stays 0.
    const Failure heldRefusal =
        heldWhole ? firstBlockRefusal(source, layout, decoding, &held) : Failure::None;
    request.severalScans = row.held == Held::Coefficients && held > 0;
    request.workers = plan.workers;
    budget = planBudget(request, layout);
    if (budget.tooWide) return {Failure::TooWide, std::to_string(image.width) + " pixels"};
    decoding.codec.windowLimit = budget.windowBytes;
    decoding.codec.coefficientLimit = budget.jpegCoefficients;
    decoding.codec.webpHeldLimit = budget.webpHeldLimit;
    if (!decoding.unpackYCbCr) decoding.codec.rowBytes = blockFormat.rowBytes;  // a block's row
    // The other codecs are asked only now, because the window limit they are checked against comes
    // from the budget.
    if (!heldWhole)
        refused = firstBlockRefusal(source, layout, decoding);  // a window against its limit
    else if (row.held == Held::Picture)
        refused = held > budget.webpHeldLimit ? Failure::CompressionKind : Failure::None;
    else if (heldRefusal == Failure::None && held > budget.jpegCoefficients)
        refused = Failure::JpegTooLarge;
    else
        refused = heldRefusal;
    // Strips with their samples together are what remains after this: compressed ones get the
    // pipeline, uncompressed ones need neither and are read by readStripRows.
    if (layout.tiled() || planes > 1) {
        prepareBlockReaders(decoding);
        return {};
    }
    if (decoded)
        pipeline = std::make_unique<DecodePipeline>(layout, source, decoding, format,
                                                    budget.sliceRows, budget.decode);
    return {};
}

// Stands in for prepareBlocks: `decoded` is cleared so that readStripRows accepts the strips.
void Reader::useStripTable(const std::int32_t* offsets, std::int64_t nStrips,
                           std::int64_t rowsPerStrip, std::int64_t rows,
                           const RowFormat& rowFormat) {
    format = rowFormat;
    decoded = false;
    height = int(rows);
    layout.useTable(offsets, nStrips, rowsPerStrip, rows, format.rowBytes);
    BudgetRequest request;
    request.rowBytes = request.blockRow = format.rowBytes;
    budget = planBudget(request, layout);  // too wide for the bound: a row at a time, as asked
}

ChunkRead Reader::readBlock(std::int64_t block, RowSink& sink) {
    const int rowsPerStrip = int(layout.rowsPerBlock());
    const Block b = layout.block(block);
    if (observer) {
        observer->chunkBegins(int(block), format.width, int(b.rows), height, rowsPerStrip);
        // The rows left from this block on, not its own: with firstRow 200 in a picture 250 high,
        // 50.
        observer->blockBegins(0, int(block), layout.offsetEntry(block), int(height - b.firstRow),
                              int(b.rows), height);
    }
    ChunkRead read;
    read.rows = readStripRows(block, 0, b.rows, sink, read.sink);
    return read;
}

int Reader::readStripRows(std::int64_t strip, std::uint64_t skipRows, std::int64_t rows,
                          RowSink& sink, Failure& stop) {
    stop = Failure::None;
    if (decoded) return -1;  // rows through a codec come through the decode pipeline
    const std::uint64_t rowBytes = format.rowBytes;
    const Block b = layout.block(strip);
    // A strip whose byte count cannot hold its rows would be filled from whatever follows.
    using platform::CheckedSize;
    // Measured on the whole strip even when fewer rows are asked for: 10 rows of 300 bytes need
    // 3000, so a count of 2999 gives -1 before the sink sees a row.
    const CheckedSize need = CheckedSize(std::uint64_t(b.rows)) * rowBytes;
    if (layout.hasByteCounts() && !need.within(b.bytes)) return -1;
    // The budget sized the slice: it fits memory's sizes.
    const CheckedSize posit = CheckedSize(skipRows) * rowBytes;
    // An overflow in the product or the sum shows in the one valid() check that follows.
    const CheckedSize start = CheckedSize(b.offset) + posit;
    if (!start.valid()) return -1;
    std::uint64_t at = start.value();
    const std::uint64_t readEnd = layout.contiguousEnd(strip, kReadAhead);
    const std::size_t perSlice = budget.sliceRows;
    std::int64_t done = 0;
    while (done < rows) {
        const std::size_t n =
            std::size_t(std::min<std::int64_t>(std::int64_t(perSlice), rows - done));
        const std::size_t want = n * std::size_t(rowBytes);
        unsigned char* samples = nullptr;
        const std::size_t got = source.view(at, want, readEnd, samples);
        // Only complete rows count: 1000 bytes got at 300 a row make 3 rows, and the last 100
        // bytes are dropped. Those 3 still reach the sink before the failure is returned.
        const std::size_t whole = got < want ? got / std::size_t(rowBytes) : n;
        at += got;
        // The view has room for the stored bytes only, so growing rows are first copied, packed at
        // their stored size, into a buffer large enough for their finished form.
        if (format.sampleRowBytes > rowBytes) {  // rows that grow as they are finished
            widened.resize(n * format.sampleRowBytes);
            std::memcpy(widened.data(), samples, whole * std::size_t(rowBytes));
            samples = widened.data();
        }
        finishRows(samples, whole, format);
        const std::int64_t row = b.firstRow + std::int64_t(skipRows) + done;
        // `samples` now has the finished stride, not the stored one. A sink that stops the read
        // still yields the full row count, so callers must look at `stop`.
        if (whole > 0 &&
            (stop = wholeRows(sink, samples, format.sampleRowBytes, row, whole)) != Failure::None)
            return int(rows);
        done += std::int64_t(whole);
        if (whole < n) {
            if (observer) observer->rowsEnded(false, int(done));
            return done == 0 ? -1 : -int(done);
        }
    }
    return int(rows);
}

Failure Reader::wholeRows(RowSink& sink, const SampleRows& samples, std::int64_t firstRow,
                          std::size_t count) const {
    return sink.take(samples, {firstRow, 0, count, std::size_t(format.width)});
}

Failure Reader::wholeRows(RowSink& sink, unsigned char* samples, std::size_t stride,
                          std::int64_t firstRow, std::size_t count) const {
    SampleRows pixels;
    pixels.plane[0] = samples;
    pixels.stride = stride;
    return wholeRows(sink, pixels, firstRow, count);
}

// The observer hears the codec's own finding, while `refused` gets it through refusalOf: too many
// JPEG scans become None there and count as damage. Without a pipeline both get None.
void Reader::blockFailed() {
    const Failure fault = pipeline ? pipeline->fault() : Failure::None;
    if (observer) observer->blockFailed(fault);
    refused = refusalOf(fault);
}

}  // namespace tiff
