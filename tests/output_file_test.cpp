// What is left at the output path: the complete new DPX, or the old file, never a mix, a cut
// file or a process killed by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "test_support.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

// Two pictures of the same size, sample for sample different.
struct TwoPictures {
    WorkDir dir;
    Image a{600, 400, 3, 16, 16}, b{600, 400, 3, 16, 16};
    std::string tifA, tifB, dpx = dir.path("out.dpx");
    TwoPictures() {
        a.samples = patternSamples(a);
        b.samples = a.samples;
        for (std::uint16_t& v : b.samples) v = std::uint16_t(~v);
        tifA = dir.write("a.tif", imageTiff(a).build());
        tifB = dir.write("b.tif", imageTiff(b).build());
    }
};

TEST(OutputFile, ConcurrentRunsToOnePathLeaveOneWholePicture) {
    TwoPictures p;
    const Bytes wantA = expectedImageData(p.a, 10), wantB = expectedImageData(p.b, 10);
    for (int round = 0; round < 10; ++round) {
        RunResult runA, runB;
        std::thread other([&] { runB = runProgram({"-bi", "10", p.tifB, p.dpx}); });
        runA = runProgram({"-bi", "10", p.tifA, p.dpx});
        other.join();
        ASSERT_EQ(runA.status, 0) << runA.err;
        ASSERT_EQ(runB.status, 0) << runB.err;
        const Bytes data = imageDataOf(readFile(p.dpx));
        EXPECT_TRUE(data == wantA || data == wantB) << "round " << round << ": a mix";
        EXPECT_EQ(namesIn(p.dir.path("")), (std::vector<std::string>{"a.tif", "b.tif", "out.dpx"}));
    }
}

