#pragma once

// Between the interrupt handlers and the new file, inside the platform layer: the named new file
// an interrupt removes. Call with interrupts held (InterruptsHeld).

#include <cstdint>
#include <string>

namespace platform {

#ifdef _WIN32
// Its full path and handle; empty for none.
void removeOnInterrupt(const std::wstring& path, std::intptr_t handle = 0);
#else
// Its name in `directory`; empty for none.
void removeTemporaryOnInterrupt(int directory, const std::string& name);
#endif

}  // namespace platform
