/*
 * Runs the program under test as a child process and gathers its exit status and both output
 * streams, with separate Windows and POSIX implementations behind the same functions. On POSIX,
 * programCommand builds the command line, and limits and user are set in the child between fork
 * and exec. convert() ties the pieces together: it writes a picture into a WorkDir, runs the
 * program and reads the DPX back before the directory is removed. The FIFO and mount classes set
 * up unusual places to read and write, and the last functions compute the pixels and messages a
 * run is compared with.
 */
#include "test_support.h"

#ifdef _WIN32
#include <windows.h>

#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

void collectFixture(const Bytes& bytes) {
    // Looked up once per process. The file is named by the hash of its content, so the same
    // fixture used by many tests is stored under one name.
    static const char* const dir = std::getenv("TIFF2DPX_COLLECT_FIXTURES");
    if (!dir || bytes.size() > (64u << 20)) return;
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::uint8_t b : bytes) hash = (hash ^ b) * 1099511628211ull;
    // 16 hex digits, ".tif" and the terminating zero take 21 of the 24 characters.
    char name[24];
    std::snprintf(name, sizeof name, "%016llx.tif", static_cast<unsigned long long>(hash));
    std::ofstream(std::filesystem::path(dir) / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

namespace {
// The input of a run, as the program will read it.
void collectInput(const std::vector<std::string>& args) {
    // The input is taken to be the last argument but one, with the output after it; shorter
    // argument lists have none.
    if (!std::getenv("TIFF2DPX_COLLECT_FIXTURES") || args.size() < 2) return;
    std::error_code e;
    const std::filesystem::path in = std::filesystem::u8path(args[args.size() - 2]);
    // A FIFO must not be opened here: reading it would take the bytes meant for the program, or
    // wait for a writer.
    if (!std::filesystem::is_regular_file(in, e) || std::filesystem::file_size(in, e) > (64u << 20))
        return;
    std::ifstream file(in, std::ios::binary);
    collectFixture(Bytes(std::istreambuf_iterator<char>(file), {}));
}
}  // namespace

std::string programPath() {
#ifdef _WIN32
    // A cross build names the program by its Unix path; Wine's drive Z: is the Unix root.
    const std::string path = TIFF2DPX_BINARY;
    // "/build/x" becomes "Z:/build/x", while a path starting with two slashes is left as it is.
    if (path.size() > 1 && path[0] == '/' && path[1] != '/') return "Z:" + path;
    return path;
#else
    return TIFF2DPX_BINARY;
#endif
}

namespace {
// Test paths are UTF-8, as the program's are, on every platform.
std::filesystem::path fsPath(const std::string& path) {
    return std::filesystem::u8path(path);
}

std::string slurp(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

#ifdef _WIN32

namespace {
std::wstring wide(const std::string& s) {
    // MultiByteToWideChar reports a length of zero as an error, so the empty string is answered
    // before the call that measures the result.
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(std::size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

// One argument as CommandLineToArgvW and the C runtime split it again.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument has to be quoted too, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote. One backslash and a quote become three
        // backslashes and a quote: two for the backslash, one to escape the quote. Before any
        // other character the count stays as it was.
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // The closing quote comes next, so backslashes at the end are doubled; otherwise the last one
    // would escape it and the argument would run on into the next.
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~Handle() { reset(); }
    void reset() {
        // Both values count as no handle, as the Windows calls differ in which one they use for
        // failure. Since reset() leaves INVALID_HANDLE_VALUE behind, the destructor may follow an
        // explicit reset().
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
};

// ReadFile fails once the last writing end is closed and the pipe is empty, which is how the loop
// learns that the output is complete.
void drain(HANDLE pipe, std::string* sink) {
    char chunk[4096];
    DWORD n = 0;
    while (ReadFile(pipe, chunk, sizeof chunk, &n, nullptr) && n > 0) sink->append(chunk, n);
}
}  // namespace

bool canActAsUsers() {
    return false;
}

void giveTo(const std::string&, int) {
    throw std::runtime_error("no POSIX users on Windows");
}

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options) {
    collectInput(args);
    // An option that cannot be honoured is refused, as a run without it would test something else.
    if (options.fileSizeLimit >= 0 || options.addressSpaceLimit >= 0 || options.user >= 0)
        throw std::runtime_error("no file-size or address-space limit or users on Windows");
    if (options.openFilesLimit >= 0) throw std::runtime_error("no open-files limit on Windows");
    std::wstring line;
    appendQuoted(line, wide(programPath()));
    for (const std::string& a : args) {
        line += L' ';
        appendQuoted(line, wide(a));
    }

    // One child is created at a time: a child inherits every inheritable handle there is, and
    // one holding the pipe of a concurrent run would keep that run waiting for its end.
    static std::mutex creating;
    std::unique_lock<std::mutex> lock(creating);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle outRead, outWrite, errRead, errWrite, input;
    if (!CreatePipe(&outRead.h, &outWrite.h, &inherit, 0) ||
        !CreatePipe(&errRead.h, &errWrite.h, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    // The pipes were created inheritable for the sake of their writing ends; the reading ends are
    // taken out again so that the child gets no copy of them.
    SetHandleInformation(outRead.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead.h, HANDLE_FLAG_INHERIT, 0);
    input.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.h;
    startup.hStdOutput = outWrite.h;
    startup.hStdError = errWrite.h;
    PROCESS_INFORMATION process{};
    const std::wstring application = wide(programPath());
    // Wine under load now and then fails a start with an internal error; a later try works.
    for (int attempt = 1;; ++attempt) {
        // CreateProcessW may write into the command line, hence the modifiable buffer of `line`.
        if (CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                           nullptr, &startup, &process))
            break;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == 5)
            throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
        // The waits grow from 200 to 800 ms, 2 seconds in all, before the fifth failure throws.
        Sleep(200 * attempt);
    }
    CloseHandle(process.hThread);
    // Only the child holds the writing ends now, so the reads end when it does.
    outWrite.reset();
    errWrite.reset();
    input.reset();
    // Held until the writing ends are closed here; released sooner, it would let another thread's
    // child inherit them.
    lock.unlock();

    RunResult run{0, "", "", 0};
    // Both pipes are read at the same time: a child that filled the error pipe while only its
    // output was being read would block, and neither side would go on.
    std::thread errReader(drain, errRead.h, &run.err);
    drain(outRead.h, &run.out);
    errReader.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    run.code = code;
    // Reduced to the low byte, the range of a POSIX exit status, so that tests can compare one
    // number everywhere; 0xC0000005 gives 5 here, while `code` keeps all 32 bits.
    run.status = int(code & 0xFF);
    return run;
}

WorkDir::WorkDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (unsigned n = 0;; ++n) {
        const std::filesystem::path p =
            base / ("tiff2dpx-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                    std::to_string(GetTickCount64()) + "-" + std::to_string(n));
        // create_directory returns false for a name that is already taken, and the loop then tries
        // the next number.
        if (std::filesystem::create_directory(p)) {
            dir = p.generic_u8string();
            return;
        }
    }
}

#else

namespace {

// Tried in a child, because a process that has given up root cannot take it back. Without root the
// change itself fails and the answer is false.
bool userCanRun(const std::string& program) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The user goes last: after setuid the process has no right left to change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(gid_t(kUser)) != 0 || setuid(uid_t(kUser)) != 0)
            _exit(1);
        _exit(access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string programCopyDir;

void removeProgramCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(programCopyDir, ignored);
}

// The environment of a run of the copy below: where the libraries built beside the program
// are, when they were copied with it (empty otherwise).
std::vector<std::string> copyEnvironment;

// The program as another user can start it: the build itself, or, where the build lies in a
// checkout that only root can reach (CI's private clone), a copy in a directory open to all,
// with the shared libraries built beside it, which the copy's search path cannot reach.
std::string programForUsers() {
    // Worked out at the first call and kept for the whole process. Where a step fails, the path of
    // the build is returned, so callers get a path in every case and must test whether the user
    // can run it.
    static const std::string path = [] {
        const std::string built = programPath();
        if (userCanRun(built)) return built;
        char dir[] = "/tmp/tiff2dpx-program-XXXXXX";
        // mkdtemp creates the directory with mode 0700, which would keep the other user out.
        if (!mkdtemp(dir) || chmod(dir, 0755) != 0) return built;
        programCopyDir = dir;
        std::atexit(removeProgramCopy);
        const std::string copy = programCopyDir + "/tiff2dpx";
        std::error_code error;
        std::filesystem::copy_file(built, copy, error);
        if (error || chmod(copy.c_str(), 0755) != 0) return built;
#ifdef TIFF2DPX_LIBRARY_DIR
        for (const auto& entry : std::filesystem::directory_iterator(TIFF2DPX_LIBRARY_DIR)) {
            const std::string name = entry.path().filename().string();
            // Takes names like libx.so.1 and passes over a plain libx.so.
            if (name.find(".so.") == std::string::npos) continue;
            const std::string to = programCopyDir + "/" + name;
            std::filesystem::copy_file(entry.path(), to, error);  // links as the files they name
            if (error || chmod(to.c_str(), 0755) != 0) return built;
        }
        // This list replaces the environment as a whole, so the other variables are carried over;
        // an existing LD_LIBRARY_PATH is dropped to leave a single entry for that name.
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "LD_LIBRARY_PATH=", 16) != 0) copyEnvironment.push_back(*e);
        copyEnvironment.push_back("LD_LIBRARY_PATH=" + programCopyDir);
#endif
        return copy;
    }();
    return path;
}

}  // namespace

std::vector<std::string> programCommand(const std::vector<std::string>& args, int user) {
    std::vector<std::string> command;
#ifdef TIFF2DPX_EMULATOR
    // The macro may expand to several words separated by commas, each becoming an argument in
    // front of the program.
    for (const char* word : {TIFF2DPX_EMULATOR}) command.push_back(word);
#endif
    command.push_back(user >= 0 ? programForUsers() : programPath());
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options) {
    collectInput(args);
    const std::vector<std::string> command = programCommand(args, options.user);
    std::vector<char*> argv;
    // The pointers lead into the strings of `command`, which must stay alive and unchanged until
    // the exec.
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Made before the fork: the child only points `environ` at it.
    std::vector<char*> envp;
    if (options.user >= 0 && !copyEnvironment.empty()) {
        for (const std::string& e : copyEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    // Pipes, not files: the file-size limit must bind the output file alone.
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        const int nullFd = open("/dev/null", O_RDONLY);
        dup2(nullFd, 0);
        // Both signals at their default action: the program must not die of them.
        signal(SIGXFSZ, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        if (options.fileSizeLimit >= 0) {
            rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.addressSpaceLimit >= 0) {
            rlimit limit{rlim_t(options.addressSpaceLimit), rlim_t(options.addressSpaceLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.openFilesLimit >= 0) {
            // Only the three standard streams stay open for the program, as from a shell.
            for (int fd : {outPipe[1], errPipe[1], nullFd})
                if (fd > 2) close(fd);
            rlimit limit{rlim_t(options.openFilesLimit), rlim_t(options.openFilesLimit)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // Groups and user are changed after the limits are set. A failure ends the child with 126,
        // which keeps it apart from 127 for a program that could not be started.
        if (options.user >= 0 && (setgroups(0, nullptr) != 0 || setgid(gid_t(options.user)) != 0 ||
                                  setuid(uid_t(options.user)) != 0))
            _exit(126);
        if (!envp.empty()) environ = envp.data();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // While the parent held a writing end, its own reads would not come to an end after the
    // child's exit.
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult run{0, "", "", 0};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    // Serves whichever pipe has data, so the child cannot stall on one while the parent waits on
    // the other. A finished pipe gets descriptor -1, which poll ignores, and the loop stops when
    // both are done.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            // A pipe closed by the child with nothing left in it may report POLLHUP alone; the
            // read then returns 0 and the entry is retired.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char chunk[4096];
            const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, std::size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A death by signal is given as a shell gives it: signal 9 becomes 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.code = unsigned(run.status);
    return run;
}

// Returns without waiting; the process id is to be handed to waitForProgram, which collects the
// exit status.
int startProgram(const std::vector<std::string>& args, bool ignoreHangUp, int user) {
    const std::vector<std::string> command = programCommand(args, user);
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (user >= 0 && !copyEnvironment.empty()) {
        for (const std::string& e : copyEnvironment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    // Set before the fork, so that a signal sent at once already meets it.
    struct sigaction hangUp {
    }, before{};
    hangUp.sa_handler = ignoreHangUp ? SIG_IGN : SIG_DFL;
    // The disposition passes through fork and exec to the program. It is changed in the test
    // process itself, and put back there once the child exists.
    sigaction(SIGHUP, &hangUp, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        if (user >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(gid_t(user)) != 0 || setuid(uid_t(user)) != 0))
            _exit(126);
        if (!envp.empty()) environ = envp.data();
        execvp(argv[0], argv.data());
        _exit(127);
    }
    sigaction(SIGHUP, &before, nullptr);
    return int(pid);
}

int waitForProgram(int pid) {
    int status = 0;
    waitpid(pid_t(pid), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Looks through the links in /proc/<pid>/fd for an open output that is not yet under its final
// name. A process that has gone, or a system without /proc, gives false.
bool writesNewFileIn(int pid, const std::string& dir) {
    std::error_code e;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e)) {
        const std::string to = std::filesystem::read_symlink(fd.path(), e).string();
        // The slash keeps /tmp/a from matching /tmp/ab. A file without a name is shown by the
        // kernel with "(deleted)" after its path; the other form is a temporary name in the
        // directory.
        if (to.rfind(dir + "/", 0) == 0 && (to.find("(deleted)") != std::string::npos ||
                                            to.find("/.out.dpx.") != std::string::npos))
            return true;
    }
    return false;
}

FifoReader::FifoReader(const std::string& p, std::size_t first, std::function<void()> between,
                       bool rest)
    : path(p) {
    // The FIFO has to exist before the thread opens it and before the program is started.
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // The thread captures `this` and appends to `got`, so the object must stay where it is, and
    // `got` may be read only after the join.
    thread = std::thread([=] {
        // Blocks until some process opens the FIFO for writing.
        const int fd = open(path.c_str(), O_RDONLY);
        char buffer[65536];
        std::size_t total = 0;
        for (;;) {
            const std::size_t want =
                total < first ? std::min(sizeof buffer, first - total) : sizeof buffer;
            // Stopping here closes the reading end, so the writer's next write fails. With `first`
            // at 0 and no `rest`, nothing is read at all.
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

FifoReader::~FifoReader() {
    if (thread.joinable()) thread.join();
}

RunResult runIntoFifo(const std::vector<std::string>& args, const std::string& fifo, Bytes& got) {
    FifoReader reader(fifo, 0, nullptr, true);
    const RunResult run = runProgram(args);
    // The program may have exited while its last bytes are still in the pipe, so `got` is complete
    // only after the join.
    reader.thread.join();
    got = reader.got;
    return run;
}

FifoWriter::FifoWriter(const std::string& path, const Bytes& bytes) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Path and bytes are copied into the thread, which may outlast the caller's own.
    thread = std::thread([path, bytes] {
        // Applies to the whole process. A write without a reader then returns -1 and ends the loop
        // instead of killing the tests.
        signal(SIGPIPE, SIG_IGN);  // the reader may stop early
        const int fd = open(path.c_str(), O_WRONLY);
        for (std::size_t at = 0; fd >= 0 && at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        if (fd >= 0) close(fd);
    });
}

FifoWriter::~FifoWriter() {
    if (thread.joinable()) thread.join();
}

bool canActAsUsers() {
    // Tested first, so that without root no copy of the program is made.
    if (geteuid() != 0) return false;
    static const bool reachable = userCanRun(programForUsers());
    return reachable;
}

void giveTo(const std::string& path, int user) {
    // lchown changes a symbolic link itself, not the file it leads to. The number serves as user
    // and as group.
    if (lchown(path.c_str(), uid_t(user), gid_t(user)) != 0)
        throw std::runtime_error("lchown failed: " + path);
}

WorkDir::WorkDir() {
    char name[] = "/tmp/tiff2dpx-test-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    dir = name;
}

#endif

namespace {
// The test process's own mount namespace, made once; what went wrong, or nothing.
std::string ownMountNamespace() {
#ifdef __linux__
    static const std::string failure = [] {
        // Acts on the calling thread; programs it starts afterwards inherit the namespace and see
        // the mounts. The result is kept, so a failure is reported again without another try.
        if (unshare(CLONE_NEWNS) != 0)
            return std::string("no mount namespace of its own (needs root): ") +
                   std::strerror(errno);
        // Where the root mount is shared, mounts made here would otherwise spread to the rest of
        // the system.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        return std::string();
    }();
    return failure;
#else
    return "no mounts but on Linux";
#endif
}
}  // namespace

// `mountIt` mounts at `at` in the test's own namespace, returning 0 or failing with errno.
Mount Mount::make(const std::string& at, const std::function<int()>& mountIt, const char* what) {
    Mount m;
    m.failure = ownMountNamespace();
    if (m.failure.empty() && mountIt() != 0)
        m.failure = std::string("cannot ") + what + ": " + std::strerror(errno);
    // Filled in only on success: the destructor unmounts whatever `at` names, and must leave alone
    // a directory on which nothing was mounted.
    if (m.failure.empty()) m.at = at;
    return m;
}

Mount Mount::tmpfs(const std::string& at, const std::string& options) {
    return make(
        at,
        [&] {
#ifdef __linux__
            return mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str());
#else
            (void)options;
            // Not reached off Linux, where ownMountNamespace() has already reported a failure.
            return -1;
#endif
        },
        "mount a tmpfs");
}

Mount Mount::bind(const std::string& source, const std::string& at) {
    return make(
        at,
        [&] {
#ifdef __linux__
            return mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr);
#else
            (void)source;
            return -1;
#endif
        },
        "bind-mount a file");
}

Mount::~Mount() {
#ifdef __linux__
    // Detaches the mount at once even if something still uses it, so that WorkDir can then remove
    // the directory.
    if (!at.empty()) umount2(at.c_str(), MNT_DETACH);
#endif
}

WorkDir::~WorkDir() {
    std::error_code ec;
    // Errors are dropped, since a destructor must not throw.
    std::filesystem::remove_all(fsPath(dir), ec);
}

std::string WorkDir::write(const std::string& name, const Bytes& bytes) const {
    const std::string p = path(name);
    std::ofstream out(fsPath(p), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

RunResult runInLimitedMemory(const std::vector<std::string>& args) {
    RunOptions limited;
    // Address space, not memory used: the decode workers' stacks and the libraries' code (about
    // 2 MiB for libdeflate, libzstd, liblzma and libwebp) count in it.
    limited.addressSpaceLimit = 30ll << 20;
    return runProgram(args, limited);
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The length is compared first, as the subtraction would wrap around for a string shorter than
    // its tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

Bytes readFile(const std::string& path) {
    const std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

std::string readText(const std::string& path) {
    return slurp(path);
}

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fsPath(dir)))
        names.push_back(e.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path) {
    std::error_code ec;
    // Looks at the link itself, so a symbolic link whose target is missing still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(fsPath(path), ec));
}

Bytes imageDataOf(const Bytes& dpx) {
    return dpx.size() < 8192 ? Bytes{} : Bytes(dpx.begin() + 8192, dpx.end());
}

// at() makes a read past the end throw instead of returning stray bytes.
std::uint32_t be32(const Bytes& b, std::size_t o) {
    return std::uint32_t(b.at(o)) << 24 | std::uint32_t(b.at(o + 1)) << 16 |
           std::uint32_t(b.at(o + 2)) << 8 | b.at(o + 3);
}

std::uint16_t be16(const Bytes& b, std::size_t o) {
    return std::uint16_t(b.at(o) << 8 | b.at(o + 1));
}

float beFloat(const Bytes& b, std::size_t o) {
    const std::uint32_t bits = be32(b, o);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// The code values of a DPX's pixels, three a pixel, at its depth.
std::vector<int> dpxCodes(const Bytes& dpx, int depth, std::size_t pixels) {
    std::vector<int> codes;
    // At 10 bits a pixel is one 32-bit word with two unused bits at the bottom; at 12 and 16 bits
    // it is three 16-bit words.
    const std::size_t cell = depth == 10 ? 4 : 6;
    if (dpx.size() < 8192 + pixels * cell) return codes;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* c = &dpx[8192 + i * cell];
        if (depth == 10) {
            const std::uint32_t w = std::uint32_t(c[0]) << 24 | c[1] << 16 | c[2] << 8 | c[3];
            // The word 0xFFC00000 gives 1023, 0, 0.
            for (int shift : {22, 12, 2}) codes.push_back(int(w >> shift & 1023));
        } else {
            // 12-bit codes fill the upper bits of their word: the bytes 12 34 (hex) give 0x123,
            // which is 291.
            for (int k = 0; k < 3; ++k)
                codes.push_back((c[2 * k] << 8 | c[2 * k + 1]) >> (depth == 12 ? 4 : 0));
        }
    }
    return codes;
}

Converted convert(const Bytes& tiff, int depth, const std::string& outName) {
    WorkDir dir;
    const std::string tif = dir.write("in.tif", tiff);
    const std::string dpx = dir.path(outName);
    // Braced initialisers are evaluated from left to right, so exists() looks after the run has
    // ended. The files are read into memory because `dir` deletes them on return.
    Converted c{runProgram({"-bi", std::to_string(depth), tif, dpx}), {}, {}, exists(dpx)};
    if (c.written) c.dpx = readFile(dpx);
    c.data = imageDataOf(c.dpx);
    return c;
}

Image rgbImage(int width, int height, const Bytes& rgb) {
    Image image(width, height, 3, 8);
    image.samples.assign(rgb.begin(), rgb.end());
    return image;
}

Image shownImage(const Image& stored, int orientation) {
    // Orientations 5 to 8 swap the sides: a stored picture of 37 x 21 is shown as 21 x 37.
    const bool turned = orientation >= 5 && orientation <= 8;
    Image shown(turned ? stored.height : stored.width, turned ? stored.width : stored.height,
                stored.spp, stored.bps);
    shown.samples.assign(stored.samples.size(), 0);
    for (int r = 0; r < stored.height; ++r)
        for (int c = 0; c < stored.width; ++c) {
            int y, x;
            shownPosition(orientation, stored.width, stored.height, r, c, y, x);
            for (int k = 0; k < stored.spp; ++k)
                shown.samples[(std::size_t(y) * shown.width + x) * stored.spp + k] =
                    stored.samples[(std::size_t(r) * stored.width + c) * stored.spp + k];
        }
    return shown;
}

Bytes expectedImageData(const Image& image, int depth) {
    Bytes out;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    for (std::size_t p = 0; p < pixels; ++p) {
        std::uint32_t s[3];
        for (int c = 0; c < 3; ++c) {
            // A grey picture has one sample a pixel, which is repeated for all three channels.
            const std::uint32_t v = image.samples[p * image.spp + (image.spp == 1 ? 0 : c)];
            // Plain shifts, without rounding: at 10 bits an 8-bit 200 becomes 800 and a 16-bit
            // 65535 becomes 1023. Any depth other than 8 is treated as 16.
            s[c] = image.bps == 8 ? v << (depth - 8) : v >> (16 - depth);
        }
        if (depth == 10) {
            // The samples 1, 2, 3 make the word 0x0040200C, the layout that dpxCodes takes apart.
            put(out, s[0] << 22 | s[1] << 12 | s[2] << 2, 4, false);
        } else {
            for (std::uint32_t v : s) put(out, depth == 12 ? v << 4 : v, 2, false);
        }
    }
    return out;
}

std::string scanLines(const std::string& path, bool littleEndian) {
    // 4949 and 4d4d are the letters II and MM in hexadecimal. The spaces before the line ends
    // belong to the expected text.
    return "getTiffInfo - filename: " + path +
           "  \nEndian order: " + (littleEndian ? "4949" : "4d4d") + "  \n";
}

std::string stripLines(int width, int height, int rowsPerStrip, int strip, std::int64_t offset) {
    // The last strip may be shorter: with 10 rows in strips of 4, strip 2 has min(4, 10 - 8) = 2.
    // The "diff" figure below is the rows left from this strip on, so strip 0 shows 10 there but 4
    // as its own rows.
    const std::string rows = std::to_string(std::min(rowsPerStrip, height - strip * rowsPerStrip));
    const std::string rps = std::to_string(rowsPerStrip), h = std::to_string(height);
    return "read_strip_tif" + std::to_string(strip) + "  " + std::to_string(width) + " x " + rows +
           "  from " + h + "   -   linesPerStrip: " + rps + "   - rowsPerStrip:  " + rps +
           "\n  subStrip0  iOffset: " + std::to_string(strip) +
           "   -  offset=" + std::to_string(offset) +
           "  -  diff:  " + std::to_string(height - strip * rowsPerStrip) + "  - hProc:  " + rows +
           "  (for hStrip: " + rows + "  of " + h + ")\n";
}

}  // namespace fixture
