/*
 * Turns a refusal from the TIFF code into the program's own failure code with a single stateless
 * switch, so that the two enums need not share an order or numeric values.
 */
#include "main/refusals.h"

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// refusal added without a case here. None is no exception: it too comes back as a failure, so a
// caller has to test for None before asking.
Failure failureOf(tiff::Refusal refusal) {
    switch (refusal) {
        case tiff::Refusal::OldStyleJpeg:
            return Failure::OldStyleJpeg;
        case tiff::Refusal::TwelveBitJpeg:
            return Failure::TwelveBitJpeg;
        case tiff::Refusal::CompressionKind:
            return Failure::CompressionKind;
        case tiff::Refusal::Compressed:
            return Failure::Compressed;
        case tiff::Refusal::PredictorDepth:
            return Failure::PredictorDepth;
        case tiff::Refusal::SeparatePlanes:
            return Failure::SeparatePlanes;
        case tiff::Refusal::NotUnsignedIntegers:
            return Failure::NotUnsignedIntegers;
        case tiff::Refusal::MixedBitDepths:
            return Failure::MixedBitDepths;
        case tiff::Refusal::ColourSpace:
            return Failure::ColourSpace;
        case tiff::Refusal::ExtraSamples:
            return Failure::ExtraSamples;
        case tiff::Refusal::ReverseBitOrder:
            return Failure::ReverseBitOrder;
        case tiff::Refusal::JpegTooLarge:
            return Failure::JpegTooLarge;
        case tiff::Refusal::JpegPrecision:
            return Failure::JpegPrecision;
        case tiff::Refusal::JpegMismatch:
            return Failure::JpegMismatch;
        case tiff::Refusal::JpegProcess:
            return Failure::JpegProcess;
        case tiff::Refusal::ZstdWindow:
            return Failure::ZstdWindow;
        case tiff::Refusal::LzmaDictionary:
            return Failure::LzmaDictionary;
        case tiff::Refusal::OutOfMemory:
            return Failure::OutOfMemory;
        case tiff::Refusal::NotInStrips:
        case tiff::Refusal::JpegTooManyScans:  // damage, never a refusal (refusalOf)
        case tiff::Refusal::None:
            break;
    }
    // Reached by the three cases that break, and by a value without a case, so every path returns
    // a Failure: None gives NotInStrips just as NotInStrips itself does.
    return Failure::NotInStrips;
}
