/*
 * Counts the cores the scheduler lets this program use, preferring the affinity mask to the
 * machine's total, and tells whether AVX2 and SSSE3 code may run.
 */
#include <thread>

#include "platform/portable.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <sched.h>
#endif

namespace platform {

unsigned usableCores() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        unsigned n = 0;
        // Each step clears the lowest set bit: 1011 becomes 1010, 1000, then 0, so n is 3.
        for (; process != 0; process &= process - 1) ++n;
        return n;
    }
#elif defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
#endif
    // Reached where no affinity count was had; the library may return 0 for unknown, so the result
    // is at least 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

#if PLATFORM_X86_DISPATCH
bool cpuHasAvx2() {
    return __builtin_cpu_supports("avx2");
}
bool cpuHasSsse3() {
    return __builtin_cpu_supports("ssse3");
}
#else
bool cpuHasAvx2() {
    return false;
}
bool cpuHasSsse3() {
    return false;
}
#endif

}  // namespace platform
