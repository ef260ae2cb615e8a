// Replacing an existing output only as opening it for writing would have been allowed, and
// giving the new file what the old one said about access: as ordinary users on POSIX systems
// (root ignores file modes), and with Windows' own names and attributes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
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

// Sets a file of /proc/sys for the length of a test, and restores what it held.
struct KernelSetting {
    std::string file, before;
    bool set = false;
    KernelSetting(const std::string& name, const std::string& value)
        : file("/proc/sys/fs/" + name) {
        std::ifstream in(file);
        std::getline(in, before);
        if (before.empty()) return;
        std::ofstream out(file);
        out << value << "\n";
        out.flush();
        set = out.good();
    }
    ~KernelSetting() {
        if (!set) return;
        std::ofstream out(file);
        out << before << "\n";
    }
};

// The last two lines of standard error: the system's reason and the message line.
std::string lastTwoLines(const std::string& err) {
    std::size_t at = err.size() > 0 ? err.rfind('\n', err.size() - 2) : std::string::npos;
    at = at == std::string::npos || at == 0 ? std::string::npos : err.rfind('\n', at - 1);
    return at == std::string::npos ? err : err.substr(at + 1);
}

// With fs.protected_regular=2 and fs.protected_fifos=2, another user's file and FIFO in a sticky
// directory are refused, as the kernel refuses them to any program that creates its output;
// the user's own file and a new one are written.
TEST(OutputAccess, ProtectedRegularFilesAndFifosInAStickyDirectory) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program ordinary users can run";
    const KernelSetting regular("protected_regular", "2"), fifos("protected_fifos", "2");
    if (!regular.set || !fifos.set)
        GTEST_SKIP() << "fs.protected_regular and fs.protected_fifos cannot be set here";
    Setting s;
    const std::string shared = s.dir.path("shared");
    fs::create_directory(shared);
    chmod(shared.c_str(), 01777);
    chmod(s.dir.path("").c_str(), 0755);
    const std::string theirs = s.dir.write("shared/theirs.dpx", s.old);
    const std::string mine = s.dir.write("shared/mine.dpx", s.old);
    const std::string fifo = shared + "/fifo.dpx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    for (const std::string& f : {theirs, fifo}) {
        giveTo(f, kOtherUser);
        chmod(f.c_str(), 0666);
    }
    giveTo(mine, kUser);
    // What the kernel says to the shell, for the same opens.
    RunOptions asUser;
    asUser.user = kUser;
    for (const std::string& f : {theirs, fifo}) {
        SCOPED_TRACE(f);
        const RunResult run = runProgram({"-bi", "10", s.tif, f}, asUser);
        EXPECT_EQ(run.status, 43) << run.err;
        EXPECT_EQ(lastTwoLines(run.err),
                  "Reason: Permission denied\nUnable to open output file " + f + "\n");
    }
    EXPECT_EQ(readFile(theirs), s.old);
    for (const std::string& f : {mine, shared + "/new.dpx"}) {
        SCOPED_TRACE(f);
        const RunResult run = runProgram({"-bi", "10", s.tif, f}, asUser);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(f)), s.want);
    }
    EXPECT_EQ(namesIn(shared),
              (std::vector<std::string>{"fifo.dpx", "mine.dpx", "new.dpx", "theirs.dpx"}));
}

