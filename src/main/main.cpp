// tiff2dpx: one TIFF in (strips, tiles or separate planes), one DPX (SMPTE 268M v2.0) out.
#include <cstdio>

#include "main/command_line.h"
#include "main/driver.h"
#include "main/messages.h"
#include "platform/arguments.h"
#include "platform/files.h"

namespace {
bool validBitDepth(int depth) {
    return depth == 10 || depth == 12 || depth == 16;
}
}  // namespace

int main(int argc, char** argv) {
    platform::useUtf8Arguments(argc, argv);
    // Diagnostics are many small lines; message lines flush it at once.
    static char stderrBuffer[1 << 16];
    std::setvbuf(stderr, stderrBuffer, _IOFBF, sizeof stderrBuffer);

    // A full pipe or a file-size limit is a write error, not the end of the process.
    platform::ignoreWriteSignals();
    // A closed terminal or an interrupt leaves no temporary file; what the caller ignores stays
    // ignored.
    platform::cleanUpOnInterrupt();

    const CommandLine line = readCommandLine(argc, argv);
    if (line.outputBitDepth == -1) return report(Outcome{Failure::MissingBitDepth});
    if (!validBitDepth(line.outputBitDepth)) return report(Outcome{Failure::BadBitDepth});

    return convertTiff(line);
}
