#pragma once

// The diagnostic lines of a chunk read, as read_strip_tif prints them.

#include <cstdint>
#include <cstdio>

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

}  // namespace tiff
