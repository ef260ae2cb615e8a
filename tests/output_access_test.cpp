// Replacing an existing output only as opening it for writing would have been allowed, and
// giving the new file what the old one said about access: as ordinary users on POSIX systems
// (root ignores file modes), and with Windows' own names and attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "test_support.h"

using namespace fixture;
namespace fs = std::filesystem;

namespace {

struct Setting {
    WorkDir dir;
    Image image{12, 10};
    std::string tif = dir.write("in.tif", imageTiff(image).build());
    Bytes want = expectedImageData(image, 10);
    Bytes old{1, 2, 3};
};

#ifndef _WIN32

struct stat statOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat failed: " + path);
    return st;
}

// What a shell command prints, or "" when it fails.
std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    return pclose(pipe) == 0 ? out : std::string();
}

bool have(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// An existing output keeps its mode, owner and group; one that its user may not write is
// refused before anything is read, and keeps its bytes.
TEST(OutputAccess, ExistingOutputKeepsItsModeOrIsRefused) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program an ordinary user can run";
    Setting s;
    giveTo(s.dir.path(""), kUser);
    struct Case {
        mode_t mode;
        int runAs;  // -1: root
        int status;
    };
    for (const Case& c : {Case{0600, kUser, 0}, Case{0444, kUser, 43}, Case{0640, -1, 0}}) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " as " << c.runAs);
        const std::string out = s.dir.write("out.dpx", s.old);
        giveTo(out, kUser);
        chmod(out.c_str(), c.mode);
        RunOptions options;
        options.user = c.runAs;
        const RunResult run = runProgram({"-bi", "10", s.tif, out}, options);
        EXPECT_EQ(run.status, c.status) << run.err;
        const struct stat st = statOf(out);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(int(st.st_uid), kUser);
        EXPECT_EQ(int(st.st_gid), kUser);
        const Bytes now = readFile(out);
        EXPECT_EQ(c.status == 0 ? imageDataOf(now) : now, c.status == 0 ? s.want : s.old);
        EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "out.dpx"}));
    }
}

// An ACL and a user.* attribute on the existing output survive its replacement.
TEST(OutputAccess, AclAndExtendedAttributesAreCarriedOver) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program an ordinary user can run";
    if (!have("setfacl") || !have("getfacl") || !have("setfattr") || !have("getfattr"))
        GTEST_SKIP() << "needs setfacl, getfacl (package acl), setfattr and getfattr (attr)";
    Setting s;
    giveTo(s.dir.path(""), kUser);
    const std::string out = s.dir.write("out.dpx", s.old);
    giveTo(out, kUser);
    chmod(out.c_str(), 0660);
    if (std::system(("setfacl -m u:" + std::to_string(kOtherUser) + ":rw " + out +
                     " 2>/dev/null && setfattr -n user.note -v kept " + out + " 2>/dev/null")
                        .c_str()) != 0)
        GTEST_SKIP() << "the file system here takes no ACL or user.* attribute";
    const std::string acl = commandOutput("getfacl -n " + out);
    ASSERT_NE(acl.find("user:" + std::to_string(kOtherUser) + ":rw-"), std::string::npos) << acl;
    const ino_t before = statOf(out).st_ino;

    RunOptions asUser;
    asUser.user = kUser;
    const RunResult run = runProgram({"-bi", "10", s.tif, out}, asUser);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(statOf(out).st_ino, before);  // replaced, not written in place
    EXPECT_EQ(imageDataOf(readFile(out)), s.want);
    EXPECT_EQ(commandOutput("getfacl -n " + out), acl);
    EXPECT_EQ(commandOutput("getfattr --only-values -n user.note " + out), "kept");
    EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "out.dpx"}));
}

// Restores fs.protected_symlinks when the test ends.
struct ProtectedSymlinks {
    std::string before;
    bool set = false;
    ProtectedSymlinks() {
        std::ifstream in("/proc/sys/fs/protected_symlinks");
        std::getline(in, before);
        std::ofstream out("/proc/sys/fs/protected_symlinks");
        out << "1\n";
        out.flush();
        set = out.good() && !before.empty();
    }
    ~ProtectedSymlinks() {
        if (!set) return;
        std::ofstream out("/proc/sys/fs/protected_symlinks");
        out << before << "\n";
    }
};

// In a sticky shared directory another user plants links where the output will go: to a file
// of ours, and to a name that does not exist yet. The kernel does not follow them, and neither
// does the program.
TEST(OutputAccess, PlantedLinksInAStickyDirectoryAreNotFollowed) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program ordinary users can run";
    const ProtectedSymlinks protection;
    if (!protection.set) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
    Setting s;
    const std::string shared = s.dir.path("shared");
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    chmod(s.dir.path("").c_str(), 0755);
    const std::string victim = s.dir.write("shared/victim", s.old);
    giveTo(victim, kUser);
    chmod(victim.c_str(), 0644);
    fs::create_symlink("victim", shared + "/x.dpx");
    fs::create_symlink("made.dpx", shared + "/y.dpx");
    giveTo(shared + "/x.dpx", kOtherUser);
    giveTo(shared + "/y.dpx", kOtherUser);

    RunOptions asUser;
    asUser.user = kUser;
    for (const std::string name : {"x.dpx", "y.dpx"}) {
        SCOPED_TRACE(name);
        const RunResult run = runProgram({"-bi", "10", s.tif, shared + "/" + name}, asUser);
        EXPECT_EQ(run.status, 43) << run.err;
        EXPECT_TRUE(fs::is_symlink(shared + "/" + name));
    }
    EXPECT_EQ(readFile(victim), s.old);
    EXPECT_EQ(namesIn(shared), (std::vector<std::string>{"victim", "x.dpx", "y.dpx"}));
}

