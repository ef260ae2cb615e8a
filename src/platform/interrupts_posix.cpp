// What an interrupt, a termination or a hang-up does on POSIX systems: the named new file and
// the output this run made go, an output written in place is cut to 0 bytes, and the process
// then ends as the signal would have ended it.
#ifndef _WIN32

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "platform/interrupts.h"

namespace platform {

namespace {

// What an interrupt leaves to do, as names in a directory held open: no allocation or locking
// in a handler. Changed by the main thread with interrupts held, and read by the handler, which
// runs on the main thread alone, so never while it changes.
struct Plan {
    int directory = -1;
    char temporary[NAME_MAX + 1] = "";  // the named new file, or ""
    int cut = -1;                       // the output to cut and remove, or -1
    char output[NAME_MAX + 1] = "";
    dev_t device = 0;
    ino_t inode = 0;
};
Plan plan;
pthread_t mainThread;
volatile sig_atomic_t mainKnown = 0;

extern "C" void removeAndEnd(int signal) {
    // On a worker the main thread could still write after the cut: the signal goes to the main
    // thread, where it waits while the main thread holds interrupts.
    if (mainKnown && !pthread_equal(pthread_self(), mainThread)) {
        pthread_kill(mainThread, signal);
        return;
    }
    if (plan.directory >= 0 && plan.temporary[0] != '\0')
        ::unlinkat(plan.directory, plan.temporary, 0);
    if (plan.cut >= 0) {
        (void)::ftruncate(plan.cut, 0);
        struct stat st;
        if (plan.directory >= 0 &&
            fstatat(plan.directory, plan.output, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == plan.device && st.st_ino == plan.inode)
            ::unlinkat(plan.directory, plan.output, 0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    raise(signal);  // delivered when the handler returns, as the default action
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interruptSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kInterrupts) sigaddset(&set, s);
    return set;
}
int holds = 0;  // the main thread's nested holds
sigset_t beforeHolds;

void copyName(char (&to)[NAME_MAX + 1], const std::string& name) {
    const std::size_t n = name.size() <= NAME_MAX ? name.size() : 0;
    std::memcpy(to, name.data(), n);
    to[n] = '\0';
}

// Held, not dropped: a signal that comes meanwhile is delivered once the last hold ends.
void hold() {
    if (holds++ > 0) return;
    const sigset_t set = interruptSet();
    pthread_sigmask(SIG_BLOCK, &set, &beforeHolds);
}

}  // namespace

void removeTemporaryOnInterrupt(int directory, const std::string& name) {
    if (!name.empty()) plan.directory = directory;
    copyName(plan.temporary, name);
}

InterruptsHeld::InterruptsHeld() {
    hold();
}

InterruptsHeld::~InterruptsHeld() {
    if (--holds == 0) pthread_sigmask(SIG_SETMASK, &beforeHolds, nullptr);
}

void holdInterruptsToTheEnd() {
    hold();  // never let go
}

InterruptsLetThrough::InterruptsLetThrough() {
    const sigset_t set = interruptSet();
    if (holds > 0) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

InterruptsLetThrough::~InterruptsLetThrough() {
    const sigset_t set = interruptSet();
    if (holds > 0) pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void cutOnInterrupt(const OutputPlace& place, const OutputHandle& file) {
    struct stat st;
    if (!place.directory.isOpen() || fstat(int(file.handle), &st) != 0) return;
    InterruptsHeld held;
    plan.directory = int(place.directory.handle);
    copyName(plan.output, place.name);
    plan.device = st.st_dev;
    plan.inode = st.st_ino;
    plan.cut = int(file.handle);
}

void leaveOnInterrupt() {
    InterruptsHeld held;
    plan.cut = -1;
    plan.output[0] = '\0';
}

void cleanUpOnInterrupt() {
    mainThread = pthread_self();
    mainKnown = 1;
    for (int s : kInterrupts) {
        struct sigaction now {};
        if (sigaction(s, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction act {};
        act.sa_handler = removeAndEnd;
        sigemptyset(&act.sa_mask);
        for (int t : kInterrupts) sigaddset(&act.sa_mask, t);
        sigaction(s, &act, nullptr);
    }
}

void ignoreWriteSignals() {
    std::signal(SIGPIPE, SIG_IGN);
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace platform

#endif  // !_WIN32
