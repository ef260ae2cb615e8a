#pragma once

// The reader context: one open input, its byte order and what its first image file directory
// says. Everything the program reads of a TIFF goes through one TiffFile, so the file is
// opened once for the whole run.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "tiff/tiff_reader.h"

namespace tiff_codecs {
class StripDecoder;
class StripWorkers;
struct StripJob;
struct RowFormat;
}  // namespace tiff_codecs

namespace tiff {

// Tag numbers of TIFF 6.0 that the reader looks at.
enum Tag : std::uint16_t {
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagFillOrder = 266,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagXResolution = 282,
    kTagPlanarConfiguration = 284,
    kTagPredictor = 317,
    kTagColorMap = 320,
    kTagTileWidth = 322,
    kTagTileOffsets = 324,
    kTagExtraSamples = 338,
    kTagSampleFormat = 339,
    kTagIccProfile = 34675,
};

enum FieldType : std::uint16_t { kTypeByte = 1, kTypeShort = 3, kTypeLong = 4 };

// One entry of directory 0 as stored: its type, count and 4-byte value field.
struct TagEntry {
    bool present = false;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::uint32_t value = 0;  // inline SHORT (count <= 2): the first; otherwise the whole field
    unsigned char field[4] = {};
    // For the tags that only describe the picture: the first value of a SHORT or LONG entry,
    // inline or at its offset; -1 when the entry holds no such value.
    std::int64_t first = -1;
};

// Directory 0, the tags the reader uses.
struct Directory {
    TagEntry width, height, bitsPerSample, compression, photometric, fillOrder, stripOffsets,
        orientation, samplesPerPixel, rowsPerStrip, stripByteCounts, planarConfiguration, predictor,
        colorMap, tileWidth, tileOffsets, extraSamples, sampleFormat;
    std::vector<std::uint16_t> bitsPerSampleValues;  // every value the entry holds
    std::vector<std::uint16_t> sampleFormatValues;
};

// Where a chunk of rows is, as the conversion loop asks for it.
struct ChunkRequest {
    int chunkIndex = 0;
    int linesPerStrip = 0;
    int width = 0;
    int hStrip = 0;
    int spp = 0;
    int bps = 0;
    int rowsPerStrip = 0;
    int height = 0;
    const std::int32_t* stripOffsets = nullptr;
    int endianOrder = 0;
    // How strips are stored; Compression 1 and no predictor unless the caller says otherwise.
    int compression = 1;
    int predictor = 1;
};

// Receives a chunk's rows a slice at a time (16-bit samples in host order). Returns false to
// stop the read, as after a failed write.
class RowSink {
  public:
    virtual ~RowSink() = default;
    virtual bool rows(unsigned char* samples, std::size_t rowCount) = 0;
};

// read_strip_tif's first line, "read_strip_tif%d  %d x %d  from %d ...".
void printChunkEntryLine(const ChunkRequest& r);

class TiffFile {
  public:
    TiffFile();
    ~TiffFile();
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;

    // Opens and scans the file, printing the scan's lines; fills `info` from directory 0.
    // Returns kBigEndian or kLittleEndian; -1 unreadable, -2 bad byte-order mark, -3 not 42.
    int open(const char* path, TiffInfo& info);
    // The same scan without its lines, for the reader's functions that only need the tables.
    int openQuietly(const char* path, TiffInfo& info);
    // Reads chunks from an input opened elsewhere, which stays open; nothing is scanned.
    void attach(std::FILE* input);
    const Directory& directory() const { return dir; }
    int endianOrder() const { return byteOrder; }
    std::FILE* input() const { return file; }

    // Reads the strip-offset table (arr_from_tiffOffset's results), and the StripByteCounts
    // table with it when directory 0 has one. Nothing is allocated for a table that the file
    // cannot hold.
    int loadStripOffsets(int nStrips, int tiffOffset);
    const std::vector<std::int32_t>& stripOffsets() const { return offsets; }
    // Directory 0's ColorMap: 3 << bits SHORT values; false when it is missing, of another
    // length or not SHORT.
    bool readColorMap(int bits, std::vector<std::uint16_t>& map);
    // The first two bytes of strip 0, for telling old-style LZW apart; false when unreadable.
    bool firstStripBytes(unsigned char bytes[2]);

    // Reads the chunk's rows in slices of about 1 MiB into `sink`, with read_strip_tif's
    // diagnostic lines and result.
    int readChunk(const ChunkRequest& request, RowSink& sink);

  private:
    int scan(const char* path, TiffInfo& info, bool lines);
    bool readTable(const TagEntry& entry, std::uint32_t entries, std::vector<std::uint32_t>& out);
    int readSubStrip(const ChunkRequest& r, std::uint32_t strip, std::uint64_t skipRows,
                     std::int64_t rows, std::uint64_t rowBytes, RowSink& sink, bool& stopped);

    static constexpr int kNotDecodedAhead = 1 << 30;
    bool decodesAhead(const ChunkRequest& r, std::uint64_t rowBytes);
    void queueStrip(const ChunkRequest& r, const tiff_codecs::RowFormat& format,
                    std::size_t sliceRows);
    int readDecodedStrip(const ChunkRequest& r, std::uint32_t strip, std::int64_t rows,
                         const tiff_codecs::RowFormat& format, std::size_t sliceRows, RowSink& sink,
                         bool& stopped);
    std::uint64_t contiguousEnd(const ChunkRequest& r, std::uint32_t strip, std::uint64_t rowBytes);
    std::size_t readRowBytes(std::uint64_t at, std::size_t want, std::uint64_t readEnd,
                             unsigned char*& data);

    std::FILE* file = nullptr;
    bool ownsFile = false;
    // Bytes of strips read ahead, in the slice: window[windowUsed..windowFill) lies in the file
    // from windowAt.
    std::uint64_t windowAt = 0;
    std::size_t windowUsed = 0, windowFill = 0;
    const std::int32_t* runTable = nullptr;  // the run of strips that follow one another
    std::uint32_t runFirst = 0, runLast = 0;
    std::uint64_t runEnd = 0;
    int byteOrder = 0;
    Directory dir;
    std::vector<std::int32_t> offsets;
    std::vector<std::uint32_t> byteCounts;  // empty when directory 0 has none
    std::vector<unsigned char> slice;
    std::unique_ptr<tiff_codecs::StripDecoder> decoder;
    int decoderCompression = 0;
    bool aheadDecided = false;
    std::unique_ptr<tiff_codecs::StripWorkers> workers;  // strips decoded ahead, when worth it
    std::vector<std::unique_ptr<tiff_codecs::StripJob>> spareJobs;
    std::size_t aheadLimit = 0;
    std::uint32_t nextAhead = 0;
};

}  // namespace tiff
