/*
 * Prints what a directory scan reports to stderr, each callback writing its own lines as it is
 * called. The class keeps no state: the tiff_debug switches are read again at each call, so
 * changing one takes effect from the next callback.
 */
#pragma once

// The scan's lines, as getTiffInfo prints them.

#include <cstdio>

#include "tiff/debug_switches.h"
#include "tiff/directory.h"

namespace tiff {

class PrintedScanLines final : public ScanObserver {
  public:
    void opening(const char* path) override {
        if (tiff_debug::_debugStrip) std::fprintf(stderr, "getTiffInfo - filename: %s  \n", path);
    }
    // Printed whatever the switches say, unlike the other lines.
    void cannotOpen(const char* path) override {
        std::fprintf(stderr, "getTiffInfo could not open: %s  \n", path);
    }
    void byteOrder(int mark) override {
        // Either switch is enough to show the byte order.
        if (tiff_debug::_debug | tiff_debug::_debugStrip)
            std::fprintf(stderr, "Endian order: %x  \n", unsigned(mark));
    }
    void directoryAt(std::uint64_t offset, std::uint64_t entries) override {
        // The casts fit the 64-bit arguments to %d, which reads an int; an offset of 0xFFFFFFFF
        // shows as -1.
        if (tiff_debug::_debug)
            std::fprintf(stderr, "entree dans boucle IFDs - doff: %d  entries: %d\n",
                         std::int32_t(offset), int(entries));
    }
    void entry(int tag, const TagEntry& e, bool first) override {
        if (!tiff_debug::_debug) return;
        std::fprintf(stderr, "GetTiffInfo tag:%x  type:%d  len:%d  val:%d  valx %x\n", tag, e.type,
                     std::int32_t(e.count), std::int32_t(e.value), unsigned(e.value));
        // These lines come on top of the general one above, and only while `first` is set.
        if (first && tag == kTagIccProfile)
            std::fprintf(stderr, "getTiffInfo - ICC Profile type:%d  len:%d  val:%d  valx:%x\n",
                         e.type, std::int32_t(e.count), std::int32_t(e.value), unsigned(e.value));
        if (first && tag == kTagSamplesPerPixel)
            std::fprintf(stderr, "getTiffInfo - spp type:%d  len:%d  val:%d  \n", e.type,
                         std::int32_t(e.count), std::int32_t(e.value));
    }
    void entryRead(int tag, const TiffInfo& info, bool filledNow) override {
        if (!tiff_debug::_debug5) return;
        // BitsPerSample is shown only when this entry filled the record, SampleFormat whenever its
        // tag is met.
        if (tag == kTagBitsPerSample && filledNow)
            std::fprintf(stderr, "BitsPerSample:  %d\n", info[kBitsPerSample]);
        if (tag == kTagSampleFormat)
            std::fprintf(stderr, "SampleFormat:  %d\n", info[kSampleFormat]);
    }
    void scanned(const TiffInfo& info) override {
        if (!tiff_debug::_debug) return;
        // Prints every slot with its index, whether or not an entry filled it.
        for (int slot = 0; slot < int(info.size()); ++slot)
            std::fprintf(stderr, "%d  tiffInfo: %d  \n", slot, info[slot]);
    }
};

}  // namespace tiff
