// The decode pipeline: every codec decoded on the caller's thread and by workers, whatever the
// host, with the same rows and the same failures; and the policy that chooses between them.
#include "tiff/decode_pipeline.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "block_fixtures.h"
#include "test_support.h"
#include "tiff/reader.h"
#include "tiff_encoders.h"

using namespace fixture;

namespace {

// What the pipeline hands out for each block: its rows, and how the block ended.
struct BlockRows {
    Bytes rows;
    // Row count of each slice in the order handed out, so comparing two runs also compares where
    // the blocks were cut, not just the bytes.
    std::vector<std::size_t> slices;
    // Set only when the block ended in Failed; the rows gathered before that are kept.
    bool failed = false;
    bool operator==(const BlockRows& o) const {
        return rows == o.rows && slices == o.slices && failed == o.failed;
    }
};

// Decodes the whole file under one policy and returns a record for each block, so two policies can
// be compared with ==. The number of workers the pipeline really has comes back through `workers`.
// The checks are EXPECT because GoogleTest's ASSERT macros need a void function; a failed step is
// recorded and the code after it still runs.
std::vector<BlockRows> decodeAll(const std::string& path, const tiff::DecodePolicy& policy,
                                 std::size_t sliceRows, unsigned& workers) {
    tiff::Reader reader;
    TiffInfo info{};
    EXPECT_GT(reader.open(path.c_str(), info), 0);
    const tiff::ImageDescription image = tiff::describe(reader.directory());
    // JPEG data (compression 7) has no predictor step, so whatever the directory says is replaced
    // by 1, which means none.
    const tiff::RowFormat format =
        tiff::rowFormat(image.width, image.samplesPerPixel, image.bitsPerSample,
                        reader.endianOrder(), image.compression == 7 ? 1 : image.predictor);
    tiff::Layout layout;
    EXPECT_EQ(layout.build(reader.bytes(), reader.directory(), image, format.rowBytes),
              tiff::Failure::None);
    tiff::BlockDecoding decoding;
    EXPECT_TRUE(tiff::blockDecoding(reader.bytes(), reader.directory(), image, decoding));
    // The pipeline is given the layout, the file's bytes and the decoding, so the reader and these
    // locals have to be set up first and stay in scope until the loop ends.
    tiff::DecodePipeline pipeline(layout, reader.bytes(), decoding, format, sliceRows, policy);
    EXPECT_TRUE(pipeline.ready());
    workers = pipeline.workerCount();
    std::vector<BlockRows> out;
    for (std::int64_t b = 0; b < layout.blocks(); ++b) {
        // The row count is asked of each block because the last one may be short: 29 rows in
        // strips of 4 leave a final strip of 1.
        pipeline.beginSet(b, std::size_t(layout.block(b).rows));
        BlockRows block;
        for (;;) {
            tiff::SampleRows samples;
            std::size_t n = 0;
            const auto slice = pipeline.next(samples, n);
            const unsigned char* rows = samples.plane[0];
            // Anything other than Rows ends the block, and only Failed marks it as damaged. Slices
            // handed out before a failure are already stored by then.
            if (slice != tiff::DecodePipeline::Slice::Rows) {
                block.failed = slice == tiff::DecodePipeline::Slice::Failed;
                break;
            }
            block.slices.push_back(n);
            // Copied before the next call, so the record does not depend on how long the pipeline
            // keeps these rows. The rows are taken as packed, rowBytes apart, with all samples
            // interleaved in plane 0.
            block.rows.insert(block.rows.end(), rows, rows + n * format.rowBytes);
        }
        out.push_back(block);
    }
    return out;
}

// The image's rows as the pipeline hands them on: 16-bit samples in host order.
Bytes hostRows(const Image& image) {
    Bytes out;
    for (std::uint16_t v : image.samples) {
        if (image.bps == 8) {
            out.push_back(std::uint8_t(v));
        } else {
            const std::size_t at = out.size();
            // Grows first and then copies by index, since resizing may move the buffer. memcpy
            // keeps the host's byte order, so the expected bytes do not depend on whether the file
            // was II or MM.
            out.resize(at + 2);
            std::memcpy(&out[at], &v, 2);
        }
    }
    return out;
}

// TIFF compression numbers: 5 is LZW, 8 and 32946 are Deflate, 32773 is PackBits. The Deflate pair
// is left out of builds without zlib.
std::vector<int> codecs() {
#ifdef TIFF2DPX_HAVE_ZLIB
    return {5, 8, 32946, 32773};
#else
    return {5, 32773};
#endif
}

TEST(DecodePipeline, EveryCodecInlineAndByWorkersAlike) {
    // The first number is the workers, the second the jobs in flight. With no workers everything
    // is decoded on the calling thread.
    const tiff::DecodePolicy inline0{0, 0}, twoWorkers{2, 4};
    for (int codec : codecs())
        for (bool predictor : {false, true})
            for (int bps : {8, 16})
                for (bool little : {true, false}) {
                    if (predictor && codec == 32773) continue;  // TIFF 6.0 has none for PackBits
                    SCOPED_TRACE("compression " + std::to_string(codec) +
                                 (predictor ? ", predictor" : "") + ", " + std::to_string(bps) +
                                 " bits, " + (little ? "II" : "MM"));
                    WorkDir dir;
                    // 29 rows in strips of 4 make seven full strips and one of a single row, and
                    // slices of 3 do not divide a strip of 4 evenly, so short slices and a short
                    // last block are both covered.
                    Image image(37, 29, 3, bps, 4, little);
                    const std::string path =
                        dir.write("in.tif", compressedTiff(image, codec, predictor).build());
                    unsigned workers = 0;
                    const auto here = decodeAll(path, inline0, 3, workers);
                    EXPECT_EQ(workers, 0u);
                    const auto ahead = decodeAll(path, twoWorkers, 3, workers);
                    EXPECT_EQ(workers, 2u);
                    EXPECT_TRUE(here == ahead);
                    Bytes all;
                    for (const BlockRows& b : here) {
                        EXPECT_FALSE(b.failed);
                        all.insert(all.end(), b.rows.begin(), b.rows.end());
                    }
                    // Agreement between the two runs would not show an error they share, so the
                    // joined blocks are also held against the source image.
                    EXPECT_EQ(all, hostRows(image));
                }
}

// JPEG and YCbCr blocks (from colour_fixtures.py) come out as the same RGB rows either way;
// slices of 5 rows cut across YCbCr's rows of data units.
TEST(DecodePipelineColour, JpegAndYCbCrInlineAndByWorkersAlike) {
    int ran = 0;
    for (const char* name : {"jpeg-tiffcp-ycbcr", "jpeg-tiffcp-grey", "ycbcr-built-2x2-37x23",
                             "ycbcr-built-4x4-37x23", "ycbcr-ffmpeg-yuv420p"}) {
        const std::string path = std::string(TIFF2DPX_COLOUR_FIXTURES) + "/" + name + ".tif";
        // A fixture that cannot be read is skipped rather than failed; the count of those that ran
        // is checked at the end, so the test cannot pass with nothing decoded.
        if (readFile(path).empty()) continue;
        SCOPED_TRACE(name);
        ++ran;
        unsigned workers = 0;
        const auto here = decodeAll(path, {0, 0}, 5, workers);
        const auto ahead = decodeAll(path, {2, 4}, 5, workers);
        EXPECT_EQ(workers, 2u);
        EXPECT_TRUE(here == ahead);
        for (const BlockRows& b : here) EXPECT_FALSE(b.failed);
    }
    EXPECT_GE(ran, 2);
}

// Separate planes begun a set at a time (a strip of every plane), each plane's block a job of
// its own and the workers' next jobs queued while a set is handed on: the same rows as
// decoded here, plane by plane.
TEST(DecodePipeline, SetsOfPlanesInlineAndByWorkersAlike) {
    WorkDir dir;
    // 40 rows in strips of 8 give five strips in each of the three planes.
    Image image(300, 40, 3, 8, 8);
    BlockCoding coding;
    coding.compression = 5;
    coding.encode = [](Bytes block, int, int) { return lzwEncode(block); };
    const std::string path = dir.write("in.tif", planarTiff(image, coding).build());
    // Like decodeAll, but for separate planes, where two row formats are needed: the layout is
    // built with the row of the whole picture (three samples a pixel), while the pipeline decodes
    // rows of one plane (one sample a pixel).
    auto decodeSets = [&](const tiff::DecodePolicy& policy) {
        tiff::Reader reader;
        TiffInfo info{};
        EXPECT_GT(reader.open(path.c_str(), info), 0);
        const tiff::ImageDescription described = tiff::describe(reader.directory());
        const tiff::RowFormat picture = tiff::rowFormat(300, 3, 8, reader.endianOrder(), 1);
        const tiff::RowFormat plane = tiff::rowFormat(300, 1, 8, reader.endianOrder(), 1);
        tiff::Layout layout;
        EXPECT_EQ(layout.build(reader.bytes(), reader.directory(), described, picture.rowBytes),
                  tiff::Failure::None);
        EXPECT_EQ(layout.planes(), 3);
        tiff::BlockDecoding decoding;
        EXPECT_TRUE(tiff::blockDecoding(reader.bytes(), reader.directory(), described, decoding));
        tiff::DecodePipeline pipeline(layout, reader.bytes(), decoding, plane, 3, policy);
        EXPECT_EQ(pipeline.workerCount(), policy.workers);
        std::vector<Bytes> planes(3);
        for (std::int64_t chunk = 0; chunk < layout.chunks(); ++chunk) {
            // A set begins at its first block, three blocks to a set, so chunk 2 starts at block
            // 6. The fixed 8 rows hold for every set because 40 is a multiple of 8.
            pipeline.beginSet(chunk * 3, 8);
            tiff::SampleRows rows;
            std::size_t n = 0;
            while (pipeline.next(rows, n) == tiff::DecodePipeline::Slice::Rows) {
                EXPECT_EQ(rows.planes, 3);
                // One call yields the same n rows for all three planes, each behind its own
                // pointer and `stride` bytes apart.
                for (int p = 0; p < 3; ++p)
                    planes[std::size_t(p)].insert(planes[std::size_t(p)].end(), rows.plane[p],
                                                  rows.plane[p] + n * rows.stride);
            }
        }
        return planes;
    };
    // A job a block (runs of one byte at most), two in flight.
    const auto here = decodeSets({0, 0});
    const auto ahead = decodeSets({2, 2, 1});
    EXPECT_TRUE(here == ahead);
    for (int p = 0; p < 3; ++p) {
        Bytes expected;
        // The source samples are interleaved, so plane p is every third one from p: plane 1 takes
        // samples 1, 4, 7 and so on.
        for (std::size_t i = std::size_t(p); i < image.samples.size(); i += 3)
            expected.push_back(std::uint8_t(image.samples[i]));
        EXPECT_TRUE(here[std::size_t(p)] == expected) << "plane " << p;
    }
}

// A block whose data end early gives its whole slices and then fails, either way, small blocks
// and strips of more than 1 MiB decoded alike (the workers inflate those whole with libdeflate,
// zlib here as they are read); the next block decodes again.
TEST(DecodePipeline, DamagedBlockFailsAtTheSameSliceEitherWay) {
    struct Size {
        int width, bps, rowsPerStrip;
    };
    // Decoded strip sizes on either side of 1 MiB: 40 x 3 x 8 is 960 bytes, and 2000 x 3 x 2 x 100
    // is 1,200,000.
    for (const Size size : {Size{40, 8, 8}, Size{2000, 16, 100}})
        for (int codec : codecs()) {
            SCOPED_TRACE("compression " + std::to_string(codec) + ", " +
                         std::to_string(size.width) + " wide");
            WorkDir dir;
            Image image(size.width, 3 * size.rowsPerStrip, 3, size.bps, size.rowsPerStrip);
            std::vector<Bytes> strips;
            TiffBuilder b = compressedTiff(image, codec, false, &strips);
            std::vector<std::uint32_t> counts;
            for (const Bytes& s : strips) counts.push_back(std::uint32_t(s.size()));
            // Only the middle strip's byte count (tag 279) is halved. The data stay where they
            // are, so the strips around it remain whole.
            counts[1] /= 2;
            b.set(279, LONG, counts);
            const std::string path = dir.write("in.tif", b.build());
            unsigned workers = 0;
            const auto here = decodeAll(path, {0, 0}, 3, workers);
            const auto ahead = decodeAll(path, {2, 4}, 3, workers);
            EXPECT_TRUE(here == ahead);
            // ASSERT, because the checks below index the three blocks.
            ASSERT_EQ(here.size(), 3u);
            EXPECT_FALSE(here[0].failed);
            EXPECT_TRUE(here[1].failed);
            EXPECT_LT(here[1].rows.size(),
                      std::size_t(size.rowsPerStrip) * size.width * 3 * (size.bps / 8));
            // The failure belongs to block 1 alone; the same pipeline goes on to decode block 2.
            EXPECT_FALSE(here[2].failed);
            Bytes first = hostRows(image);
            // Cuts the expected image down to the rows of the first strip.
            first.resize(here[0].rows.size());
            EXPECT_EQ(here[0].rows, first);
        }
}

TEST(DecodePipeline, PolicyDecodesAheadOnlyWhereItPaysOff) {
    struct Case {
        const char* name;
        int codec, width, height, rowsPerStrip;
        unsigned cores;
        bool byteCounts;
        unsigned workers;
    };
    // Sizes are of decoded strips: 64 x 3 x 4 is 768 bytes, 6000 x 3 x 64 is 1,152,000 (over 1
    // MiB), and 6000 x 3 x 1000 is 18,000,000 (over 16 MiB). The 1 MiB case has just two strips
    // yet expects 15 workers, so the count follows the cores, not the number of blocks.
    const Case cases[] = {
        {"small LZW strips, many cores", 5, 64, 64, 4, 15, true, 15},
        {"two cores", 5, 64, 64, 4, 2, true, 2},
        {"one core", 5, 64, 64, 4, 1, true, 0},
        {"PackBits", 32773, 64, 64, 4, 15, true, 0},
        {"one strip", 5, 64, 64, 64, 15, true, 0},
        {"strips over 1 MiB, decoded whole", 5, 6000, 128, 64, 15, true, 15},
        {"strips over 16 MiB, decoded inline", 5, 6000, 2000, 1000, 15, true, 0},
        {"no byte counts", 5, 64, 64, 4, 15, false, 0},
        {"uncompressed", 1, 64, 64, 4, 15, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkDir dir;
        Image image(c.width, c.height, 3, 8, c.rowsPerStrip);
        TiffBuilder b = c.codec == 1 ? imageTiff(image) : compressedTiff(image, c.codec, false);
        // Without tag 279 the layout must still build, which is asserted below; only the choice of
        // policy changes.
        if (!c.byteCounts) b.remove(279);
        const std::string path = dir.write("in.tif", b.build());
        tiff::Reader reader;
        TiffInfo info{};
        ASSERT_GT(reader.open(path.c_str(), info), 0);
        const tiff::ImageDescription d = tiff::describe(reader.directory());
        tiff::Layout layout;
        const std::uint64_t rowBytes = std::uint64_t(c.width) * 3;
        ASSERT_EQ(layout.build(reader.bytes(), reader.directory(), d, rowBytes),
                  tiff::Failure::None);
        // The core count is passed in rather than read from the host, so the results are the same
        // on any machine. No pipeline is built here; just the choice is tested.
        EXPECT_EQ(tiff::decodePolicy(c.codec, layout, rowBytes, c.cores).workers, c.workers);
    }
}

}  // namespace
