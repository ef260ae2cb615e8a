#pragma once

// Guards around the output path, so that a failed run never harms a file it did not write.

// True when the output path names the input file itself (also through a link).
bool namesInputFile(const char* inPath, const char* outPath);

// True when the output path is a plain regular file, not a link, device or FIFO.
bool isPlainRegularFile(const char* path);
