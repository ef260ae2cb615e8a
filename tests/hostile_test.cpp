// Hostile and damaged inputs end quickly with a message from the result table, and the input
// file is never changed.
#include <gtest/gtest.h>

#include <set>

#include "test_support.h"

using namespace fixture;

namespace {

// The statuses a damaged input may end with. A status outside the set fails the test, and so does
// 43, the one for an output that cannot be opened.
const std::set<int> kResultStatuses = {0, 44, 45, 143, 252};

// Runs the program once for each length from 0 (an empty file) to one byte short of the whole, so
// each boundary between header, directory, tables and strips is cut through.
TEST(HostileInput, EveryCutOfAMultiStripFixture) {
    WorkDir dir;
    Image image(10, 12, 3, 16, 4, false);
    const Bytes file = imageTiff(image).build();
    const Bytes whole = expectedImageData(image, 10);
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        const Bytes part(file.begin(), file.begin() + long(cut));
        const std::string tif = dir.write("cut.tif", part);
        const std::string dpx = dir.path("out.dpx");
        const RunResult run = runProgram({"-bi", "10", tif, dpx});
        EXPECT_TRUE(kResultStatuses.count(run.status)) << cut << ": " << run.status << run.err;
        if (run.status == 0) {  // only what the conversion does not read was cut away
            const Bytes out = readFile(dpx);
            // The size is compared first: the && keeps std::equal from reading past the end of a
            // shorter output.
            EXPECT_TRUE(out.size() == 8192 + whole.size() &&
                        std::equal(whole.begin(), whole.end(), out.begin() + 8192))
                << "a wrong picture from the cut at " << cut;
        }
        // Compared with the cut bytes written in this round, not with the whole file.
        EXPECT_EQ(readFile(tif), part) << cut;
    }
}

TEST(HostileInput, HugeValuesInATinyFile) {
    struct Case {
        const char* name;
        std::vector<Entry> tags;
        std::set<int> statuses;
    };
    // One LONG value under a tag. The last case builds its entry by hand to give the fourth field
    // too: 12 rows in strips of 4 make 3 strips, hence 3u.
    auto num = [](std::uint16_t tag, std::uint32_t v) {
        return Entry{tag, LONG, {Value{v, -1}}, std::nullopt};
    };
    // 26000 x 13000 is 338 million pixels, about 2.03 GB at 6 bytes each. The rows per strip
    // beyond the height must still succeed, since one strip then holds all 12 rows.
    const std::vector<Case> cases = {
        // Too large for a DPX file, refused before anything is allocated.
        {"huge width", {num(256, 0x7FFFFFFF)}, {45}},
        {"huge height, one row a strip", {num(257, 0x7FFFFFFF), num(278, 1)}, {45}},
        {"huge height and strip", {num(257, 0x7FFFFFFF), num(278, 0x7FFFFFFF)}, {45}},
        // The file's contents decide, not how the host allocates.
        {"one strip claiming 2 GB", {num(256, 26000), num(257, 13000)}, {143}},
        {"a million strips", {num(257, 1000000), num(278, 1)}, {143}},
        {"rows per strip beyond the height", {num(278, 0x7FFFFFFE)}, {0}},
        {"strip past the end", {num(273, 0xFFFFFFF0)}, {143}},
        {"strip offset table past the end",
         {Entry{273, LONG, {Value{0xFFFFFFF0u, -1}}, 3u}, num(278, 4)},
         {143}},
    };
    for (const Case& c : cases) {
        WorkDir dir;
        Image image(10, 12);
        TiffBuilder b = imageTiff(image);
        // The case's tags go over those of a good 10 x 12 picture, so nothing else in the file can
        // cause the status.
        for (const Entry& e : c.tags) b.set(e);
        const Bytes file = b.build();
        const std::string tif = dir.write("in.tif", file);
        const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
        EXPECT_TRUE(c.statuses.count(run.status)) << c.name << ": " << run.status << run.err;
        EXPECT_EQ(readFile(tif), file);
    }
}

TEST(HostileInput, LoopingChainAndLargestDirectory) {
    WorkDir dir;
    Image image(10, 10);
    TiffBuilder loop = imageTiff(image);
    // The second directory links back to the first, so a reader that follows the chain without a
    // check would never end.
    loop.nextDirectory().set(256, LONG, {99}).loopTo(0);
    const std::string looping = dir.write("loop.tif", loop.build());
    RunResult run = runProgram({"-bi", "10", looping, dir.path("a.dpx")});
    EXPECT_EQ(run.status, 0) << run.err;

    // 65535 entries: the real tags, then an unknown private tag over and over.
    TiffBuilder many = imageTiff(image);
    // Starts at 10 for the picture's own tags and adds 65525 entries, which makes 65535, the most
    // a 16-bit entry count holds. The start must follow if imageTiff writes another number of
    // tags.
    for (int i = 10; i < 65535; ++i) many.append(Entry{50000, SHORT, {Value{1, -1}}, {}});
    const std::string big = dir.write("many.tif", many.build());
    run = runProgram({"-bi", "10", big, dir.path("b.dpx")});
    EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
