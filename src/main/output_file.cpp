#include "main/output_file.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

bool namesInputFile(const char* inPath, const char* outPath) {
    std::error_code ec;
    return fs::equivalent(inPath, outPath, ec) && !ec;
}

bool isPlainRegularFile(const char* path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::regular && !ec;
}
