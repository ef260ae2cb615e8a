// File names as an export plug-in passes them: beyond ASCII, and the input under another
// spelling. On Windows they go through the wide command line and the wide file calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "test_support.h"

using namespace fixture;

namespace {

TEST(FileNames, NamesBeyondAsciiAreReadAndWrittenWhole) {
    WorkDir dir;
    Image image(10, 12, 3, 16, 4, false);
    const std::string tif = dir.write(u8"Grüße ✓ 日本.tif", imageTiff(image).build());
    const std::string dpx = dir.path(u8"Ausgabe é 日本.dpx");
    const RunResult run = runProgram({"-bi", "10", tif, dpx});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.rfind(scanLines(tif, false), 0), 0u) << run.err;
    const Bytes out = readFile(dpx);
    const Bytes want = expectedImageData(image, 10);
    ASSERT_EQ(out.size(), 8192 + want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin() + 8192));
}

// An output that names the input, however spelled or linked, is refused (43) before anything is
// written: the input stays as it was.
TEST(FileNames, InputUnderAnotherSpellingIsNotOverwritten) {
    WorkDir dir;
    Image image;
    const Bytes original = imageTiff(image).build();
    const std::string tif = dir.write("in.tif", original);
    const std::string base = dir.path("");
    // The input itself, under other spellings, and through links to it.
    std::vector<std::string> spellings = {tif, base + "./in.tif", base + "/in.tif",
                                          dir.path("hard.dpx")};
    std::filesystem::create_hard_link(tif, dir.path("hard.dpx"));
    if (!onWindows()) {  // symbolic links need a privilege there
        std::filesystem::create_symlink(tif, dir.path("link.dpx"));
        spellings.push_back(dir.path("link.dpx"));
    }
    if (onWindows()) {
        // One file for Windows: other case, backslashes, and the \\?\ form.
        std::string upper = tif, backslashed = tif;
        const std::size_t name = tif.size() - 6;
        std::transform(tif.begin() + long(name), tif.end(), upper.begin() + long(name),
                       [](char c) { return char(std::toupper(static_cast<unsigned char>(c))); });
        std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
        spellings.insert(spellings.end(), {upper, backslashed, "\\\\?\\" + backslashed});
    }
    for (const std::string& out : spellings) {
        const RunResult run = runProgram({"-bi", "10", tif, out});
        EXPECT_EQ(run.status, 43) << out;
        EXPECT_EQ(run.err, scanLines(tif, true) + "Unable to open output file " + out + "\n");
        EXPECT_EQ(readFile(tif), original) << out;
    }
}

}  // namespace
