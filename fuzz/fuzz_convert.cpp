// libFuzzer harness: one input is one TIFF file, scanned and converted to a throwaway DPX.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "main/driver.h"
#include "tiff/tiff_reader.h"

namespace {

// Images whose strip buffer or offset table would pass this size are only scanned: their
// allocation paths are covered by the end-to-end tests, and here they would trip the fuzzer's
// malloc limit rather than find a fault.
constexpr std::uint64_t kMaxBufferBytes = 64u << 20;

bool smallEnough(const std::string& path) {
    TiffInfo info{};
    if (getTiffInfo(path.c_str(), info) <= 0) return true;
    const std::uint64_t width = std::uint32_t(info[kImageWidth]);
    const std::uint64_t height = std::uint32_t(info[kImageLength]);
    const std::uint64_t rowBytes = width * 3 * 2;
    return width < (1u << 24) && height < (1u << 24) && rowBytes * height <= kMaxBufferBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string in = "/tmp/tiff2dpx-fuzz-" + std::to_string(getpid()) + ".tif";
    static const std::string out = "/tmp/tiff2dpx-fuzz-" + std::to_string(getpid()) + ".dpx";
    std::FILE* f = std::fopen(in.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (smallEnough(in)) {
        for (int depth : {10, 12, 16}) convertTiff({depth, in.c_str(), out.c_str()});
    }
    std::remove(out.c_str());
    return 0;
}
