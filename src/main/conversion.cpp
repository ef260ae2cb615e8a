// The conversion stage: one TIFF strip at a time from the input into the DPX writer.
#include "main/conversion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "dpx/dpx_writer.h"
#include "main/messages.h"
#include "main/output_file.h"
#include "tiff/diagnostic_line.h"

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Block = std::unique_ptr<T[], FreeDeleter>;

// Zero-filled; memory exhaustion also when the size cannot be represented.
template <typename T>
Block<T> allocateZeroed(std::uint64_t count, std::uint64_t elementBytes) {
    std::uint64_t bytes;
    if (__builtin_mul_overflow(count, elementBytes, &bytes) || bytes > SIZE_MAX) return nullptr;
    return Block<T>(static_cast<T*>(std::calloc(std::size_t(count), std::size_t(elementBytes))));
}

// Grey rows become RGB in place, back to front, so every pixel reaches the writer as R = G = B.
template <typename Sample>
void widenGrey(unsigned char* buffer, std::size_t pixels) {
    for (std::size_t i = pixels; i-- > 0;) {
        Sample v;
        std::memcpy(&v, buffer + i * sizeof v, sizeof v);
        for (int k = 0; k < 3; ++k) std::memcpy(buffer + (3 * i + k) * sizeof v, &v, sizeof v);
    }
}

// Removes the output only when it is the plain file this run wrote, never a device or FIFO.
int writeFailed(const char* outPath, bool removable) {
    if (removable) std::remove(outPath);
    return fail(Failure::WriteOutput, outPath);
}

struct Strips {
    int rowsPerStrip;
    int nStrips;
};

// TIFF 6.0: a missing, negative (4294967295 included) or oversized RowsPerStrip is one strip.
Strips stripLayout(const ConversionJob& job) {
    int rowsPerStrip = job.info[kRowsPerStrip];
    if (rowsPerStrip <= 0 || rowsPerStrip > job.height) rowsPerStrip = job.height;
    const int nStrips = int((std::int64_t(job.height) + rowsPerStrip - 1) / rowsPerStrip);
    return {rowsPerStrip, nStrips};
}

int convertStrips(const ConversionJob& job, Strips strips, std::int32_t* stripOffsets) {
    const int linesPerStrip = strips.rowsPerStrip;
    // Room for three samples per pixel, so grey chunks can be widened where they were read.
    const std::uint64_t rowCapacity = std::uint64_t(job.width) * 3 * (job.bitsPerSample / 8);
    std::uint64_t capacity;
    if (__builtin_mul_overflow(rowCapacity, std::uint64_t(linesPerStrip), &capacity))
        throw std::bad_alloc();
    Block<unsigned char> buffer = allocateZeroed<unsigned char>(capacity, 1);
    if (!buffer) throw std::bad_alloc();

    // Opening the input for writing would truncate the photo before it is read.
    if (namesInputFile(job.inPath, job.outPath)) return fail(Failure::OpenOutput, job.outPath);

    std::ofstream out(job.outPath, std::ios::binary | std::ios::trunc);
    DPXWriter writer(job.width, job.height, job.bitsPerSample, job.outputBitDepth);
    if (!out.is_open()) return fail(Failure::OpenOutput, job.outPath);
    const bool removable = isPlainRegularFile(job.outPath);

    // One open for every chunk; should it fail, each read opens by path and reports it.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> input(std::fopen(job.inPath, "rb"),
                                                                std::fclose);
    for (int rowsDone = 0, chunkIndex = 0; rowsDone < job.height; ++chunkIndex) {
        const int hStrip =
            linesPerStrip > job.height - rowsDone ? job.height - rowsDone : linesPerStrip;
        // The table does not change between chunks: read it once, before the first.
        if (chunkIndex == 0 && arr_from_tiffOffset(job.inPath, strips.nStrips,
                                                   job.info[kStripOffsets], stripOffsets) < 0)
            return fail(Failure::ReadInput, job.inPath);
        auto readChunk = [&](auto source) {  // the open input, or the path to open
            return read_strip_tif(source, chunkIndex, linesPerStrip, job.width, hStrip,
                                  job.samplesPerPixel, job.bitsPerSample, strips.rowsPerStrip,
                                  job.height, stripOffsets, job.endianOrder, buffer.get());
        };
        const int read = input ? readChunk(input.get()) : readChunk(job.inPath);
        (DiagnosticLine() << "read_strip_tif returned:  " << read << "\n").print(stderr);
        if (read < 0) {
            writer.Flush(out);  // the rows of the earlier chunks stay in the output
            return fail(Failure::ReadInput, job.inPath);
        }
        if (job.samplesPerPixel == 1) {
            const std::size_t pixels = std::size_t(hStrip) * std::size_t(job.width);
            if (job.bitsPerSample == 8)
                widenGrey<std::uint8_t>(buffer.get(), pixels);
            else
                widenGrey<std::uint16_t>(buffer.get(), pixels);
        }
        writer.WriteRows(hStrip, buffer.get(), out);
        if (out.bad()) return writeFailed(job.outPath, removable);
        rowsDone += hStrip;
    }
    writer.Finalise(out);
    // A full disk may only show when the last bytes are flushed.
    out.close();
    if (!out) return writeFailed(job.outPath, removable);
    return 0;
}

}  // namespace

int convertImage(const ConversionJob& job) {
    const Strips strips = stripLayout(job);
    Block<std::int32_t> stripOffsets = allocateZeroed<std::int32_t>(strips.nStrips, 4);
    if (!stripOffsets) return fail(Failure::OutOfMemory);
    try {
        return convertStrips(job, strips, stripOffsets.get());
    } catch (const std::bad_alloc&) {
        return fail(Failure::OutOfMemory);
    } catch (const std::exception& e) {
        const char* what = e.what();
        return fail(Failure::ConvertError,
                    std::string(job.inPath) + (what ? std::string(": ") + what : ""));
    } catch (...) {
        return fail(Failure::ConvertUnknown);
    }
}
