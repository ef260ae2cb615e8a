#pragma once

// The output's life: a new file beside the output that is put in its place at the end (a new
// output's name stays free until then), or the output itself where that cannot be. The one place
// that decides what stays on disk; it knows nothing of pictures.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "main/messages.h"
#include "platform/files.h"

class OutputFile {
  public:
    OutputFile();
    ~OutputFile();  // an output neither committed nor kept is discarded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens the output, which must be neither the input file nor the standard output. Nothing
    // is written yet; an existing file is not touched.
    Outcome open(const char* outPath, const char* inPath);
    std::ostream& stream() { return *out; }
    // Regular files (the new one, or the output in place) can seek; pipes and devices not.
    bool seekable() const { return mode != Mode::Direct; }

    // The size the finished file will have, for a new file to be laid out at once.
    void expectLength(std::uint64_t length);
    // Room beyond what the stream writes, in regular files; cut off before the file is kept.
    bool writeAt(std::uint64_t position, const void* data, std::size_t n);
    bool readAt(std::uint64_t position, void* data, std::size_t n);
    // True once any write (through the stream or at a position) or read-back has failed.
    bool failed() const;

    // Success: everything written and put in place. On a write failure the output is
    // discarded and the failure returned.
    Outcome commit();
    // A write failure or memory exhaustion: nothing new stays at the output path.
    void discard();
    // A read failure: what was written, cut to `length` bytes, stays; with nothing written the
    // output path is left untouched. Where it cannot be kept, it is discarded.
    void keepPartial(std::uint64_t length = UINT64_MAX);

  private:
    enum class Mode {
        Temporary,  // a new file beside the output, put over it at the end
        InPlace,    // the existing output itself, where it cannot be replaced as it is
        Direct,     // a device, FIFO or pipe
    };
    class Buffer;

    Outcome refuse(int error);
    Outcome openVacant();
    Outcome ready();
    bool flushed();
    void close();
    void firstWrite();

    Mode mode = Mode::Temporary;
    std::string path;                          // as given, for the messages
    platform::OutputPlace place;               // where the file that ends up holding the DPX is
    platform::OutputHandle found;              // what the path reached (or the open created)
    platform::NewFile fresh;                   // the new file, in Temporary mode
    platform::OutputHandle* handle = nullptr;  // the one written
    std::unique_ptr<Buffer> buffer;
    std::unique_ptr<std::ostream> out;
    bool finished = false;
};