// User B owns a directory with a shared one inside; user A converts over a file in the shared
// one, and once A's new file exists, B puts a link to A's private directory in its place. The
// picture goes to the directory A's open reached, and A's private file stays as it was.
TEST(OutputAccess, DirectorySwappedDuringTheRunIsNotFollowed) {
    if (!canActAsUsers()) GTEST_SKIP() << "needs root, and a program ordinary users can run";
    Setting s;
    Image big{3000, 2000, 3, 16, 1};
    const std::string tif = s.dir.write("big.tif", imageTiff(big).build());
    chmod(s.dir.path("").c_str(), 0755);
    const std::string bh = s.dir.path("bh"), priv = s.dir.path("private");
    fs::create_directory(bh);
    fs::create_directory(priv);
    giveTo(bh, kOtherUser);
    giveTo(priv, kUser);
    chmod(priv.c_str(), 0700);
    const std::string secret = s.dir.write("private/out.dpx", s.old);
    giveTo(secret, kUser);
    chmod(secret.c_str(), 0600);

    bool swappedInTime = false;
    for (int round = 0; round < 5 && !swappedInTime; ++round) {
        fs::remove_all(bh + "/old");
        fs::remove_all(bh + "/shared");
        fs::create_directory(bh + "/shared");
        giveTo(bh + "/shared", kOtherUser);
        chmod((bh + "/shared").c_str(), 0777);
        const std::string out = s.dir.write("bh/shared/out.dpx", Bytes{9, 9});
        giveTo(out, kUser);
        const int pid = startProgram({"-bi", "10", tif, out}, false, kUser);
        for (int wait = 0; wait < 100000 && !writesNewFileIn(pid, bh + "/shared"); ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        fs::rename(bh + "/shared", bh + "/old");
        fs::create_directory_symlink(priv, bh + "/shared");
        int status = 0;
        swappedInTime = waitpid(pid, &status, WNOHANG) == 0;
        status = swappedInTime ? waitForProgram(pid) : status;
        if (!swappedInTime) continue;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(imageDataOf(readFile(bh + "/old/out.dpx")), expectedImageData(big, 10));
    }
    if (!swappedInTime) GTEST_SKIP() << "every run ended before the directory was swapped";
    EXPECT_EQ(readFile(secret), s.old);
    EXPECT_EQ(statOf(secret).st_mode & 07777, 0600u);
    EXPECT_EQ(namesIn(priv), std::vector<std::string>{"out.dpx"});
    EXPECT_EQ(namesIn(bh + "/old"), std::vector<std::string>{"out.dpx"});
}

// With few descriptors the new file cannot be made: that is a failure, before the picture,
// which keeps the old file; it never makes the run write in place, where a hard link would
// see the new picture.
TEST(OutputAccess, TooFewDescriptorsIsAFailureNotAWriteInPlace) {
    if (underEmulator()) GTEST_SKIP() << "the emulator needs descriptors of its own";
    if (builtWithAddressSanitizer())
        GTEST_SKIP() << "the sanitizers' checks need descriptors of their own (a pipe)";
    Setting s;
    const std::string out = s.dir.write("out.dpx", s.old), link = s.dir.path("link.dpx");
    fs::create_hard_link(out, link);
    bool refusedForDescriptors = false;
    for (int limit = 3; limit <= 12; ++limit) {
        SCOPED_TRACE(limit);
        RunOptions limited;
        limited.openFilesLimit = limit;
        const RunResult run = runProgram({"-bi", "10", s.tif, out}, limited);
        EXPECT_EQ(readFile(link), s.old);
        if (run.status == 127) continue;  // too few to load the program's libraries
        if (run.status == 0) {
            EXPECT_EQ(imageDataOf(readFile(out)), s.want);
            s.dir.write("out.dpx.tmp", s.old);
            fs::rename(s.dir.path("out.dpx.tmp"), out);
            fs::remove(link);
            fs::create_hard_link(out, link);
            continue;
        }
        EXPECT_TRUE(run.status == 43 || run.status == 42 || run.status == 44) << run.err;
        EXPECT_EQ(readFile(out), s.old);
        if (lastTwoLines(run.err) ==
            "Reason: Too many open files\nUnable to open output file " + out + "\n")
            refusedForDescriptors = true;
    }
    // A new output that cannot be finished so is removed again.
    for (int limit = 3; limit <= 12; ++limit) {
        SCOPED_TRACE(limit);
        RunOptions limited;
        limited.openFilesLimit = limit;
        const std::string fresh = s.dir.path("new.dpx");
        const RunResult run = runProgram({"-bi", "10", s.tif, fresh}, limited);
        EXPECT_EQ(exists(fresh), run.status == 0) << run.err;
        if (run.status == 0) fs::remove(fresh);
    }
    EXPECT_TRUE(refusedForDescriptors);
    EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "link.dpx", "out.dpx"}));
}

