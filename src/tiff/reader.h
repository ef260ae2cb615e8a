#pragma once

// The reader context: one open input and everything read of it, from the directory to the
// decode pipeline. The program asks it for each block's rows by block number.

#include <cstdint>
#include <memory>
#include <vector>

#include "tiff/budget.h"
#include "tiff/byte_source.h"
#include "tiff/chunk_lines.h"
#include "tiff/decode_pipeline.h"
#include "tiff/directory.h"
#include "tiff/image_description.h"
#include "tiff/layout.h"
#include "tiff/row_sink.h"
#include "tiff/rows.h"
#include "tiff/run_ahead.h"

namespace tiff {

// What the conversion asks of the reader's plan: the output depth (half floats become levels
// of it), the workers to be had, and the bytes the sink keeps for a row of the picture.
struct BlockPlan {
    int outputDepth = 16;
    unsigned workers = 0;
    std::uint64_t sinkRowBytes = 0;
    std::uint64_t sinkPixelBytes = 0;
    std::uint64_t sinkTurnBand = 0;  // the band the sink would hold for a quarter turn
};

// A chunk as read: its rows, or negative when it could not be read; and, where the sink stopped
// the read, why (its rows are then the chunk's, as the diagnostic line has always shown them,
// not rows written).
struct ChunkRead {
    int rows = 0;
    Failure sink = Failure::None;
};

class Reader {
  public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens and scans the file, telling `observer` of it (where not null); fills `info` from
    // directory 0. Returns kBigEndian or kLittleEndian; -1 unreadable, -2 bad byte-order mark,
    // -3 not 42.
    int open(const char* path, TiffInfo& info, ScanObserver* observer = nullptr);
    // Opens the file without scanning it; false when it cannot be opened.
    bool openUnscanned(const char* path) { return source.open(path); }

    const Directory& directory() const { return dir; }
    int endianOrder() const { return byteOrder; }
    ByteSource& bytes() { return source; }

    // The blocks of the picture `image` describes, checked before any of them is read, and the
    // memory they are read in, planned once. Fails with ReadInput where a strip or tile table,
    // JPEGTables or the ColorMap cannot be read; TooWide where a row of the picture cannot be
    // converted within the memory bound; BadDimension where the tiles' sizes are beyond any
    // picture's.
    Outcome prepareBlocks(const ImageDescription& image, const BlockPlan& plan);
    const Layout& blockLayout() const { return layout; }
    std::int64_t blocks() const { return layout.blocks(); }
    // Chunks: strips (of every plane together), or rows of tiles.
    std::int64_t chunks() const { return layout.chunks(); }
    // The order the sink is given the rectangles in: tiles through a codec (YCbCr's unpacking
    // included) whose row of tiles does not fit the sink's room come a tile at a time; other
    // tiles a row of tiles at a time (the budget's wholeTileRows for small ones through a codec).
    RectangleOrder order() const {
        if (!tiled) return RectangleOrder::WholeRows;
        return decoded && !budget.wholeTileRows ? RectangleOrder::TilePieces
                                                : RectangleOrder::RowsOfTiles;
    }
    // The band the sink may hold for a quarter turn.
    std::size_t turnBand() const { return budget.turnBand; }
    // Who is told of each chunk, its blocks and where its data end (nobody by default).
    void observe(ChunkObserver* chunkObserver) { observer = chunkObserver; }
    // Chunk `chunk` into `sink`: tiles as pieces, strips as rows (of every plane).
    ChunkRead readChunk(std::int64_t chunk, RowSink& sink);
    // Block `block`'s rows into `sink`: the chunk that is this strip.
    ChunkRead readBlock(std::int64_t block, RowSink& sink);
    // Why the picture cannot be converted, as the first block's header showed when the blocks
    // were prepared, or a block that could not be decoded since; None for damage.
    Failure refusal() const { return refused; }

    // Uncompressed strips at the caller's offsets, without byte counts, for read_strip_tif.
    void useStripTable(const std::int32_t* offsets, std::int64_t nStrips, std::int64_t rowsPerStrip,
                       std::int64_t height, const RowFormat& format);
    // `rows` rows of strip `strip` from its row `skipRows` on, into `sink` a slice at a time.
    // Returns the rows, or minus those read before the row that could not be read whole (-1
    // for none); `stop` says whether the sink stopped the read, and why.
    int readStripRows(std::int64_t strip, std::uint64_t skipRows, std::int64_t rows, RowSink& sink,
                      Failure& stop);

  private:
    // Tiles and separate planes (reader_blocks.cpp).
    void prepareBlockReaders(BlockDecoding decoding);
    enum class Read { Done, Failed, Stopped };  // Stopped: by the sink, which `stop` says why
    // Uncompressed: `rows` rows of every block of the chunk, side by side and in order.
    Read readBand(std::int64_t chunk, std::int64_t rows, RowSink& sink);
    // The compressed blocks of the chunk at `across` (one a plane), `rows` rows of the picture;
    // where they fail, `handed` says how many rows went to the sink before.
    Read readAcross(std::int64_t chunk, std::int64_t across, std::int64_t rows, RowSink& sink,
                    int& handed);
    // A block of the pipeline failed: why, kept as the refusal and told to the observer.
    void blockFailed();
    // Hands `count` whole rows from stored row `firstRow` on to the sink.
    Failure wholeRows(RowSink& sink, const SampleRows& samples, std::int64_t firstRow,
                      std::size_t count) const;
    // ... or one of pixels together, `stride` bytes a row.
    Failure wholeRows(RowSink& sink, unsigned char* samples, std::size_t stride,
                      std::int64_t firstRow, std::size_t count) const;

    ByteSource source;
    Directory dir;
    int byteOrder = 0;
    Layout layout;
    Budget budget;
    RowFormat format;
    bool decoded = false;  // the blocks go through a codec
    bool tiled = false;    // the picture's, known before its layout is built
    int height = 0;
    Failure refused = Failure::None;
    std::unique_ptr<DecodePipeline> pipeline;
    Failure stop = Failure::None;  // the sink's answer that stopped the chunk's read
    ChunkObserver* observer = nullptr;
    // Tiles and separate planes: a stored row of one block (of one plane).
    RowFormat blockFormat;
    std::vector<unsigned char> band;       // a band: rows of the uncompressed blocks side by side
    std::vector<unsigned char> widened;    // a slice of uncompressed rows that grow as finished
    std::vector<unsigned char> chunkData;  // a row of uncompressed tiles, read at once
    RunAhead planeRuns[3];                 // each plane's uncompressed blocks, read ahead
};

}  // namespace tiff
