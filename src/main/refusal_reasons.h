#pragma once

// What the "Reason: ..." line before a message says where the message alone leaves a user
// guessing: the channel, colour space or sample kind a refused picture has and what to export
// instead, and why an input is not read as a TIFF.

#include <string>

#include "main/messages.h"
#include "tiff/directory.h"
#include "tiff/image_description.h"

// For a refusal of directory 0's picture (BadDimension, ColourSpace, NotUnsignedIntegers,
// ExtraSamples); empty for the others, whose message says it all.
std::string refusalReason(Failure failure, const tiff::Directory& dir,
                          const tiff::ImageDescription& image);

// For an input that the scan did not take (ScanFailed): the system's reason where it cannot be
// opened or read, what the file is where its first bytes show it, or that it cannot seek.
std::string inputReason(const char* path);
