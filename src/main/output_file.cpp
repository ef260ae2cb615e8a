#include "main/output_file.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <streambuf>
#include <vector>

bool namesInputFile(const char* inPath, const char* outPath) {
    return platform::sameFile(inPath, outPath);
}

// A stream buffer over the output handle. It keeps its own position, so that a seek costs no
// system call and regular files are written with positioned writes.
class OutputFile::Buffer : public std::streambuf {
  public:
    Buffer(platform::OutputHandle& handle, bool positioned)
        : handle(handle), positioned(positioned), space(64 * 1024) {
        setp(space.data(), space.data() + space.size());
    }

    // False once any write has failed.
    bool drain() {
        const std::size_t n = std::size_t(pptr() - pbase());
        setp(space.data(), space.data() + space.size());
        if (n > 0) put(space.data(), n);
        return ok;
    }
    std::uint64_t length() const { return end; }
    void lengthIs(std::uint64_t n) { end = std::min(end, n); }

  protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n >= std::streamsize(space.size())) {  // large batches bypass the buffer
            if (!drain()) return 0;
            put(s, std::size_t(n));
            return ok ? n : 0;
        }
        return std::streambuf::xsputn(s, n);
    }
    int sync() override { return drain() ? 0 : -1; }
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (dir == std::ios_base::beg) return seekpos(pos_type(off), std::ios_base::out);
        if (dir == std::ios_base::cur && off == 0)
            return pos_type(off_type(at + std::uint64_t(pptr() - pbase())));
        return pos_type(off_type(-1));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
        if (!positioned || !drain() || off_type(pos) < 0) return pos_type(off_type(-1));
        at = std::uint64_t(off_type(pos));
        return pos;
    }

  private:
    void put(const char* s, std::size_t n) {
        if (!ok) return;
        ok = positioned ? handle.writeAt(at, s, n) : handle.write(s, n);
        if (ok) {
            at += n;
            end = std::max(end, at);
        }
    }

    platform::OutputHandle& handle;
    bool positioned;
    std::vector<char> space;
    std::uint64_t at = 0;   // where the buffered bytes go
    std::uint64_t end = 0;  // length of the file as written
    bool ok = true;
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    if (!finished) discard();
}

bool OutputFile::openTemporary(const std::string& finalPath) {
    // ".out.dpx.XXXXXX" beside the file it replaces, so the rename stays on one file system.
    const std::string dir = platform::directoryOf(finalPath);
    // Short enough for any file system, with the dot and the suffix.
    const std::string base = platform::baseNameOf(finalPath).substr(0, 200);
    std::mt19937_64 random(
        std::random_device{}() ^
        std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string name = dir + "/." + base + ".";
        for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
        handle = platform::createExclusive(name);
        if (handle.isOpen()) {
            temporary = name;
            platform::removeOnInterrupt(temporary);
            return true;
        }
        if (platform::kindOf(name.c_str()) == platform::PathKind::Missing) return false;
    }
    return false;
}

bool OutputFile::open(const char* outPath) {
    const platform::PathKind kind = platform::kindOf(outPath);
    if (kind == platform::PathKind::Other || platform::namesAnOpenStream(outPath)) {
        mode = Mode::Direct;
        target = outPath;
        handle = platform::openTruncating(outPath);
    } else {
        // Through a link, the file it resolves to is replaced and the link stays a link.
        target = platform::resolveLinks(outPath);
        mode = Mode::Temporary;
        if (!openTemporary(target) && kind == platform::PathKind::Regular) {
            mode = Mode::InPlace;  // a writable file in a directory that takes no new file
            handle = platform::openForWritingInPlace(target.c_str());
        }
    }
    if (!handle.isOpen()) {
        finished = true;
        return false;
    }
    buffer = std::make_unique<Buffer>(handle, mode != Mode::Direct);
    out = std::make_unique<std::ostream>(buffer.get());
    return true;
}

void OutputFile::expectLength(std::uint64_t length) {
    if (mode == Mode::Temporary) handle.reserve(length);
}

bool OutputFile::writeAt(std::uint64_t position, const void* data, std::size_t n) {
    return seekable() && handle.writeAt(position, data, n);
}

bool OutputFile::readAt(std::uint64_t position, void* data, std::size_t n) {
    return seekable() && handle.readAt(position, data, n);
}

bool OutputFile::commit() {
    out->flush();
    bool ok = buffer->drain() && !out->bad();
    // Scratch space beyond the picture goes, and in place the old file's tail too.
    if (ok && mode != Mode::Direct) ok = handle.truncate(buffer->length());
    ok = handle.close() && ok;
    if (ok && mode == Mode::Temporary) ok = platform::renameOver(temporary, target);
    if (!ok) {
        discard();
        return false;
    }
    platform::removeOnInterrupt("");
    finished = true;
    return true;
}

void OutputFile::discard() {
    finished = true;
    if (!handle.isOpen() && temporary.empty() && mode != Mode::InPlace) return;
    handle.close();
    switch (mode) {
        case Mode::Temporary:
            if (!temporary.empty()) platform::removeFile(temporary);
            platform::removeOnInterrupt("");
            break;
        case Mode::InPlace:  // written over: nothing of the old file is left to keep
            if (buffer && buffer->length() > 0) platform::removeFile(target);
            break;
        case Mode::Direct:
            break;
    }
    temporary.clear();
}

void OutputFile::keepPartial(std::uint64_t length) {
    if (!out || finished) return;
    out->flush();
    buffer->drain();
    length = std::min(length, buffer->length());
    if (mode == Mode::Temporary && length == 0) {  // no image data: the output path stays as it was
        discard();
        return;
    }
    if (mode == Mode::InPlace && buffer->length() == 0) {  // not written to: untouched
        handle.close();
        finished = true;
        return;
    }
    if (mode != Mode::Direct) {
        handle.truncate(length);
        buffer->lengthIs(length);
    }
    handle.close();
    if (mode == Mode::Temporary) platform::renameOver(temporary, target);
    platform::removeOnInterrupt("");
    finished = true;
}
