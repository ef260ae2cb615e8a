// What is left at the output path: the complete new DPX, or the old file, never a mix, a cut
// file or a process killed by a signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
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

// Two runs to one path, new or there before, with a reader polling it all the while as a watch
// folder would: the reader finds the old file, nothing, or one whole picture, never an empty or
// a cut file, and one whole picture stays.
TEST(OutputFile, ConcurrentRunsToOnePathLeaveOneWholePicture) {
    TwoPictures p;
    const Bytes wantA = expectedImageData(p.a, 10), wantB = expectedImageData(p.b, 10);
    const Bytes old{1, 2, 3};
    int seen = 0;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const bool fresh = round % 2 == 0;
        if (fresh) fs::remove(p.dpx);
        if (!fresh) p.dir.write("out.dpx", old);
        std::atomic<bool> done{false};
        std::string wrong;
        std::thread reader([&] {
            while (!done && wrong.empty()) {
                std::ifstream in(fs::u8path(p.dpx), std::ios::binary);
                if (!in) continue;  // nothing there (Windows: or a file being replaced)
                const Bytes now{std::istreambuf_iterator<char>(in), {}};
                in.close();
                const Bytes data = imageDataOf(now);
                ++seen;
                if (!(now == old && !fresh) && data != wantA && data != wantB)
                    wrong = std::to_string(now.size()) + " bytes";
                // Windows replaces no file that is open: the runs' retries come between looks.
                if (onWindows()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        RunResult runA, runB;
        std::thread other([&] { runB = runProgram({"-bi", "10", p.tifB, p.dpx}); });
        runA = runProgram({"-bi", "10", p.tifA, p.dpx});
        other.join();
        done = true;
        reader.join();
        ASSERT_EQ(runA.status, 0) << runA.err;
        ASSERT_EQ(runB.status, 0) << runB.err;
        EXPECT_EQ(wrong, "") << "the reader found a file that is neither";
        const Bytes data = imageDataOf(readFile(p.dpx));
        EXPECT_TRUE(data == wantA || data == wantB) << "a mix";
        EXPECT_EQ(namesIn(p.dir.path("")), (std::vector<std::string>{"a.tif", "b.tif", "out.dpx"}));
    }
    EXPECT_GT(seen, 0);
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

// How long a run takes here: the shortest of three, so that a kill at a part of it lands inside
// the run on a fast machine as on a slow or busy one.
std::chrono::microseconds lengthOfRun(const std::vector<std::string>& args) {
    auto shortest = std::chrono::microseconds::max();
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (waitForProgram(startProgram(args)) != 0) throw std::runtime_error("the run failed");
        shortest = std::min(shortest, std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start));
    }
    return shortest;
}

bool isTemporaryName(const std::string& name) {
    return name.size() == 15 && name.rfind(".out.dpx.", 0) == 0;
}

// A run ended by a signal at spread parts of its length (each checked to have ended it, not the
// run's own end): what was there before or the whole new picture under its name, never an empty
// or cut file. A handler (SIGTERM, a closed terminal's SIGHUP) leaves nothing else; a kill no
// handler sees (SIGKILL, where the file system takes unnamed files) may leave at most the whole
// picture under a temporary name `.out.dpx.XXXXXX` beside an old file, in the instant between
// naming it and the rename, and beside a new output nothing. A SIGHUP that the caller ignores
// (nohup) is ignored.
struct SignalCase {
    int signal;
    bool ignoreHangUp, oldFile;
};

void signalRuns(const std::vector<SignalCase>& cases) {
    WorkDir dir;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = dir.write("big.tif", imageTiff(big).build()), dpx = dir.path("out.dpx");
    const std::vector<std::string> args = {"-bi", "10", tif, dpx};
    const Bytes old{1, 2, 3};
    const Bytes whole = expectedImageData(big, 10);
    const auto length = lengthOfRun(args);
    int leftTemporary = 0;
    for (const SignalCase& c : cases)
        for (double part : {0.02, 0.2, 0.4, 0.6, 0.8, 0.95}) {
            SCOPED_TRACE(testing::Message()
                         << "signal " << c.signal << " ignored " << c.ignoreHangUp << " old file "
                         << c.oldFile << " at " << part);
            bool killed = false;
            // A run quicker than measured ends before the kill: then again, sooner.
            for (int attempt = 0; attempt < 8 && !killed; ++attempt, part *= 0.7) {
                fs::remove(dpx);
                if (c.oldFile) dir.write("out.dpx", old);
                const int pid = startProgram(args, c.ignoreHangUp);
                std::this_thread::sleep_for(length * part);
                kill(pid, c.signal);
                const int status = waitForProgram(pid);
                killed = status == 128 + c.signal;
                EXPECT_TRUE(killed || status == 0) << status;
                std::vector<std::string> names = namesIn(dir.path(""));
                if (names.size() == 3 && isTemporaryName(names[0]) && c.signal == SIGKILL &&
                    c.oldFile) {
                    ++leftTemporary;
                    EXPECT_EQ(imageDataOf(readFile(dir.path(names[0]))), whole);
                    fs::remove(dir.path(names[0]));
                    names.erase(names.begin());
                }
                const bool there = exists(dpx);
                EXPECT_EQ(names, there ? (std::vector<std::string>{"big.tif", "out.dpx"})
                                       : std::vector<std::string>{"big.tif"});
                const Bytes now = there ? readFile(dpx) : Bytes();
                if (!killed || c.ignoreHangUp) {
                    EXPECT_EQ(imageDataOf(now), whole);
                } else if (c.oldFile) {
                    EXPECT_TRUE(now == old || imageDataOf(now) == whole) << now.size() << " bytes";
                } else {
                    EXPECT_TRUE(!there || imageDataOf(now) == whole) << now.size() << " bytes";
                }
                if (c.ignoreHangUp) break;
            }
            if (!c.ignoreHangUp) {
                EXPECT_TRUE(killed) << "every run ended before the signal";
            }
        }
    if (leftTemporary > 0) std::printf("%d kills left the temporary name\n", leftTemporary);
}

TEST(OutputFile, SignalledRunLeavesTheOldFileOrTheNewOne) {
    signalRuns({{SIGTERM, false, true},
                {SIGTERM, false, false},
                {SIGHUP, false, true},
                {SIGHUP, false, false},
                {SIGHUP, true, true}});
}

// The same for a kill that no handler sees, which only a new file that has no name yet survives.
TEST(OutputFile, KilledRunLeavesTheOldFileOrTheNewOne) {
    WorkDir probe;
    if (!takesUnnamedFiles(probe.path("")))
        GTEST_SKIP() << "the file system here takes no unnamed files: a kill leaves the "
                        "temporary name at any time";
    signalRuns({{SIGKILL, false, true}, {SIGKILL, false, false}});
}

// In a sticky shared directory another user's file that appears at a new output's name during
// the run is not replaced behind its owner's back: the kernel refuses the rename, the run fails
// with a write error, and nothing of it is left.
TEST(OutputFile, FileThatAppearsAtTheNameInAStickyDirectoryIsNotReplaced) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program ordinary users can run";
    WorkDir dir;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = dir.write("big.tif", imageTiff(big).build());
    chmod(dir.path("").c_str(), 0755);
    const std::string shared = dir.path("shared"), out = shared + "/out.dpx";
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    const Bytes theirs{7, 7, 7};
    bool appearedInTime = false;
    for (int round = 0; round < 5 && !appearedInTime; ++round) {
        fs::remove(out);
        const int pid = startProgram({"-bi", "10", tif, out}, false, kUser);
        for (int wait = 0; wait < 100000 && !writesNewFileIn(pid, shared); ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Theirs only where the run has not put its picture there yet.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        appearedInTime = fd >= 0;
        if (fd >= 0) {
            EXPECT_EQ(write(fd, theirs.data(), theirs.size()), 3);
            EXPECT_EQ(fchown(fd, kOtherUser, kOtherUser), 0);
            close(fd);
        }
        const int status = waitForProgram(pid);
        if (!appearedInTime) continue;
        EXPECT_EQ(status, 42);
        EXPECT_EQ(readFile(out), theirs);
        EXPECT_EQ(namesIn(shared), std::vector<std::string>{"out.dpx"});
    }
    if (!appearedInTime) GTEST_SKIP() << "every run ended before the other user's file was made";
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

// A new output that an interrupt stops leaves nothing: neither its name nor a temporary file,
// wherever the interrupt falls (the delays step through the open, where the new file is made
// before the handler knows of it, and on into the rows).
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
