#pragma once

// Diagnostic switches of the TIFF reader, fixed when the program is built.
namespace tiff_debug {
constexpr int _debugStrip = 1;  // file name, byte order, per-call and per-sub-strip lines
constexpr int _debug = 0;       // directories, entries and the final record dump
constexpr int _debug2 = 0;      // strip offsets and sample values while reading
constexpr int _debug5 = 0;      // BitsPerSample and SampleFormat
}  // namespace tiff_debug
