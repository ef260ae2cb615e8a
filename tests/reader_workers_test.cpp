// The reader with the worker count passed in: every layout gives the same picture decoded on the
// caller's thread and by workers, on any host; and the count the program passes follows the CPU
// affinity of the process, not the machine's processor count.
#include <gtest/gtest.h>

#include <cstring>

#include "block_fixtures.h"
#include "platform/portable.h"
#include "test_support.h"
#include "tiff/reader.h"
#include "tiff_encoders.h"

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#else
#include <filesystem>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

using namespace fixture;

namespace {

// The stored picture, put together from the rectangles the reader hands on, each where it says
// it lies.
class PictureSink final : public tiff::RowSink {
  public:
    // The buffer size is computed from the constructor's parameters, which hide the members of the
    // same names here, so it doesn't depend on member order. The leading conversion to size_t
    // makes the whole product size_t: 53 x 70 pixels of three 16-bit samples take 22260 bytes.
    PictureSink(int width, int height, int spp, int sampleBytes)
        : width(std::size_t(width)),
          spp(std::size_t(spp)),
          sampleBytes(std::size_t(sampleBytes)),
          picture(std::size_t(width) * std::size_t(height) * spp * sampleBytes) {}

    tiff::Failure take(const tiff::SampleRows& s, const tiff::Rectangle& where) override {
        place(s, where.firstRow, where.firstColumn, where.rows, where.columns);
        return tiff::Failure::None;
    }
    const Bytes& bytes() const { return picture; }

  private:
    // Nothing is clipped: the rectangle must lie inside the picture. With tiles 16 wide on a
    // picture 53 wide, the last tile starts at column 48 and may bring only 5 columns.
    void place(const tiff::SampleRows& s, std::int64_t r0, std::int64_t c0, std::size_t count,
               std::size_t columns) {
        const std::size_t pixel = spp * sampleBytes;
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t c = 0; c < columns; ++c)
                for (std::size_t k = 0; k < spp; ++k) {
                    const int p = s.planes > 1 ? int(k) : 0;
                    // Separate planes step by one sample within plane k, interleaved ones by a
                    // whole pixel within plane 0. For 16-bit RGB, column 2, channel 1 lies 4 bytes
                    // into its row of plane 1, or 2 * 6 + 2 = 14 bytes into an interleaved row.
                    const std::size_t from =
                        r * s.stride +
                        (s.planes > 1 ? c * sampleBytes : c * pixel + k * sampleBytes);
                    // The destination is interleaved whatever the source layout, so all layouts
                    // can be compared byte for byte. In 8-bit RGB 53 wide, a tile at row 16,
                    // column 16 starts at (16 * 53 + 16) * 3 = 2592.
                    const std::size_t to =
                        ((std::size_t(r0) + r) * width + std::size_t(c0) + c) * pixel +
                        k * sampleBytes;
                    std::memcpy(&picture[to], s.plane[p] + from, sampleBytes);
                }
    }

    std::size_t width, spp, sampleBytes;
    Bytes picture;
};

// Compression 5 is LZW in TIFF; the tag value and the encoder have to agree. The encoder needs
// only the block's bytes, so the two integers are ignored.
BlockCoding lzw() {
    BlockCoding coding;
    coding.compression = 5;
    coding.encode = [](Bytes block, int, int) { return lzwEncode(block); };
    return coding;
}

struct Read {
    Bytes picture;
    unsigned workers = 0;     // threads the reader runs besides the caller's
    std::uint64_t reads = 0;  // of the file, once the blocks were prepared
};

// The threads of this process: the decode workers show here while they run.
unsigned threadsRunning() {
#if defined(_WIN32)
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // check in the loop.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    unsigned count = 0;
    THREADENTRY32 entry;
    // Thread32First fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
#else
    unsigned count = 0;
    // Linux keeps one directory here for each thread of the process.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
#endif
}

Read readAll(const std::string& path, unsigned workers) {
    const unsigned before = threadsRunning();
    tiff::Reader reader;
    TiffInfo info{};
    EXPECT_GT(reader.open(path.c_str(), info), 0);
    const tiff::ImageDescription image = tiff::describe(reader.directory());
    tiff::BlockPlan plan;
    plan.workers = workers;
    EXPECT_FALSE(reader.prepareBlocks(image, plan).failed());
    PictureSink sink(image.width, image.height, image.samplesPerPixel, image.bitsPerSample / 8);
    const std::uint64_t readsBefore = reader.bytes().reads();
    for (std::int64_t c = 0; c < reader.chunks(); ++c) {
        const tiff::ChunkRead read = reader.readChunk(c, sink);
        EXPECT_GE(read.rows, 0);
        EXPECT_EQ(read.sink, tiff::Failure::None);
    }
    const unsigned during = threadsRunning();  // the reader still open, its blocks all read
    EXPECT_GE(during, before);
    return {sink.bytes(), during - before, reader.bytes().reads() - readsBefore};
}

