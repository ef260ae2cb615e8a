#pragma once

// Between the interrupt handlers and the new file, inside the platform layer: the named new file
// an interrupt removes. Call with interrupts held (InterruptsHeld).

#include <string>

namespace platform {

#ifdef _WIN32
// Its full path; empty for none.
void removeOnInterrupt(const std::wstring& path);
#else
// Its name in `directory`; empty for none.
void removeTemporaryOnInterrupt(int directory, const std::string& name);
#endif

}  // namespace platform
