// What the README promises, through the built program as the plug-in runs it: running out of
// memory, a rename that the system refuses, a full file system, a quarter turn in bounded memory,
// WebP strips. Each checks the status, the message lines and what is left at the output path.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"
#include "tiff_encoders.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

struct Setting {
    WorkDir dir;
    Image image{64, 40, 3, 8, 16};
    std::string tif = dir.write("in.tif", imageTiff(image).build());
    Bytes want = expectedImageData(image, 10);
    Bytes old{1, 2, 3};
};

std::string lastLine(const std::string& err) {
    const std::size_t at = err.size() > 1 ? err.rfind('\n', err.size() - 2) : std::string::npos;
    return at == std::string::npos ? err : err.substr(at + 1);
}

// Memory runs out where the address space ends: from too little to load the program (127) up to
// enough, each run either converts whole or ends 252 with its message, the old output as it was
// and nothing beside it; through a codec too, whose library's allocations fail as out of memory,
// never as damage (143). The program's own needs differ between builds, so every limit in the
// range is tried, and both outcomes must be seen.
TEST(Promises, OutOfMemoryEnds252AndKeepsTheOldFile) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    std::vector<int> codings = {1};
#ifdef TIFF2DPX_HAVE_ZLIB
    codings.push_back(8);
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
    codings.push_back(50000);
#endif
#ifdef TIFF2DPX_HAVE_LZMA
    codings.push_back(34925);
#endif
    for (const int coding : codings) {
        SCOPED_TRACE(testing::Message() << "Compression " << coding);
        Setting s;
        s.image = Image(1000, 12, 3, 16, 4);
        s.tif = s.dir.write(
            "in.tif",
            (coding == 1 ? imageTiff(s.image) : compressedTiff(s.image, coding, false)).build());
        s.want = expectedImageData(s.image, 10);
        const std::string out = s.dir.path("out.dpx");
        int outOfMemory = 0, converted = 0;
        for (long long limit = 4ll << 20; limit <= 32ll << 20; limit += 256 << 10) {
            SCOPED_TRACE(limit);
            s.dir.write("out.dpx", s.old);
            RunOptions limited;
            limited.addressSpaceLimit = limit;
            const RunResult run = runProgram({"-bi", "10", s.tif, out}, limited);
            if (run.status == 127 && converted == 0 && outOfMemory == 0) continue;  // not loaded
            EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "out.dpx"}));
            if (run.status == 0) {
                ++converted;
                EXPECT_EQ(imageDataOf(readFile(out)), s.want);
                continue;
            }
            ++outOfMemory;
            EXPECT_EQ(run.status, 252) << run.err;
            EXPECT_EQ(lastLine(run.err), "Insufficient memory to convert image\n") << run.err;
            EXPECT_EQ(readFile(out), s.old);
        }
        EXPECT_GT(outOfMemory, 0);
        EXPECT_GT(converted, 0);
    }
}

// The rename into place refused (the output is a mount point): 42 with the system's reason, the
// old file kept and the new one removed.
TEST(Promises, RenameRefusedEnds42AndKeepsTheOldFile) {
    Setting s;
    const std::string out = s.dir.write("out.dpx", s.old);
    const std::string over = s.dir.write("over.dpx", {4, 5, 6});
    const Mount mounted = Mount::bind(over, out);
    if (!mounted.whyNot().empty()) GTEST_SKIP() << mounted.whyNot();
    const RunResult run = runProgram({"-bi", "10", s.tif, out});
    EXPECT_EQ(run.status, 42) << run.err;
    EXPECT_TRUE(endsWith(
        run.err, "\nReason: Device or resource busy\nError writing output file " + out + "\n"))
        << run.err;
    EXPECT_EQ(readFile(out), (Bytes{4, 5, 6}));
    EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "out.dpx", "over.dpx"}));
}

// A real full file system (a small tmpfs): no room for the new file is 43 before the picture,
// the old file kept and never written in place (its hard link keeps the old bytes); no room for
// the picture is 42, the old file kept and a new output removed.
TEST(Promises, FullFileSystem) {
    Setting s;
    const std::string small = s.dir.path("small");
    fs::create_directory(small);
    struct Case {
        const char* options;  // the tmpfs's
        const char* output;
        int status;
        std::string message;
    };
    const std::vector<Case> cases = {
        // the root, the output and its link: no inode left for the new file
        {"size=1m,nr_inodes=3", "out.dpx", 43, "Unable to open output file "},
        {"size=16k", "out.dpx", 42, "Error writing output file "},
        {"size=16k", "new.dpx", 42, "Error writing output file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " " + c.output);
        const Mount mounted = Mount::tmpfs(small, c.options);
        if (!mounted.whyNot().empty()) GTEST_SKIP() << mounted.whyNot();
        const std::string out = s.dir.write("small/out.dpx", s.old);
        fs::create_hard_link(out, small + "/link.dpx");
        const std::string target = small + "/" + c.output;
        const RunResult run = runProgram({"-bi", "10", s.tif, target});
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_TRUE(
            endsWith(run.err, "\nReason: No space left on device\n" + c.message + target + "\n"))
            << run.err;
        EXPECT_EQ(readFile(out), s.old);
        EXPECT_EQ(readFile(small + "/link.dpx"), s.old);
        EXPECT_EQ(namesIn(small), (std::vector<std::string>{"link.dpx", "out.dpx"}));
    }
}

// A quarter turn of a picture larger than the address space converts exactly within it: the
// turned picture is never held whole.
TEST(Promises, QuarterTurnInBoundedMemory) {
    SKIP_WITHOUT_ADDRESS_SPACE_LIMIT();
    WorkDir dir;
    Image image{3400, 3000, 3, 8, 16, true};  // 30.6 MB stored, 40.8 MB of DPX
    const std::string tif = dir.write("big.tif", imageTiff(image).set(274, SHORT, {6}).build());
    const std::string dpx = dir.path("big.dpx");
    const RunResult run = runInLimitedMemory({"-bi", "10", tif, dpx});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(imageDataOf(readFile(dpx)) == expectedImageData(shownImage(image, 6), 10));
}

// Lossless WebP strips (the last one shorter) give the picture's own samples.
TEST(Promises, WebPStripsConvertExactly) {
#ifndef TIFF2DPX_HAVE_WEBP
    GTEST_SKIP() << "built without libwebp";
#else
    WorkDir dir;
    Image image{61, 40, 3, 8, 16};
    const std::string tif = dir.write("in.tif", compressedTiff(image, 50001, false).build());
    for (int depth : {10, 16}) {
        const std::string dpx = dir.path("out.dpx");
        const RunResult run = runProgram({"-bi", std::to_string(depth), tif, dpx});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(dpx)), expectedImageData(image, depth)) << depth;
    }
#endif
}

}  // namespace
