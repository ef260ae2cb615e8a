#pragma once

#include <cstdint>
#include <vector>

#include "tiff/image_description.h"
#include "tiff/reader.h"

struct ConversionJob {
    const char* inPath;
    const char* outPath;
    int outputBitDepth;
    tiff::Reader& reader;  // scanned, still open
    const tiff::ImageDescription& image;
    const TiffInfo& info;
    std::vector<std::uint16_t> colourMap;  // for palette images
};

// Converts the image strip by strip; returns 0 or the failure's result code.
int convertImage(const ConversionJob& job);
