#pragma once

// The output's life: a temporary file beside the output that is renamed into place, or the
// output itself where that cannot be. The one place that decides what stays on disk.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "main/picture_writer.h"
#include "platform/files.h"

// True when the output path names the input file itself (also through a link).
bool namesInputFile(const char* inPath, const char* outPath);

class OutputFile : public ScratchSpace {
  public:
    OutputFile();
    ~OutputFile() override;  // an output neither committed nor kept is removed
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // False when nothing can be opened for the path.
    bool open(const char* outPath);
    std::ostream& stream() { return *out; }
    // Regular files (the temporary one, or the output in place) can seek; pipes and devices not.
    bool seekable() const { return mode != Mode::Direct; }

    // The size the finished file will have, for a new file to be laid out at once.
    void expectLength(std::uint64_t length);
    // Room beyond what the stream writes, in regular files; cut off before the file is kept.
    bool writeAt(std::uint64_t position, const void* data, std::size_t n) override;
    bool readAt(std::uint64_t position, void* data, std::size_t n) override;

    // Success: everything written, flushed and moved into place. False on a write failure,
    // after which the output is discarded.
    bool commit();
    // A write failure or memory exhaustion: nothing new stays at the output path.
    void discard();
    // A read failure: what was written, cut to `length` bytes, stays; with nothing written the
    // output path is left untouched.
    void keepPartial(std::uint64_t length = UINT64_MAX);

  private:
    enum class Mode {
        Temporary,  // a new file beside the output, renamed over it at the end
        InPlace,    // the existing output itself, where its directory takes no new file
        Direct,     // a device, FIFO or pipe
    };
    class Buffer;

    bool openTemporary(const std::string& target);
    void finish();

    Mode mode = Mode::Temporary;
    std::string target;     // the file that ends up holding the DPX
    std::string temporary;  // the file written until then, in Temporary mode
    platform::OutputHandle handle;
    std::unique_ptr<Buffer> buffer;
    std::unique_ptr<std::ostream> out;
    bool finished = false;
};