TEST(OutputFile, NewOutputGetsTheUsualPermissions) {
    if (onWindows()) GTEST_SKIP() << "no POSIX permissions on Windows";
#ifndef _WIN32
    WorkDir dir;
    Image image(12, 10);
    const std::string tif = dir.write("in.tif", imageTiff(image).build());
    const mode_t mask = umask(027);
    const RunResult run = runProgram({"-bi", "10", tif, dir.path("out.dpx")});
    umask(mask);
    ASSERT_EQ(run.status, 0) << run.err;
    struct stat st;
    ASSERT_EQ(stat(dir.path("out.dpx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

// Through a symbolic link the file it names is replaced; the link stays a link, and a failed
// write leaves that file as it was.
TEST(OutputFile, SymbolicLinkToARegularFile) {
    if (onWindows()) GTEST_SKIP() << "symbolic links need a privilege on Windows";
    TwoPictures p;
    const std::string target = p.dir.path("target.dpx"), link = p.dir.path("link.dpx");
    p.dir.write("target.dpx", Bytes{1, 2, 3});
    fs::create_symlink("target.dpx", link);  // relative, as links usually are

    RunOptions limited;
    limited.fileSizeLimit = 10240;
    EXPECT_EQ(runProgram({"-bi", "10", p.tifA, link}, limited).status, 42);
    EXPECT_EQ(readFile(target), (Bytes{1, 2, 3}));
    EXPECT_TRUE(fs::is_symlink(link));

    const RunResult run = runProgram({"-bi", "10", p.tifA, link});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(imageDataOf(readFile(target)), expectedImageData(p.a, 10));
    EXPECT_EQ(namesIn(p.dir.path("")),
              (std::vector<std::string>{"a.tif", "b.tif", "link.dpx", "target.dpx"}));
}

// A directory that takes no new file (here made immutable, which binds root too): an existing
// file in it is written in place, its old tail cut off. A write failure there leaves no mix of
// new bytes and old: the file cannot be removed, so it is left empty.
TEST(OutputFile, DirectoryThatTakesNoNewFileIsWrittenInPlace) {
    if (onWindows()) GTEST_SKIP() << "no immutable directories on Windows";
    TwoPictures p;
    const std::string locked = p.dir.path("locked");
    fs::create_directory(locked);
    const std::string dpx = locked + "/out.dpx", full = locked + "/full.dpx";
    WorkDir other;
    other.write("x", Bytes(2000000, 0xAB));
    fs::copy_file(other.path("x"), dpx);  // longer than the picture
    fs::copy_file(other.path("x"), full);
    if (std::system(("chattr +i " + locked + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr cannot make a directory immutable here";
    const RunResult run = runProgram({"-bi", "10", p.tifA, dpx});
    const RunResult refused = runProgram({"-bi", "10", p.tifA + "x", dpx});
    RunOptions limited;
    limited.fileSizeLimit = 100 * 1024;
    const RunResult cut = runProgram({"-bi", "10", p.tifA, full}, limited);
    const std::vector<std::string> names = namesIn(locked);
    std::system(("chattr -i " + locked).c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(imageDataOf(readFile(dpx)), expectedImageData(p.a, 10));
    EXPECT_EQ(refused.status, 44);
    EXPECT_EQ(cut.status, 42) << cut.err;
    EXPECT_TRUE(!exists(full) || readFile(full).empty()) << readFile(full).size() << " bytes";
    EXPECT_EQ(names, (std::vector<std::string>{"full.dpx", "out.dpx"}));
}

TEST(OutputFile, ReaderThatLeavesEarlyIsAWriteError) {
    if (onWindows()) GTEST_SKIP() << "no FIFOs on Windows";
#ifndef _WIN32
    TwoPictures p;
    const std::string fifo = p.dir.path("fifo");
    RunResult run;
    {
        FifoReader reader(fifo, 100, nullptr, false);
        run = runProgram({"-bi", "10", p.tifA, fifo});
    }
    EXPECT_EQ(run.status, 42);
    EXPECT_TRUE(run.err.size() > 0 && run.err.substr(run.err.rfind("Error")) ==
                                          "Error writing output file " + fifo + "\n")
        << run.err;
#endif
}

// The input is opened once: renamed over in the middle of a run, it still gives the picture
// that was opened.
TEST(OutputFile, InputReplacedInTheMiddleOfARun) {
    if (onWindows()) GTEST_SKIP() << "no FIFOs on Windows";
#ifndef _WIN32
    TwoPictures p;
    const std::string fifo = p.dir.path("fifo");
    const std::string input = p.dir.path("in.tif");
    fs::copy_file(p.tifA, input);
    RunResult run;
    Bytes got;
    {
        FifoReader reader(
            fifo, 8192 + 4096, [&] { fs::rename(p.tifB, input); }, true);
        run = runProgram({"-bi", "10", input, fifo});
        reader.thread.join();
        got = reader.got;
    }
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(exists(p.tifB));  // the rename happened during the run
    EXPECT_EQ(imageDataOf(got), expectedImageData(p.a, 10));
#endif
}

#ifndef _WIN32
// True where the file system of `dir` takes files without a name (O_TMPFILE).
bool takesUnnamedFiles(const std::string& dir) {
#ifdef O_TMPFILE
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
#else
    (void)dir;
    return false;
#endif
}

// A run ended by a signal, wherever it stands: the old file or the whole new one under its
// name, never a mix, and no temporary file beside it, whether a handler saw the signal
// (SIGTERM, a closed terminal's SIGHUP) or not (SIGKILL, where the file system takes unnamed
// files). A SIGHUP that the caller ignores (nohup) is ignored.
TEST(OutputFile, SignalledRunLeavesTheOldFileOrTheNewOne) {
    TwoPictures p;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = p.dir.write("big.tif", imageTiff(big).build());
    const Bytes old{1, 2, 3};
    const Bytes whole = expectedImageData(big, 10);
    struct Case {
        int signal;
        bool ignoreHangUp;
    };
    std::vector<Case> cases = {{SIGTERM, false}, {SIGHUP, false}, {SIGHUP, true}};
    if (takesUnnamedFiles(p.dir.path(""))) cases.push_back({SIGKILL, false});
    for (const Case& c : cases)
        for (int delayMs : {2, 10, 25, 40}) {
            SCOPED_TRACE(testing::Message() << "signal " << c.signal << " ignored "
                                            << c.ignoreHangUp << " after " << delayMs << " ms");
            p.dir.write("out.dpx", old);
            const int pid = startProgram({"-bi", "10", tif, p.dpx}, c.ignoreHangUp);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            kill(pid, c.signal);
            const int status = waitForProgram(pid);
            const Bytes now = readFile(p.dpx);
            if (c.ignoreHangUp) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(imageDataOf(now), whole);
            } else {
                EXPECT_TRUE(status == 0 || status == 128 + c.signal) << status;
                EXPECT_TRUE(now == old || imageDataOf(now) == whole) << now.size() << " bytes";
                if (status == 0) {
                    EXPECT_EQ(imageDataOf(now), whole);
                }
            }
            EXPECT_EQ(namesIn(p.dir.path("")),
                      (std::vector<std::string>{"a.tif", "b.tif", "big.tif", "out.dpx"}));
        }
}

// Written in place (the user may write the file but not its directory), a run ended by an
// interrupt once new bytes stand over old ones leaves the file empty: never the new header and
// rows before the old tail.
TEST(OutputFile, InterruptWhileWritingInPlaceLeavesAnEmptyFile) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program an ordinary user can run";
    WorkDir dir;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = dir.write("big.tif", imageTiff(big).build());
    chmod(dir.path("").c_str(), 0755);  // root's: the user can make no new file there
    const Bytes old(40 << 20, 0xAB);
    const Bytes whole = expectedImageData(big, 10);
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const std::string out = dir.write("out.dpx", old);
        giveTo(out, kUser);
        const int pid = startProgram({"-bi", "10", tif, out}, false, kUser);
        // As soon as the file starts with the new header.
        bool started = false;
        for (int wait = 0; wait < 20000 && !started; ++wait) {
            char magic[4] = {};
            std::FILE* f = std::fopen(out.c_str(), "rb");
            started = f && std::fread(magic, 1, 4, f) == 4 && std::string(magic, 4) == "SDPX";
            if (f) std::fclose(f);
            if (!started) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        kill(pid, signal);
        const int status = waitForProgram(pid);
        ASSERT_TRUE(started);
        const Bytes now = readFile(out);
        if (status == 0) {
            EXPECT_EQ(imageDataOf(now), whole);  // it ended before the signal came
        } else {
            EXPECT_EQ(status, 128 + signal);
            EXPECT_EQ(now.size(), 0u);
        }
        EXPECT_EQ(namesIn(dir.path("")), (std::vector<std::string>{"big.tif", "out.dpx"}));
    }
}

// A new output that an interrupt stops goes: neither the name this run created nor a temporary
// file stays, wherever the interrupt falls (the delays step through the open, where the file
// exists before the handler knows of it, and on into the rows).
TEST(OutputFile, InterruptedNewOutputLeavesNothing) {
    TwoPictures p;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = p.dir.write("big.tif", imageTiff(big).build());
    std::vector<int> delaysUs;
    for (int us = 0; us < 6000; us += 100) delaysUs.push_back(us);
    delaysUs.push_back(20000);
    for (int delayUs : delaysUs) {
        SCOPED_TRACE(delayUs);
        const int pid = startProgram({"-bi", "10", tif, p.dpx});
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        kill(pid, SIGTERM);
        const int status = waitForProgram(pid);
        if (status == 0) {
            EXPECT_EQ(imageDataOf(readFile(p.dpx)), expectedImageData(big, 10));
            fs::remove(p.dpx);
        } else {
            EXPECT_EQ(status, 128 + SIGTERM);
        }
        EXPECT_EQ(namesIn(p.dir.path("")), (std::vector<std::string>{"a.tif", "b.tif", "big.tif"}));
    }
}

// The standard error as the output, here a file, under each of its names: refused as the
// standard output is, and nothing but the lines in that file.
TEST(OutputFile, StandardErrorAsTheOutputIsRefused) {
    TwoPictures p;
    std::string command;
    for (const std::string& word : programCommand({"-bi", "10", p.tifA})) command += word + " ";
    for (const std::string name : {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2"})
        for (const std::string redirect : {">", ">>"}) {
            SCOPED_TRACE(name + " " + redirect);
            const std::string err = p.dir.path("err.txt");
            fs::remove(err);
            const int status = std::system((command + name + " 2" + redirect + err + " >" +
                                            p.dir.path("out.txt") + "; exit $?")
                                               .c_str());
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 43);
            const Bytes got = readFile(err);
            EXPECT_EQ(std::string(got.begin(), got.end()),
                      scanLines(p.tifA, true) + "Unable to open output file " + name + "\n");
        }
}
#endif

}  // namespace
