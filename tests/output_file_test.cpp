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

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Bytes imageDataOf(const Bytes& dpx) {
    return dpx.size() < 8192 ? Bytes{} : Bytes(dpx.begin() + 8192, dpx.end());
}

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

// A file-size limit with SIGXFSZ at its default action: a write error, not a killed process,
// and the file that was there before is still there, whole.
TEST(OutputFile, FileSizeLimitIsAWriteErrorAndKeepsTheOldFile) {
    if (onWindows()) GTEST_SKIP() << "no file-size limit on Windows";
    TwoPictures p;
    ASSERT_EQ(runProgram({"-bi", "10", p.tifA, p.dpx}).status, 0);
    const Bytes old = readFile(p.dpx);
    RunOptions limited;
    limited.fileSizeLimit = 32768;
    const RunResult run = runProgram({"-bi", "10", p.tifB, p.dpx}, limited);
    EXPECT_EQ(run.status, 42);
    EXPECT_TRUE(run.err.size() > 0 && run.err.substr(run.err.rfind("Error")) ==
                                          "Error writing output file " + p.dpx + "\n")
        << run.err;
    EXPECT_EQ(readFile(p.dpx), old);
    EXPECT_EQ(namesIn(p.dir.path("")), (std::vector<std::string>{"a.tif", "b.tif", "out.dpx"}));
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
// file in it is written in place, its old tail cut off.
TEST(OutputFile, DirectoryThatTakesNoNewFileIsWrittenInPlace) {
    if (onWindows()) GTEST_SKIP() << "no immutable directories on Windows";
    TwoPictures p;
    const std::string locked = p.dir.path("locked");
    fs::create_directory(locked);
    const std::string dpx = locked + "/out.dpx";
    WorkDir other;
    other.write("x", Bytes(2000000, 0xAB));
    fs::copy_file(other.path("x"), dpx);  // longer than the picture
    if (std::system(("chattr +i " + locked + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr cannot make a directory immutable here";
    const RunResult run = runProgram({"-bi", "10", p.tifA, dpx});
    const RunResult refused = runProgram({"-bi", "10", p.tifA + "x", dpx});
    std::system(("chattr -i " + locked).c_str());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(imageDataOf(readFile(dpx)), expectedImageData(p.a, 10));
    EXPECT_EQ(namesIn(locked), std::vector<std::string>{"out.dpx"});
    EXPECT_EQ(refused.status, 44);
}

#ifndef _WIN32
// Reads a FIFO: `first` bytes, then `between()`, then the rest (or nothing, to leave early).
struct FifoReader {
    std::string path;
    Bytes got;
    std::thread thread;
    FifoReader(const std::string& p, std::size_t first, std::function<void()> between, bool rest)
        : path(p) {
        if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        thread = std::thread([=] {
            const int fd = open(path.c_str(), O_RDONLY);
            char buffer[65536];
            std::size_t total = 0;
            for (;;) {
                const std::size_t want =
                    total < first ? std::min(sizeof buffer, first - total) : sizeof buffer;
                if (total >= first && !rest) break;
                const ssize_t n = read(fd, buffer, want);
                if (n <= 0) break;
                got.insert(got.end(), buffer, buffer + n);
                total += std::size_t(n);
                if (total == first && between) between();
            }
            close(fd);
        });
    }
    ~FifoReader() {
        if (thread.joinable()) thread.join();
    }
};
#endif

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
// A run ended by the user's signal, wherever it stands: the old file stays whole under its name
// and no temporary file is left behind.
TEST(OutputFile, TerminatedRunLeavesTheOldFile) {
    TwoPictures p;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = p.dir.write("big.tif", imageTiff(big).build());
    p.dir.write("out.dpx", Bytes{1, 2, 3});
    for (int delayMs : {2, 10, 25, 40}) {
        const std::vector<std::string> command = programCommand({"-bi", "10", tif, p.dpx});
        std::vector<char*> argv;
        for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, 1);
            dup2(devNull, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        const Bytes now = readFile(p.dpx);
        if (WIFEXITED(status)) {  // it finished first: the whole new picture
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(imageDataOf(now), expectedImageData(big, 10));
            p.dir.write("out.dpx", Bytes{1, 2, 3});
        } else {
            EXPECT_EQ(now, (Bytes{1, 2, 3})) << delayMs;
        }
        EXPECT_EQ(namesIn(p.dir.path("")),
                  (std::vector<std::string>{"a.tif", "b.tif", "big.tif", "out.dpx"}));
    }
}
#endif

}  // namespace
