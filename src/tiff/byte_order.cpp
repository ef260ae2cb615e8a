/*
 * Starts as zero, which reads as big-endian until something sets it.
 */
#include "tiff/byte_order.h"

std::int16_t order = 0;
