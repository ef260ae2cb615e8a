// What the README promises a new user: its first screen, and a recipe for a folder of TIFFs, run
// as it is written there on a folder of frames of which two are cut short: it must leave only
// whole pictures and name each failure.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

using namespace fixture;

namespace {

// The first ```sh block of the README that runs xargs: the recipe.
std::string recipeOf(const std::string& readme) {
    const std::string fence = "```sh\n";
    for (std::size_t at = readme.find(fence); at != std::string::npos;
         at = readme.find(fence, at + 1)) {
        const std::size_t begin = at + fence.size();
        const std::size_t end = readme.find("```", begin);
        if (end == std::string::npos) break;
        const std::string block = readme.substr(begin, end - begin);
        if (block.find("xargs") != std::string::npos) return block;
    }
    return {};
}

[[maybe_unused]] std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The packages, the command that builds and converts the example and what it prints, on the
// first screen; few words before the first command.
TEST(Readme, FirstScreenHoldsTheCommandsAndTheExamplesOutput) {
    const std::string readme = readText(TIFF2DPX_SOURCE_DIR "/README.md");
    std::string firstScreen;
    std::istringstream in(readme);
    std::string line;
    for (int n = 0; n < 60 && std::getline(in, line); ++n) firstScreen += line + "\n";
    for (const char* wanted :
         {"sudo apt-get install cmake make g++ ",
          "cmake --workflow --preset release && build/release/tiff2dpx -bi 10 "
          "examples/gradient.tif gradient.dpx",
          "File name: examples/gradient.tifendianOrder: 1\nFile dim: 64x48 spp 3 bps 16\n"})
        EXPECT_NE(firstScreen.find(wanted), std::string::npos) << wanted;
    std::istringstream before(readme.substr(0, readme.find("```sh")));
    int words = 0;
    for (std::string word; before >> word;) ++words;
    EXPECT_LE(words, 250);
}

// The fenced block of the README that follows `after`.
[[maybe_unused]] std::string blockAfter(const std::string& readme, const std::string& after) {
    const std::size_t open = readme.find("```", readme.find(after));
    const std::size_t begin = readme.find('\n', open) + 1;
    return readme.substr(begin, readme.find("```", begin) - begin);
}

[[maybe_unused]] void replaceFirst(std::string& text, const std::string& from,
                                   const std::string& to) {
    const std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The example's conversion as the README writes it, after its build, in the source folder:
// it prints what the README shows. Its files go to a folder of the test's own.
TEST(Readme, ExampleConvertsAsShown) {
    if (onWindows()) GTEST_SKIP() << "the README's command is a POSIX shell command";
    if (underEmulator())
        GTEST_SKIP() << "the command runs the program by its path, not through "
                        "the emulator";
#ifndef _WIN32
    const std::string readme = readText(TIFF2DPX_SOURCE_DIR "/README.md");
    std::string command = blockAfter(readme, "build it and convert the example");
    ASSERT_NE(command.find(" && "), std::string::npos) << command;
    command = command.substr(command.find(" && ") + 4);
    WorkDir dir;
    replaceFirst(command, "build/release/tiff2dpx", "'" + programPath() + "'");
    replaceFirst(command, " gradient.dpx", " '" + dir.path("gradient.dpx") + "'");
    replaceFirst(command, "gradient.log", "'" + dir.path("gradient.log") + "'");
    FILE* shell = popen(("cd '" TIFF2DPX_SOURCE_DIR "' && " + command).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string printed;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, shell)) printed += buffer;
    pclose(shell);
    EXPECT_EQ(printed, blockAfter(readme, "After the build's own lines"));
    EXPECT_TRUE(exists(dir.path("gradient.dpx")));
#endif
}

TEST(BatchRecipe, LeavesOnlyWholePicturesAndNamesEachFailure) {
    if (onWindows()) GTEST_SKIP() << "the recipe is a POSIX shell command";
    if (underEmulator())
        GTEST_SKIP() << "the recipe runs the program by its name, not through the emulator";
    if (std::system("xargs --version 2>/dev/null | grep -q GNU") != 0)
        GTEST_SKIP() << "the recipe needs GNU xargs (-0, -P)";
    const std::string recipe = recipeOf(readText(TIFF2DPX_SOURCE_DIR "/README.md"));
    ASSERT_FALSE(recipe.empty()) << "no ```sh block with xargs in README.md";
#ifndef _WIN32

    WorkDir dir;
    // The program by the name the recipe calls it, first on the PATH.
    const std::string bin = dir.path("bin");
    std::filesystem::create_directory(bin);
    std::ofstream(bin + "/tiff2dpx") << "#!/bin/sh\nexec '" << programPath() << "' \"$@\"\n";
    std::filesystem::permissions(bin + "/tiff2dpx", std::filesystem::perms::owner_all);
    dir.write("recipe.sh", Bytes(recipe.begin(), recipe.end()));

    // 200 frames, directories first, so that a frame cut short fails in its strips (143).
    const std::string frames = dir.path("frames");
    std::filesystem::create_directory(frames);
    Image image(24, 16, 3, 16, 4);
    const Bytes whole = imageTiff(image).directoriesFirst().build();
    const std::vector<int> cut = {57, 133};
    for (int i = 0; i < 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frames/frame%03d.tif", i);
        const bool isCut = std::find(cut.begin(), cut.end(), i) != cut.end();
        dir.write(name, isCut ? Bytes(whole.begin(), whole.end() - 700) : whole);
    }

    const std::string command = "cd '" + frames + "' && PATH='" + bin +
                                "':\"$PATH\" sh ../recipe.sh >../out.txt 2>../err.txt";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 123) << status;  // xargs: some failed

    std::vector<std::string> reported = linesOf(readText(dir.path("err.txt")));
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{
                            "./frame057.tif: status 143: Error reading file ./frame057.tif",
                            "./frame133.tif: status 143: Error reading file ./frame133.tif"}));
    EXPECT_EQ(readText(dir.path("out.txt")), "");

    const Bytes expected = expectedImageData(image, 10);
    int pictures = 0, logs = 0;
    for (const std::string& name : namesIn(frames)) {
        const std::string stem = name.substr(0, name.size() - 4);
        const bool isCut = stem == "frame057" || stem == "frame133";
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dpx") == 0) {
            EXPECT_FALSE(isCut) << name << " of a failed run is left";
            const Bytes dpx = readFile(frames + "/" + name);
            EXPECT_EQ(dpx.size(), 8192 + expected.size()) << name;
            EXPECT_TRUE(imageDataOf(dpx) == expected) << name;
            ++pictures;
        } else if (name.compare(name.size() - 4, 4, ".err") == 0) {
            EXPECT_TRUE(isCut) << name << " is left beside a whole picture";
            ++logs;
        }
    }
    EXPECT_EQ(pictures, 198);
    EXPECT_EQ(logs, 2);  // a failed frame's messages stay beside it
#endif
}

}  // namespace
