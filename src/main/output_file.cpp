#include "main/output_file.h"

#include <algorithm>
#include <streambuf>
#include <vector>

// A stream buffer over the output handle. It keeps its own position, so that a seek costs no
// system call and regular files are written with positioned writes.
class OutputFile::Buffer : public std::streambuf {
  public:
    Buffer(platform::OutputHandle& handle, bool positioned, OutputFile& owner)
        : handle(handle), positioned(positioned), owner(owner), space(64 * 1024) {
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
    bool touched() const { return written; }
    bool failed() const { return !ok; }
    // Writes beside the stream: a failure there fails the output as well.
    void beforeWrite() {
        if (!written) owner.firstWrite();
        written = true;
    }
    bool record(bool done) {
        written = true;
        if (ok && !done) noteSystemReason(platform::reasonOf(handle.error));
        ok = ok && done;
        return done;
    }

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
        beforeWrite();
        ok = positioned ? handle.writeAt(at, s, n) : handle.write(s, n);
        if (ok) {
            at += n;
            end = std::max(end, at);
        } else {
            noteSystemReason(platform::reasonOf(handle.error));
        }
    }

    platform::OutputHandle& handle;
    bool positioned;
    OutputFile& owner;
    std::vector<char> space;
    std::uint64_t at = 0;   // where the buffered bytes go
    std::uint64_t end = 0;  // length of the file as written
    bool ok = true;
    bool written = false;  // whether anything reached the file, or was tried
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    if (!finished) discard();
}

Outcome OutputFile::refuse(int error) {
    finished = true;
    noteSystemReason(platform::reasonOf(error));
    if (place.created) platform::removeReached(place, found);  // as it came
    platform::leaveOnInterrupt();
    fresh.drop();
    found.close();
    return Outcome{Failure::OpenOutput, path};
}

Outcome OutputFile::open(const char* outPath, const char* inPath) {
    path = outPath;
    // From the file's making until the handler knows of it, an interrupt waits.
    const platform::InterruptsHeld held;
    int error = 0;
    if (platform::openOutput(outPath, found, place, error) == platform::OutputOpen::Refused)
        return refuse(error);
    if (place.vacant) return openVacant();
    // Opening the input for writing would truncate the photo before it is read; the standard
    // output and error already carry the information and diagnostic lines.
    if (found.isFile(inPath) || found.isStandardStream()) return refuse(0);

    if (!found.isRegularFile() || platform::namesAnOpenStream(outPath)) {
        mode = Mode::Direct;
        if (!platform::truncateToEmpty(found)) return refuse(found.error);
    } else {
        switch (fresh.make(place, found)) {
            case platform::NewFile::Made::Yes:
                mode = Mode::Temporary;
                break;
            case platform::NewFile::Made::WouldNotRename:
                if (!place.created) return refuse(0);
                // A file of this conversion's own, as new as the new file would be.
                [[fallthrough]];
            case platform::NewFile::Made::NoRoom:  // as the first version wrote it
            case platform::NewFile::Made::CannotCarryOver:
                mode = Mode::InPlace;
                found.addReading();  // for the scratch space; writing alone may do
                break;
            case platform::NewFile::Made::Failed:
                return refuse(fresh.error);
        }
        // A file this conversion created holds nothing of anyone's: an interrupt takes it away.
        if (place.created) platform::cutOnInterrupt(place, found);
        if (mode == Mode::Temporary && !place.created) found.close();
    }
    return ready();
}

Outcome OutputFile::openVacant() {
    // Nothing is at the path: the new file takes the name when the picture is whole.
    switch (fresh.make(place, found)) {
        case platform::NewFile::Made::Yes:
            mode = Mode::Temporary;
            return ready();
        case platform::NewFile::Made::Failed:
            return refuse(fresh.error);
        case platform::NewFile::Made::NoRoom:  // no new file beside it: created, and written
        case platform::NewFile::Made::CannotCarryOver:  // in place, as the first version did
        case platform::NewFile::Made::WouldNotRename:
            break;
    }
    int error = 0;
    if (!platform::createAtName(place, found, error)) return refuse(error);
    mode = Mode::InPlace;
    found.addReading();
    platform::cutOnInterrupt(place, found);
    return ready();
}

