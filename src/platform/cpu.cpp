#include "platform/portable.h"

namespace platform {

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
