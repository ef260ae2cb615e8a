#pragma once

#include "tiff/tiff_reader.h"

struct ConversionJob {
    const char* inPath;
    const char* outPath;
    int outputBitDepth;
    int width;
    int height;
    int samplesPerPixel;  // 1 or 3
    int bitsPerSample;    // 8 or 16
    int endianOrder;
    const TiffInfo& info;
};

// Converts the image strip by strip; returns 0 or the failure's result code.
int convertImage(const ConversionJob& job);
