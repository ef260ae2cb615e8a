// Failure paths of the conversion stage: message, exit status and what is left at the output.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

#include <filesystem>

#include "test_support.h"

using namespace fixture;

namespace {

// Ten pixels by forty rows in four strips of ten rows, directories ahead of the strips.
struct Fixture {
    WorkDir dir;
    Image image{10, 40, 3, 8, 10, true};
    std::string tif, dpx = dir.path("out.dpx");
    TiffBuilder tiff() { return imageTiff(image).directoriesFirst(); }
    void write(const Bytes& bytes) { tif = dir.write("in.tif", bytes); }
    std::size_t rowBytes() const { return 30u * (image.bps / 8); }
};

// Where strip `strip` starts in the fixture's file.
std::size_t stripStart(const Bytes& file, int strip, std::size_t rowBytes) {
    return file.size() - (4 - strip) * 10 * rowBytes;
}

std::string chunkLines(int chunk, std::size_t offset, int result) {
    return stripLines(10, 40, 10, chunk, std::int32_t(offset)) +
           (result == 10 ? "read_strip_tif returned:  10\n" : "");
}

// Refused before any row is read: a directory that does not exist, an empty path, and the
// standard output itself (a pipe here), which already carries the information lines.
TEST(OutputFailures, OutputThatCannotBeOpened) {
    Fixture s;
    s.write(s.tiff().build());
    std::vector<std::string> outs = {s.dir.path("no/such/dir/out.dpx"), ""};
    if (!onWindows()) outs.push_back("/dev/stdout");
    for (const std::string& out : outs) {
        SCOPED_TRACE(out);
        const RunResult run = runProgram({"-bi", "10", s.tif, out});
        EXPECT_EQ(run.status, 43);
        // The system's reason where the system refused (Windows words it its own way).
        const std::size_t at = run.err.find("Reason: ");
        const std::string reason =
            at == std::string::npos ? "" : run.err.substr(at, run.err.find('\n', at) + 1 - at);
        if (out == outs[0] && !onWindows()) {
            EXPECT_EQ(reason, "Reason: No such file or directory\n");
        }
        EXPECT_EQ(reason.empty(), out != outs[0]);
        EXPECT_EQ(run.err,
                  scanLines(s.tif, true) + reason + "Unable to open output file " + out + "\n");
        EXPECT_EQ(run.out, "File name: " + s.tif + "endianOrder: 2\nFile dim: 10x40 spp 3 bps 8\n");
    }
    EXPECT_EQ(namesIn(s.dir.path("")), std::vector<std::string>{"in.tif"});
}

// A file-size limit (SIGXFSZ at its default action) stops writes before the header, in the
// middle of the image, and in its last bytes, where the failure shows only when the stream is
// flushed at the close: a write error with the system's reason, not a killed process. A new
// output is removed; one that was there is still there, whole.
TEST(OutputFailures, FileSizeLimitIsAWriteError) {
    if (onWindows()) GTEST_SKIP() << "no file-size limit on Windows";
    Fixture s;
    s.write(s.tiff().build());
    const long long total = 8192 + 40 * 40;
    const Bytes old = {1, 2, 3};
    for (bool existing : {false, true})
        for (long long limit : {0LL, 4096LL, 8192LL + 900, total - 1}) {
            SCOPED_TRACE(testing::Message() << "limit " << limit << ", existing " << existing);
            if (existing) s.dir.write("out.dpx", old);
            const RunResult run = runProgram({"-bi", "10", s.tif, s.dpx}, {limit});
            EXPECT_EQ(run.status, 42);
            EXPECT_EQ(run.err.rfind(scanLines(s.tif, true), 0), 0u);
            EXPECT_TRUE(endsWith(
                run.err, "\nReason: File too large\nError writing output file " + s.dpx + "\n"))
                << run.err;
            if (existing) {
                EXPECT_EQ(readFile(s.dpx), old);
            }
            EXPECT_EQ(namesIn(s.dir.path("")), existing
                                                   ? (std::vector<std::string>{"in.tif", "out.dpx"})
                                                   : std::vector<std::string>{"in.tif"});
        }
    EXPECT_EQ(runProgram({"-bi", "10", s.tif, s.dpx}, {total}).status, 0);
}

// A device at the output path is reported, never removed. The node is our own, made here.
TEST(OutputFailures, FullDeviceIsReportedAndKept) {
    if (onWindows()) GTEST_SKIP() << "no device nodes on Windows";
#ifndef _WIN32
    Fixture s;
    s.write(s.tiff().build());
    const std::string full = s.dir.path("full");
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0)
        GTEST_SKIP() << "cannot make a device node here";
    const std::string link = s.dir.path("full-link");
    std::filesystem::create_symlink(full, link);
    for (const std::string& out : {full, link}) {
        const RunResult run = runProgram({"-bi", "10", s.tif, out});
        EXPECT_EQ(run.status, 42);
        EXPECT_TRUE(endsWith(run.err, "Error writing output file " + out + "\n")) << run.err;
        struct stat st;
        ASSERT_EQ(lstat(out.c_str(), &st), 0) << out << " was removed";
    }
    struct stat st;
    ASSERT_EQ(stat(full.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
#endif
}

// Strip 2 cut after four whole rows and part of the fifth, at both depths: the output keeps
// the header and the rows of strips 0 and 1.
TEST(ReadFailures, StripCutShortKeepsHeaderAndEarlierRows) {
    for (int bps : {8, 16}) {
        SCOPED_TRACE(bps);
        Fixture s;
        s.image.bps = bps;
        const Bytes file = s.tiff().build();
        const std::size_t strip2 = stripStart(file, 2, s.rowBytes());
        s.write(Bytes(file.begin(), file.begin() + long(strip2 + 4 * s.rowBytes() + 3)));
        const RunResult run = runProgram({"-bi", "10", s.tif, s.dpx});
        EXPECT_EQ(run.status, 143);
        EXPECT_EQ(run.err, scanLines(s.tif, true) +
                               chunkLines(0, stripStart(file, 0, s.rowBytes()), 10) +
                               chunkLines(1, stripStart(file, 1, s.rowBytes()), 10) +
                               chunkLines(2, strip2, -4) +
                               "fread failed for row: 4\nread_strip_tif returned:  -4\n"
                               "Error reading file " +
                               s.tif + "\n");
        const Bytes dpx = readFile(s.dpx);
        const Bytes expected = expectedImageData(s.image, 10);
        ASSERT_EQ(dpx.size(), 8192u + 20 * 40);
        EXPECT_TRUE(std::equal(dpx.begin() + 8192, dpx.end(), expected.begin()));
    }
}

// Nothing of the picture was written: the output path keeps what it held.
TEST(ReadFailures, FirstRowMissingLeavesTheOutputPathUntouched) {
    Fixture s;
    const Bytes file = s.tiff().build();
    s.write(Bytes(file.begin(), file.begin() + long(stripStart(file, 0, 30) + 29)));
    for (bool existing : {false, true}) {
        const Bytes before = {1, 2, 3};
        if (existing) s.dir.write("out.dpx", before);
        const RunResult run = runProgram({"-bi", "10", s.tif, s.dpx});
        EXPECT_EQ(run.status, 143);
        EXPECT_TRUE(endsWith(run.err,
                             "fread failed for row: 0\nread_strip_tif returned:  -1\n"
                             "Error reading file " +
                                 s.tif + "\n"));
        EXPECT_EQ(exists(s.dpx), existing);
        if (existing) {
            EXPECT_EQ(readFile(s.dpx), before);
        }
    }
}

// A strip-offset table that runs past the end of the file: no chunk is read.
TEST(ReadFailures, StripOffsetTableCutShort) {
    Fixture s;
    const auto withTableAt = [&](std::uint32_t at) {
        return s.tiff().set(Entry{273, LONG, {Value{at, -1}}, 4u}).build();
    };
    const std::size_t size = withTableAt(0).size();
    s.write(withTableAt(std::uint32_t(size - 12)));
    const RunResult run = runProgram({"-bi", "10", s.tif, s.dpx});
    EXPECT_EQ(run.status, 143);
    EXPECT_EQ(run.err, scanLines(s.tif, true) + "Error reading file " + s.tif + "\n");
    EXPECT_FALSE(exists(s.dpx));  // nothing is created before a chunk is read
}

TEST(ReadFailures, StripOutsideTheFile) {
    Fixture s;
    TiffBuilder b = s.tiff();
    b.set(Entry{273,
                LONG,
                {blockOffset(0), blockOffset(1), blockOffset(2), Value{0x7FFFFF00u, -1}},
                std::nullopt});
    s.write(b.build());
    const RunResult run = runProgram({"-bi", "16", s.tif, s.dpx});
    EXPECT_EQ(run.status, 143);
    EXPECT_TRUE(endsWith(run.err, "Error reading file " + s.tif + "\n"));
    EXPECT_EQ(readFile(s.dpx).size(), 8192u + 30 * 60);
}

// Sizes whose DPX would not fit the header's 32-bit file size, in a tiny file: refused before
// anything is allocated, whatever the host.
TEST(ImageChecks, HugeGeometryIsTooLargeForADpxFile) {
    struct Case {
        std::uint32_t width, height, rowsPerStrip;
        int bps;
    };
    for (const Case& c :
         {Case{1u << 30, 1u << 30, 1u << 30, 16}, Case{0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 16},
          Case{0x7FFFFFF0, 0x40000001, 0x40000001, 8}, Case{32768, 32769, 1, 8}}) {
        Fixture s;
        s.write(
            s.tiff()
                .set(256, LONG, {c.width})
                .set(257, LONG, {c.height})
                .set(278, LONG, {c.rowsPerStrip})
                .set(258, SHORT, {std::uint32_t(c.bps), std::uint32_t(c.bps), std::uint32_t(c.bps)})
                .build());
        const Bytes before = {1, 2, 3};
        s.dir.write("out.dpx", before);
        const RunResult run = runProgram({"-bi", "10", s.tif, s.dpx});
        EXPECT_EQ(run.status, 45) << c.width;
        EXPECT_EQ(run.err,
                  scanLines(s.tif, true) + "Unsupported TIFF: image too large for a DPX file\n");
        EXPECT_EQ(readFile(s.dpx), before);
    }
}

// A row that really cannot be allocated (here under an address-space limit): memory
// exhaustion, and nothing new at the output path.
// A row that the memory bound cannot hold is refused by name before anything of it is
// allocated or the output is opened (it used to run out of memory after opening it).
TEST(MemoryFailures, RowBeyondTheBoundIsRefusedByName) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    Fixture s;
    // 400 MB a row, 2.7 GB of DPX
    s.image.bps = 16;
    s.write(s.tiff().set(256, LONG, {1u << 26}).set(257, LONG, {10}).remove(279).build());
    const Bytes before = {1, 2, 3};
    s.dir.write("out.dpx", before);
    RunOptions limited;
    limited.addressSpaceLimit = 256ll << 20;
    const RunResult run = runProgram({"-bi", "10", s.tif, s.dpx}, limited);
    EXPECT_EQ(run.status, 45) << run.err;
    EXPECT_TRUE(endsWith(run.err,
                         "Unsupported TIFF: image too wide to convert in bounded memory: "
                         "67108864 pixels\n"))
        << run.err;
    EXPECT_EQ(readFile(s.dpx), before);
}

}  // namespace
