#pragma once

#include <cstdint>

// In-memory DPX header records (SMPTE 268M v2.0), fields in file order, numbers in host order.
// WriteHeaders serialises them field by field, most significant byte first.

struct FileHeader {               // file offset 0, 768 bytes
    std::uint32_t magicNumber;    // 0
    std::uint32_t imageOffset;    // 4
    char version[8];              // 8
    std::uint32_t fileSize;       // 16
    std::uint32_t dittoKey;       // 20
    std::uint32_t genericSize;    // 24
    std::uint32_t industrySize;   // 28
    std::uint32_t userSize;       // 32
    char fileName[100];           // 36
    char creationTime[24];        // 136
    char creator[100];            // 160
    char project[200];            // 260
    char copyright[200];          // 460
    std::uint32_t encryptionKey;  // 660
    char reserved[104];           // 664
};

struct ImageElement {                 // 72 bytes each
    std::uint32_t dataSign;           // +0
    std::uint32_t lowData;            // +4
    float lowQuantity;                // +8
    std::uint32_t highData;           // +12
    float highQuantity;               // +16
    std::uint8_t descriptor;          // +20
    std::uint8_t transfer;            // +21
    std::uint8_t colorimetric;        // +22
    std::uint8_t bitDepth;            // +23
    std::uint16_t packing;            // +24
    std::uint16_t encoding;           // +26
    std::uint32_t dataOffset;         // +28
    std::uint32_t endOfLinePadding;   // +32
    std::uint32_t endOfImagePadding;  // +36
    char description[32];             // +40
};

struct ImageHeader {                 // file offset 768, 640 bytes
    std::uint16_t orientation;       // 768
    std::uint16_t numberOfElements;  // 770
    std::uint32_t pixelsPerLine;     // 772
    std::uint32_t linesPerElement;   // 776
    ImageElement element[8];         // 780
    char reserved[52];               // 1356
};

struct OrientationHeader {         // file offset 1408, 256 bytes
    std::uint32_t xOffset;         // 1408
    std::uint32_t yOffset;         // 1412
    float xCenter;                 // 1416
    float yCenter;                 // 1420
    std::uint32_t xOriginalSize;   // 1424
    std::uint32_t yOriginalSize;   // 1428
    char sourceFileName[100];      // 1432
    char sourceTime[24];           // 1532
    char inputDevice[32];          // 1556
    char inputSerial[32];          // 1588
    std::uint16_t border[4];       // 1620: XL, XR, YT, YB
    std::uint32_t aspectRatio[2];  // 1628: horizontal, vertical
    char reserved[28];             // 1636
};

struct FilmHeader {  // file offset 1664; only byte patterns are stored
    unsigned char bytes[256];
};

struct TelevisionHeader {  // file offset 1920; only byte patterns are stored
    unsigned char bytes[128];
};