Outcome OutputFile::ready() {
    handle = mode == Mode::Temporary ? &fresh.handle() : &found;
    buffer = std::make_unique<Buffer>(*handle, mode != Mode::Direct, *this);
    out = std::make_unique<std::ostream>(buffer.get());
    return {};
}

void OutputFile::firstWrite() {
    // In place the old bytes go with the first write: from then on an interrupt cuts the file.
    if (mode == Mode::InPlace && !place.created) platform::cutOnInterrupt(place, found);
}

void OutputFile::expectLength(std::uint64_t length) {
    if (mode == Mode::Temporary) handle->reserve(length);
}

bool OutputFile::writeAt(std::uint64_t position, const void* data, std::size_t n) {
    if (seekable()) buffer->beforeWrite();
    return buffer->record(seekable() && handle->writeAt(position, data, n));
}

bool OutputFile::readAt(std::uint64_t position, void* data, std::size_t n) {
    return buffer->record(seekable() && handle->readAt(position, data, n));
}

bool OutputFile::failed() const {
    return buffer->failed();
}

bool OutputFile::flushed() {
    out->flush();
    return buffer->drain();
}

void OutputFile::close() {
    finished = true;
    platform::leaveOnInterrupt();
    fresh.drop();
    if (handle && handle != &fresh.handle()) handle->close();
    found.close();
}

Outcome OutputFile::commit() {
    // From here the conversion ends with the picture in place, or with a failure to put it there;
    // an interrupt no longer stops it halfway.
    platform::holdInterruptsToTheEnd();
    bool ok = flushed();
    // Scratch space beyond the picture goes, and in place the old file's tail too.
    if (ok && mode != Mode::Direct && !handle->truncate(buffer->length())) {
        noteSystemReason(platform::reasonOf(handle->error));
        ok = false;
    }
    if (ok && mode == Mode::Temporary) {
        if (fresh.putInPlace(found)) {
            close();
            return {};
        }
        noteSystemReason(platform::reasonOf(fresh.error));
        discard();
        return Outcome{Failure::WriteOutput, path};
    }
    if (ok) {
        finished = true;
        platform::leaveOnInterrupt();
        if (mode == Mode::InPlace) platform::keepCreated(place, found);
        if (handle->close()) return {};
        noteSystemReason(platform::reasonOf(handle->error));
        return Outcome{Failure::WriteOutput, path};
    }
    discard();
    return Outcome{Failure::WriteOutput, path};
}

void OutputFile::discard() {
    if (finished && !handle) return;
    const bool touched = buffer && buffer->touched();
    // In place, the old bytes cannot come back: the file goes, and where it cannot be removed
    // it is left empty rather than a mix of new bytes and old. A file this conversion created goes.
    if (handle && mode == Mode::InPlace && (touched || place.created) && handle->isOpen()) {
        handle->truncate(0);
        platform::removeReached(place, *handle);
    } else if (mode == Mode::Temporary && place.created) {
        platform::removeReached(place, found);
    }
    close();
    handle = nullptr;
}

void OutputFile::keepPartial(std::uint64_t length) {
    if (!out || finished) return;
    flushed();
    length = std::min(length, buffer->length());
    if (mode == Mode::Direct) return close();
    if (mode == Mode::Temporary && length == 0) return discard();  // the path stays as it was
    if (mode == Mode::InPlace && !buffer->touched())               // not written to
        return place.created ? discard() : close();
    if (!handle->truncate(length)) return discard();
    buffer->lengthIs(length);
    if (mode == Mode::Temporary && !fresh.putInPlace(found))
        return discard();  // nothing of it left
    if (mode == Mode::InPlace) platform::keepCreated(place, found);
    close();
}
