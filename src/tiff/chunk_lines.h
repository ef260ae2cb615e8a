#pragma once

// The diagnostic lines of a chunk read, as read_strip_tif prints them.

#include <cstdint>
#include <cstdio>

#include "tiff/codecs/codec.h"
#include "tiff/codecs/jpeg.h"
#include "tiff/debug_switches.h"
#include "tiff/diagnostic_line.h"

namespace tiff {

// "read_strip_tif%d  %d x %d  from %d   -   linesPerStrip: %d   - rowsPerStrip:  %d\n"
inline void printChunkEntryLine(int chunkIndex, int width, int hStrip, int height,
                                int linesPerStrip, int rowsPerStrip) {
    if (tiff_debug::_debugStrip)
        (DiagnosticLine() << "read_strip_tif" << chunkIndex << "  " << width << " x " << hStrip
                          << "  from " << height << "   -   linesPerStrip: " << linesPerStrip
                          << "   - rowsPerStrip:  " << rowsPerStrip << "\n")
            .print(stderr);
}

// "  subStrip%d  iOffset: %d   -  offset=%d  -  diff:  %d  - hProc:  %d  (for hStrip: %d  of %d)"
inline void printSubStripLine(int subStrip, int iOffset, std::int32_t offset, int diff, int hProc,
                              int hStrip, int height) {
    if (tiff_debug::_debugStrip)
        (DiagnosticLine() << "  subStrip" << subStrip << "  iOffset: " << iOffset << "   -  offset="
                          << offset << "  -  diff:  " << diff << "  - hProc:  " << hProc
                          << "  (for hStrip: " << hStrip << "  of " << height << ")\n")
            .print(stderr);
}

// What the reader tells of each chunk as it reads it; the reader itself prints nothing.
class ChunkObserver {
  public:
    virtual ~ChunkObserver() = default;
    // A chunk begins: its number, the picture's width, its rows, the height and the rows a chunk.
    virtual void chunkBegins(int chunk, int width, int rows, int height, int rowsPerChunk) = 0;
    // One of its blocks (its line in the chunk, its number, its table entry) holds `rows` rows
    // of the `rowsLeft` left in the picture.
    virtual void blockBegins(int line, int block, std::int32_t offsetEntry, int rowsLeft, int rows,
                             int height) = 0;
    // A block could not be decoded, for what its codec found of it (None: damage); told
    // before the rows end.
    virtual void blockFailed(Failure fault) = 0;
    // The chunk's data ended at `row`: read short from the file, or a codec failed.
    virtual void rowsEnded(bool decoding, int row) = 0;
};

// The lines read_strip_tif has always printed for them, for the driver and the adapters.
class PrintedChunkLines final : public ChunkObserver {
  public:
    void chunkBegins(int chunk, int width, int rows, int height, int rowsPerChunk) override {
        printChunkEntryLine(chunk, width, rows, height, rowsPerChunk, rowsPerChunk);
    }
    void blockBegins(int line, int block, std::int32_t offsetEntry, int rowsLeft, int rows,
                     int height) override {
        printSubStripLine(line, block, offsetEntry, rowsLeft, rows, rows, height);
    }
    void blockFailed(Failure fault) override {
        if (fault == Failure::JpegTooManyScans)
            (DiagnosticLine() << "JPEG stream of more than " << tiff_codecs::kJpegScanLimit
                              << " scans\n")
                .print(stderr);
    }
    void rowsEnded(bool decoding, int row) override {
        std::fprintf(stderr, "%s failed for row: %d\n", decoding ? "decoding" : "fread", row);
    }
};

}  // namespace tiff