// The samples as the file stores them, chunky.
Bytes storedSamples(const Image& image) {
    Bytes stored;
    for (std::uint16_t v : image.samples) {
        if (image.bps == 8) {
            stored.push_back(std::uint8_t(v));
        } else {
            stored.resize(stored.size() + 2);
            std::memcpy(&stored[stored.size() - 2], &v, 2);
        }
    }
    return stored;
}

TEST(ReaderWorkers, EveryLayoutGivesThePictureWithAndWithoutWorkers) {
    struct Case {
        const char* name;
        int tileWidth, tileLength;  // 0: strips
        bool separate;
    };
    const Case cases[] = {
        {"chunky strips", 0, 0, false},
        {"chunky tiles", 16, 16, false},
        {"separate planes in strips", 0, 0, true},
        {"separate planes in tiles", 16, 32, true},
    };
    for (const Case& c : cases)
        for (int bps : {8, 16}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << bps << " bits");
            Image image(53, 70, 3, bps, 8);
            WorkDir dir;
            const std::string path = dir.write(
                "in.tif",
                (c.tileWidth > 0 ? tiledTiff(image, c.tileWidth, c.tileLength, c.separate, lzw())
                 : c.separate    ? planarTiff(image, lzw())
                                 : compressedTiff(image, 5, false))
                    .build());
            const Read here = readAll(path, 0);
            EXPECT_EQ(here.workers, 0u);
            const Read ahead = readAll(path, 4);
            EXPECT_GT(ahead.workers, 0u);
            EXPECT_EQ(here.picture, ahead.picture);
            EXPECT_EQ(here.picture, storedSamples(image));
        }
}

// Uncompressed separate planes of one row a strip: each plane's run of strips is read ahead
// apart from the others', a read for many rows, not one for every row of every plane (which
// taking turns at one window needed).
TEST(ReaderWorkers, SeparatePlanesOfOneRowStripsReadEachPlaneAhead) {
    Image image(16, 20000, 3, 16, 1);  // 3 x 640 KB of strips of 32 bytes
    WorkDir dir;
    const std::string path = dir.write("in.tif", planarTiff(image).build());
    const Read read = readAll(path, 0);
    EXPECT_EQ(read.picture, storedSamples(image));
    // Each plane in reads of 256 KiB, and the strip tables a window at a time.
    EXPECT_LT(read.reads, 100u);
}

// A sink that stops the read stops it at once, and the chunk says why: never rows read.
TEST(ReaderWorkers, SinkStopEndsTheChunkWithItsReason) {
    class Stopping final : public tiff::RowSink {
      public:
        explicit Stopping(tiff::Failure answer) : answer(answer) {}
        tiff::Failure take(const tiff::SampleRows&, const tiff::Rectangle&) override {
            return ++calls, answer;
        }
        tiff::Failure answer;
        int calls = 0;
    };
    Image image(40, 64, 3, 8, 16);
    WorkDir dir;
    const std::string files[] = {
        dir.write("strips.tif", imageTiff(image).build()),
        dir.write("lzw.tif", compressedTiff(image, 5, false).build()),
        dir.write("tiles.tif", tiledTiff(image, 16, 16).build()),
        dir.write("lzw-tiles.tif", tiledTiff(image, 16, 16, false, lzw()).build()),
        dir.write("planes.tif", planarTiff(image, lzw()).build()),
    };
    for (const std::string& path : files)
        for (tiff::Failure answer : {tiff::Failure::WriteOutput, tiff::Failure::ConvertError})
            for (unsigned workers : {0u, 4u}) {
                SCOPED_TRACE(testing::Message() << path << ", answer " << int(answer) << ", "
                                                << workers << " workers");
                tiff::Reader reader;
                TiffInfo info{};
                ASSERT_GT(reader.open(path.c_str(), info), 0);
                tiff::BlockPlan plan;
                plan.workers = workers;
                ASSERT_FALSE(
                    reader.prepareBlocks(tiff::describe(reader.directory()), plan).failed());
                Stopping sink(answer);
                const tiff::ChunkRead read = reader.readChunk(0, sink);
                EXPECT_EQ(read.sink, answer);
                EXPECT_EQ(sink.calls, 1);
            }
}

#if defined(__linux__)
// Pinned to one processor, the process has one core to decode on, whatever the machine has.
TEST(ReaderWorkers, UsableCoresFollowTheAffinityMask) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(platform::usableCores(), unsigned(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = platform::usableCores();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
