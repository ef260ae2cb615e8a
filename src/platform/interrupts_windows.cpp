// What a console event (Ctrl+C, Ctrl+Break, a closed console, log-off, shut-down) does on
// Windows: the named new file goes, an output written in place is cut to 0 bytes and removed,
// and the process ends as Ctrl+C ends it.
#ifdef _WIN32

#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/windows_paths.h"

namespace platform {

void ignoreWriteSignals() {
    // Windows has no SIGPIPE or SIGXFSZ: a failed write is already a failed call.
}

namespace {
// Read by the console's handler thread, which waits while the new file is moved.
wchar_t interruptedRemove[32768];
bool removeArmed = false;
HANDLE removedFile = INVALID_HANDLE_VALUE;  // the named new file's handle, marked for deletion
HANDLE cutOutput = INVALID_HANDLE_VALUE;    // the output to cut to 0 bytes, or none
HANDLE mainOutput = INVALID_HANDLE_VALUE;   // the main thread's handle of that output
HANDLE mainThread = nullptr;
SRWLOCK moving = SRWLOCK_INIT;

// STATUS_CONTROL_C_EXIT, which Windows gives a process ended by Ctrl+C; set here, since a host
// (Wine) may end a process whose handlers all returned with 0.
constexpr UINT kInterrupted = 0xC000013Au;

BOOL WINAPI removeAndEnd(DWORD) {
    AcquireSRWLockExclusive(&moving);
    // The main thread stopped first, so that no write of it follows the cut and no failure of
    // it races the end.
    if (mainThread && SuspendThread(mainThread) != DWORD(-1)) {
        alignas(16) CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(mainThread, &context);
    }
    if (removeArmed) DeleteFileW(interruptedRemove);
    if (cutOutput != INVALID_HANDLE_VALUE) {
        FILE_END_OF_FILE_INFO end{};
        SetFileInformationByHandle(cutOutput, FileEndOfFileInfo, &end, sizeof end);
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(cutOutput, FileDispositionInfo, &disposition,
                                   sizeof disposition);
    }
    // Files marked for deletion go as their last handle closes. Closed here, they are gone
    // before anyone sees the process end: Wine reports the end before it closes a dead
    // process's handles.
    for (HANDLE h : {removedFile, cutOutput, mainOutput})
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    TerminateProcess(GetCurrentProcess(), kInterrupted);
    return TRUE;
}

int holds = 0;  // the main thread's nested holds of `moving`

void hold() {
    if (holds++ == 0) AcquireSRWLockExclusive(&moving);
}

}  // namespace

void removeOnInterrupt(const std::wstring& path, std::intptr_t handle) {
    removeArmed = false;
    removedFile = path.empty() ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
    if (path.empty() || path.size() >= 32768) return;
    path.copy(interruptedRemove, path.size());
    interruptedRemove[path.size()] = L'\0';
    removeArmed = true;
}

// The console's handler waits for the lock while a file is made or moved.
InterruptsHeld::InterruptsHeld() {
    hold();
}

InterruptsHeld::~InterruptsHeld() {
    if (--holds == 0) ReleaseSRWLockExclusive(&moving);
}

void holdInterruptsToTheEnd() {
    hold();  // never let go
}

// Opening a file does not wait without end here.
InterruptsLetThrough::InterruptsLetThrough() = default;
InterruptsLetThrough::~InterruptsLetThrough() = default;

void cleanUpOnInterrupt() {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread,
                    THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
    // Console events (Ctrl+C, Ctrl+Break, a closed console, log-off, shut-down); Ctrl+C that
    // the caller disabled for this process never reaches a handler.
    SetConsoleCtrlHandler(removeAndEnd, TRUE);
}

void cutOnInterrupt(const OutputPlace&, const OutputHandle& file) {
    const InterruptsHeld held;
    if (cutOutput != INVALID_HANDLE_VALUE) CloseHandle(cutOutput);
    // A handle of its own, with the right to remove the file.
    mainOutput = asHandle(file.handle);
    cutOutput = ReOpenFile(asHandle(file.handle), GENERIC_WRITE | DELETE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (cutOutput == INVALID_HANDLE_VALUE)
        cutOutput = ReOpenFile(asHandle(file.handle), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
}

void leaveOnInterrupt() {
    const InterruptsHeld held;
    if (cutOutput != INVALID_HANDLE_VALUE) CloseHandle(cutOutput);
    cutOutput = mainOutput = INVALID_HANDLE_VALUE;
}

}  // namespace platform

#endif  // _WIN32
