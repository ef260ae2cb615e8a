#pragma once

#include <cstdint>
#include <vector>

#include "main/messages.h"
#include "tiff/image_description.h"
#include "tiff/reader.h"

struct ConversionJob {
    const char* inPath;
    const char* outPath;
    int outputBitDepth;
    tiff::Reader& reader;  // scanned, still open
    const tiff::ImageDescription& image;
    unsigned workers;                      // decoding ahead: the cores the process may use
    std::vector<std::uint16_t> colourMap;  // for palette images
};

// Converts the image chunk by chunk, into the output or into the failure that stopped it.
Outcome convertChunksOf(const ConversionJob& job);
// The same, reported: 0 or the failure's result code, after its message line.
int convertImage(const ConversionJob& job);
