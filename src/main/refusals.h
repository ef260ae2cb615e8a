#pragma once

#include "main/messages.h"
#include "tiff/image_description.h"

// The failure that reports a refusal: the gate's, or one the reader found in a block.
Failure failureOf(tiff::Refusal refusal);
