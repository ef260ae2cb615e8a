#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

std::string programPath() {
    return TIFF2DPX_BINARY;
}

namespace {
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

RunResult runProgram(const std::vector<std::string>& args, const RunOptions& options) {
    const std::string program = programPath();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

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
        if (options.fileSizeLimit >= 0) {
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{rlim_t(options.fileSizeLimit), rlim_t(options.fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult run{0, "", ""};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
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
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return run;
}

WorkDir::WorkDir() {
    char name[] = "/tmp/tiff2dpx-test-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    dir = name;
}

WorkDir::~WorkDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

std::string WorkDir::write(const std::string& name, const Bytes& bytes) const {
    const std::string p = path(name);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

Bytes readFile(const std::string& path) {
    const std::string s = slurp(path);
    return Bytes(s.begin(), s.end());
}

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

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

Bytes expectedImageData(const Image& image, int depth) {
    Bytes out;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    for (std::size_t p = 0; p < pixels; ++p) {
        std::uint32_t s[3];
        for (int c = 0; c < 3; ++c) {
            const std::uint32_t v = image.samples[p * image.spp + (image.spp == 1 ? 0 : c)];
            s[c] = image.bps == 8 ? v << (depth - 8) : v >> (16 - depth);
        }
        if (depth == 10) {
            put(out, s[0] << 22 | s[1] << 12 | s[2] << 2, 4, false);
        } else {
            for (std::uint32_t v : s) put(out, depth == 12 ? v << 4 : v, 2, false);
        }
    }
    return out;
}

std::string scanLines(const std::string& path, bool littleEndian) {
    return "getTiffInfo - filename: " + path +
           "  \nEndian order: " + (littleEndian ? "4949" : "4d4d") + "  \n";
}

}  // namespace fixture
