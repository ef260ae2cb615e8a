// libFuzzer crash target: every input is one TIFF file, converted at 10, 12 and 16 bits. Any
// crash, leak, hang or sanitizer report is a finding; what the program answers is not judged.
// A picture too large to convert here is read as far as opening the output: the scan, the gate,
// the layout and its tables.
#include <cstdint>

#include "fuzz_common.h"
#include "main/driver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzzing::Scratch scratch;
    if (!scratch.write(data, size)) return 0;
    if (fuzzing::inputSmallEnough(data, size)) {
        for (int depth : {10, 12, 16})
            convertTiff({depth, scratch.in.c_str(), scratch.out.c_str()});
    } else {
        const std::string nowhere = "/nonexistent-tiff2dpx-fuzz/out.dpx";
        convertTiff({10, scratch.in.c_str(), nowhere.c_str()});
    }
    scratch.remove();
    return 0;
}