// A loop of links cannot be opened, and stays a loop.
TEST(OutputAccess, LinkLoopIsRefused) {
    Setting s;
    fs::create_symlink("b.lnk", s.dir.path("a.dpx"));
    fs::create_symlink("a.dpx", s.dir.path("b.lnk"));
    fs::create_symlink("me.dpx", s.dir.path("me.dpx"));
    for (const std::string name : {"a.dpx", "me.dpx"}) {
        SCOPED_TRACE(name);
        const RunResult run = runProgram({"-bi", "10", s.tif, s.dir.path(name)});
        EXPECT_EQ(run.status, 43) << run.err;
        EXPECT_TRUE(fs::is_symlink(s.dir.path(name)));
    }
    EXPECT_EQ(namesIn(s.dir.path("")),
              (std::vector<std::string>{"a.dpx", "b.lnk", "in.tif", "me.dpx"}));
}

// An append-only directory takes a new name but refuses to rename one over another: an existing
// output there is refused, and nothing is left beside it; a new one may be made.
TEST(OutputAccess, AppendOnlyDirectory) {
    Setting s;
    const std::string locked = s.dir.path("locked");
    fs::create_directory(locked);
    const std::string out = s.dir.write("locked/out.dpx", s.old);
    if (std::system(("chattr +a " + locked + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "chattr cannot make a directory append-only here";
    const RunResult existing = runProgram({"-bi", "10", s.tif, out});
    const RunResult fresh = runProgram({"-bi", "10", s.tif, locked + "/new.dpx"});
    const std::vector<std::string> names = namesIn(locked);
    std::system(("chattr -a " + locked).c_str());
    EXPECT_TRUE(existing.status == 43 || existing.status == 42) << existing.err;
    EXPECT_EQ(readFile(out), s.old);
    if (fresh.status == 0) {
        EXPECT_EQ(imageDataOf(readFile(locked + "/new.dpx")), s.want);
        EXPECT_EQ(names, (std::vector<std::string>{"new.dpx", "out.dpx"}));
    } else {
        EXPECT_TRUE(fresh.status == 43 || fresh.status == 42) << fresh.err;
        EXPECT_EQ(names, std::vector<std::string>{"out.dpx"});
    }
}

#else  // _WIN32

std::wstring wide(const std::string& s) {
    return fs::u8path(s).wstring();
}

std::string windowsPath(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

// A read-only output cannot be opened for writing, so it is not replaced either.
TEST(OutputAccess, ReadOnlyOutputIsRefused) {
    Setting s;
    const std::string out = s.dir.write("out.dpx", s.old);
    ASSERT_TRUE(SetFileAttributesW(wide(out).c_str(), FILE_ATTRIBUTE_READONLY));
    const RunResult run = runProgram({"-bi", "10", s.tif, out});
    SetFileAttributesW(wide(out).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(run.status, 43) << run.err;
    EXPECT_EQ(readFile(out), s.old);
    EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "out.dpx"}));
}

// Names in the \\?\ form, new and existing, are replaced as any other.
TEST(OutputAccess, LongPathFormIsReplacedAsAnyOther) {
    Setting s;
    s.dir.write("old.dpx", s.old);
    for (const std::string name : {"new.dpx", "old.dpx"}) {
        SCOPED_TRACE(name);
        const std::string out = "\\\\?\\" + windowsPath(s.dir.path(name));
        const RunResult run = runProgram({"-bi", "10", s.tif, out});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(s.dir.path(name))), s.want);
    }
    EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "new.dpx", "old.dpx"}));
}

// A named pipe with a single instance is opened once, and receives the whole DPX.
TEST(OutputAccess, SingleInstanceNamedPipeReceivesTheWholeFile) {
    Setting s;
    const std::string name = "\\\\.\\pipe\\tiff2dpx-test-" + std::to_string(GetCurrentProcessId());
    const HANDLE pipe = CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_INBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Bytes got;
    std::thread reader([&] {
        if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
        char buffer[65536];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0)
            got.insert(got.end(), buffer, buffer + n);
    });
    const RunResult run = runProgram({"-bi", "10", s.tif, name});
    if (run.status != 0) {  // the reader still waits for a client: be that client
        const HANDLE client =
            CreateFileW(wide(name).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    }
    reader.join();
    CloseHandle(pipe);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(got.size(), 8192 + s.want.size());
    EXPECT_EQ(imageDataOf(got), s.want);
}

#endif

}  // namespace