// Output failures give the system's reason on a line of their own, just before the message (a
// file-size limit's: OutputFailures.FileSizeLimitIsAWriteError).
TEST(OutputAccess, FailuresGiveTheSystemsReason) {
    Setting s;
    fs::create_directory(s.dir.path("folder"));
    struct Case {
        std::string out;
        std::string lines;
    };
    const std::string dir = s.dir.path("folder"), missing = s.dir.path("no/out.dpx");
    std::vector<Case> cases = {
        {dir, "Reason: Is a directory\nUnable to open output file " + dir + "\n"},
        {missing,
         "Reason: No such file or directory\nUnable to open output file " + missing + "\n"},
    };
    std::string cannot;  // the cases this machine cannot set up, for the skip that names them
    if (exists("/dev/full"))
        cases.push_back({"/dev/full",
                         "Reason: No space left on device\nError writing output file /dev/full\n"});
    else
        cannot += " no /dev/full;";
    const std::string immutable = s.dir.write("immutable.dpx", s.old);
    if (std::system(("chattr +i " + immutable + " 2>/dev/null").c_str()) == 0)
        cases.push_back({immutable, "Reason: Operation not permitted\nUnable to open output file " +
                                        immutable + "\n"});
    else
        cannot += " chattr cannot make a file immutable here;";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        const RunResult run = runProgram({"-bi", "10", s.tif, c.out});
        EXPECT_EQ(lastTwoLines(run.err), c.lines);
        EXPECT_EQ(run.status, c.lines.find("Error writing") != std::string::npos ? 42 : 43);
    }
    std::system(("chattr -i " + immutable + " 2>/dev/null").c_str());
    EXPECT_EQ(readFile(immutable), s.old);
    if (!cannot.empty()) GTEST_SKIP() << "cases left out:" << cannot;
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
// output there is refused (43, kept, nothing left beside it); a new one is made whole there.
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
    EXPECT_EQ(existing.status, 43) << existing.err;
    EXPECT_TRUE(endsWith(existing.err, "\nUnable to open output file " + out + "\n"))
        << existing.err;
    EXPECT_EQ(readFile(out), s.old);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(imageDataOf(readFile(locked + "/new.dpx")), s.want);
    EXPECT_EQ(names, (std::vector<std::string>{"new.dpx", "out.dpx"}));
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

// The entries of a file's access list in SDDL, without the list's own flags; "" when it cannot
// be read.
std::string entriesOf(const std::string& path) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return "";
    LPWSTR text = nullptr;
    std::wstring sddl;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = text;
        LocalFree(text);
    }
    LocalFree(sd);
    const std::size_t first = sddl.find(L'(');
    return first == std::wstring::npos ? "" : fs::path(sddl.substr(first)).u8string();
}

// Sets a file's or directory's access list as it is written, with no entries inherited.
bool setAccess(const std::string& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return false;
    const bool set = SetFileSecurityW(wide(path).c_str(), DACL_SECURITY_INFORMATION, sd) != 0;
    LocalFree(sd);
    return set;
}

// The old file's access list comes back entry for entry, and the entries the directory passes
// on to new files do not come in with the new file.
TEST(OutputAccess, AccessListIsCarriedOverAsItWas) {
    Setting s;
    ASSERT_TRUE(setAccess(s.dir.path(""), L"D:(A;OICI;FA;;;WD)(A;OICI;FR;;;BG)"));
    for (const wchar_t* list :
         {L"D:(A;;FA;;;WD)(A;;FR;;;SY)", L"D:P(A;;FA;;;WD)(A;;0x1200a9;;;BU)"}) {
        const std::string out = s.dir.write("out.dpx", s.old);
        ASSERT_TRUE(setAccess(out, list));
        const std::string before = entriesOf(out);
        SCOPED_TRACE(before);
        ASSERT_FALSE(before.empty());
        const RunResult run = runProgram({"-bi", "10", s.tif, out});
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(imageDataOf(readFile(out)), s.want);
        EXPECT_EQ(entriesOf(out), before);
        EXPECT_EQ(entriesOf(out).find(";BG)"), std::string::npos);
    }
    EXPECT_EQ(namesIn(s.dir.path("")), (std::vector<std::string>{"in.tif", "out.dpx"}));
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
