// JPEG blocks through libjpeg's scanline interface. libjpeg reports a fatal error by calling
// error_exit, which must not return: it jumps back (longjmp) to the setjmp of the one small
// function that called into libjpeg. Nothing between the two has a destructor to run, so the
// jump is safe; no C++ exception ever crosses libjpeg's C frames.
#include "tiff/codecs/jpeg.h"

#ifdef TIFF2DPX_HAVE_JPEG

#include <algorithm>
#include <csetjmp>

// jpeglib.h declares its FILE-based functions and needs FILE first; no file is used here.
// clang-format off
#include <stdio.h>  // NOLINT(modernize-deprecated-headers)
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace tiff_codecs {

namespace {

// A block given whole: one part.
class OnePiece final : public JpegInput {
  public:
    void set(const unsigned char* bytes, std::size_t n) {
        data = bytes;
        size = n;
        given = false;
    }
    bool next(const unsigned char*& piece, std::size_t& n) noexcept override {
        if (given) return false;
        given = true;
        piece = data;
        n = size;
        return true;
    }

  private:
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    bool given = false;
};

// Warnings that mean the data are damaged or cut short; libjpeg would go on with made-up data.
bool damagedData(int code) {
    switch (code) {
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_EXTRANEOUS_DATA:
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_JPEG_EOF:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct JpegDecoder::State {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr errors{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr progress{};
    std::jmp_buf jump{};
    bool created = false;
    bool started = false;  // a block's decompression is under way
    JpegInput* input = nullptr;
    OnePiece whole;
    OnePiece tablePiece;
    bool inputEnded = false;  // libjpeg asked past the last byte
    bool damaged = false;     // a warning of damaged data
    bool tooManyScans = false;
    std::uint32_t rowsLeft = 0;
};

namespace {

JpegDecoder::State& owner(j_common_ptr cinfo) {
    return *static_cast<JpegDecoder::State*>(cinfo->client_data);
}
JpegDecoder::State& owner(j_decompress_ptr cinfo) {
    return *static_cast<JpegDecoder::State*>(cinfo->client_data);
}

[[noreturn]] void onError(j_common_ptr cinfo) {
    std::longjmp(owner(cinfo).jump, 1);
}
// Messages are the caller's to give; libjpeg prints nothing.
void onOutput(j_common_ptr) {}
void onMessage(j_common_ptr cinfo, int level) {
    if (level < 0 && damagedData(cinfo->err->msg_code)) owner(cinfo).damaged = true;
}

// Called as libjpeg takes in each part of a stream of several scans: ends one of too many.
void onProgress(j_common_ptr cinfo) {
    auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number <= kJpegScanLimit) return;
    owner(cinfo).tooManyScans = true;
    std::longjmp(owner(cinfo).jump, 1);
}

void onInitSource(j_decompress_ptr) {}
void onTermSource(j_decompress_ptr) {}

// The next part; past the last one, an end-of-image marker, as libjpeg's own sources do, so
// that a short block shows as a damaged-data warning rather than a hang.
boolean onFill(j_decompress_ptr cinfo) {
    JpegDecoder::State& s = owner(cinfo);
    const unsigned char* piece = nullptr;
    std::size_t n = 0;
    while (!s.inputEnded && s.input->next(piece, n)) {
        if (n == 0) continue;
        cinfo->src->next_input_byte = piece;
        cinfo->src->bytes_in_buffer = n;
        return TRUE;
    }
    static const JOCTET endOfImage[2] = {0xFF, JPEG_EOI};
    s.inputEnded = true;
    cinfo->src->next_input_byte = endOfImage;
    cinfo->src->bytes_in_buffer = sizeof endOfImage;
    return TRUE;
}

void onSkip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    auto left = static_cast<std::size_t>(count);
    while (left > cinfo->src->bytes_in_buffer) {
        left -= cinfo->src->bytes_in_buffer;
        cinfo->src->bytes_in_buffer = 0;
        onFill(cinfo);
        if (owner(cinfo).inputEnded) return;
    }
    cinfo->src->next_input_byte += left;
    cinfo->src->bytes_in_buffer -= left;
}

JpegStatus failureOf(const JpegDecoder::State& s) {
    if (s.tooManyScans) return JpegStatus::TooManyScans;
    switch (s.errors.msg_code) {
        case JERR_BAD_PRECISION:
            return s.cinfo.data_precision == 12 ? JpegStatus::TwelveBit : JpegStatus::NotEightBit;
        case JERR_SOF_UNSUPPORTED:
        case JERR_ARITH_NOTIMPL:
        case JERR_NOT_COMPILED:
            return JpegStatus::Process;
        case JERR_OUT_OF_MEMORY:
            return JpegStatus::OutOfMemory;
        case JERR_NO_BACKING_STORE:
            return JpegStatus::TooLarge;
        default:
            return s.inputEnded ? JpegStatus::Short : JpegStatus::Damaged;
    }
}

// A stream of several scans (progressive, say) is decoded through a buffer of the whole
// block's coefficients, each component's 8 x 8 data units rounded up to whole MCUs, as libjpeg
// allocates it; libjpeg's own bound does not hold it back, this one does.
std::size_t wholeImageBytes(const jpeg_decompress_struct& c) {
    std::size_t bytes = 0;
    for (int i = 0; i < c.num_components; ++i) {
        const jpeg_component_info& k = c.comp_info[i];
        const std::size_t h = std::size_t(std::max(k.h_samp_factor, 1));
        const std::size_t v = std::size_t(std::max(k.v_samp_factor, 1));
        bytes += (k.width_in_blocks + h - 1) / h * h * ((k.height_in_blocks + v - 1) / v * v) *
                 sizeof(JBLOCK);
    }
    return bytes;
}

// The calls into libjpeg, each with its setjmp. False after a fatal error.
bool create(JpegDecoder::State& s) {
    if (setjmp(s.jump) != 0) return false;
    jpeg_create_decompress(&s.cinfo);
    return true;
}
bool readHeader(JpegDecoder::State& s, bool image, int& result) {
    if (setjmp(s.jump) != 0) return false;
    result = jpeg_read_header(&s.cinfo, image ? TRUE : FALSE);
    return true;
}
bool startDecompress(JpegDecoder::State& s) {
    if (setjmp(s.jump) != 0) return false;
    jpeg_start_decompress(&s.cinfo);
    return true;
}
bool readScanline(JpegDecoder::State& s, unsigned char* row, JDIMENSION& got) {
    if (setjmp(s.jump) != 0) return false;
    JSAMPROW rows[1] = {row};
    got = jpeg_read_scanlines(&s.cinfo, rows, 1);
    return true;
}

}  // namespace

JpegDecoder::JpegDecoder(std::size_t limit) : state(new State), memoryLimit(limit) {}

JpegDecoder::~JpegDecoder() {
    if (state->created) jpeg_destroy_decompress(&state->cinfo);
}

bool JpegDecoder::available() {
    return true;
}

void JpegDecoder::setTables(const unsigned char* data, std::size_t size) {
    tables.assign(data, data + size);
}

void JpegDecoder::end() {
    State& s = *state;
    if (s.created && s.started) jpeg_abort_decompress(&s.cinfo);
    s.started = false;
    s.rowsLeft = 0;
}

JpegStatus JpegDecoder::begin(const JpegBlock& block, const unsigned char* data, std::size_t size) {
    state->whole.set(data, size);
    return begin(block, state->whole);
}

JpegStatus JpegDecoder::check(const JpegBlock& block, JpegInput& input) {
    const JpegStatus status = header(block, input);
    end();
    return status;
}

JpegStatus JpegDecoder::header(const JpegBlock& block, JpegInput& input) {
    end();
    coefficients = 0;
    State& s = *state;
    if (!s.created) {
        s.cinfo.err = jpeg_std_error(&s.errors);
        s.errors.error_exit = onError;
        s.errors.output_message = onOutput;
        s.errors.emit_message = onMessage;
        s.cinfo.client_data = &s;
        if (!create(s)) return JpegStatus::OutOfMemory;
        s.created = true;
        s.progress.progress_monitor = onProgress;
        s.cinfo.progress = &s.progress;
        s.source.init_source = onInitSource;
        s.source.fill_input_buffer = onFill;
        s.source.skip_input_data = onSkip;
        s.source.resync_to_restart = jpeg_resync_to_restart;
        s.source.term_source = onTermSource;
        s.cinfo.src = &s.source;
    }
    s.started = true;  // from here, end() puts the object back to its start
    s.damaged = s.tooManyScans = false;
    int result = 0;
    if (!tables.empty()) {
        s.tablePiece.set(tables.data(), tables.size());
        s.input = &s.tablePiece;
        s.inputEnded = false;
        s.source.bytes_in_buffer = 0;
        if (!readHeader(s, false, result)) return failureOf(s);
        if (result != JPEG_HEADER_TABLES_ONLY || s.damaged) return JpegStatus::Damaged;
    }
    s.input = &input;
    s.inputEnded = false;
    s.source.bytes_in_buffer = 0;
    if (!readHeader(s, true, result)) return failureOf(s);
    if (result != JPEG_HEADER_OK) return JpegStatus::Damaged;

    jpeg_decompress_struct& c = s.cinfo;
    if (c.data_precision != 8)
        return c.data_precision == 12 ? JpegStatus::TwelveBit : JpegStatus::NotEightBit;
    if (c.num_components != int(samples(block.colour)) || c.image_width != block.width ||
        c.image_height < block.rows)
        return JpegStatus::Mismatch;
    if (jpeg_has_multiple_scans(&c)) coefficients = wholeImageBytes(c);
    if (memoryLimit > 0 && coefficients > memoryLimit) return JpegStatus::TooLarge;
    return JpegStatus::Ok;
}

JpegStatus JpegDecoder::begin(const JpegBlock& block, JpegInput& input) {
    const JpegStatus status = header(block, input);
    if (status != JpegStatus::Ok) return status;
    State& s = *state;
    jpeg_decompress_struct& c = s.cinfo;
    // The TIFF's Photometric decides, not the stream's markers: RGB is given as stored.
    switch (block.colour) {
        case JpegColour::Grey:
            c.jpeg_color_space = JCS_GRAYSCALE;
            c.out_color_space = JCS_GRAYSCALE;
            break;
        case JpegColour::Rgb:
            c.jpeg_color_space = JCS_RGB;
            c.out_color_space = JCS_RGB;
            break;
        case JpegColour::YCbCr:
            c.jpeg_color_space = JCS_YCbCr;
            c.out_color_space = JCS_RGB;
            break;
    }
    if (!startDecompress(s)) return failureOf(s);
    if (c.output_components != c.num_components) return JpegStatus::Mismatch;
    s.rowsLeft = block.rows;
    return JpegStatus::Ok;
}

JpegStatus JpegDecoder::readRow(unsigned char* row) {
    State& s = *state;
    if (!s.started || s.rowsLeft == 0) return JpegStatus::Short;
    JDIMENSION got = 0;
    if (!readScanline(s, row, got)) return failureOf(s);
    if (s.damaged) return s.inputEnded ? JpegStatus::Short : JpegStatus::Damaged;
    if (got != 1) return JpegStatus::Short;
    --s.rowsLeft;
    return JpegStatus::Ok;
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {

struct JpegDecoder::State {};

JpegDecoder::JpegDecoder(std::size_t limit) : memoryLimit(limit) {}
JpegDecoder::~JpegDecoder() = default;
bool JpegDecoder::available() {
    return false;
}
void JpegDecoder::setTables(const unsigned char* data, std::size_t size) {
    tables.assign(data, data + size);
}
void JpegDecoder::end() {}
JpegStatus JpegDecoder::begin(const JpegBlock&, const unsigned char*, std::size_t) {
    return JpegStatus::Unavailable;
}
JpegStatus JpegDecoder::begin(const JpegBlock&, JpegInput&) {
    return JpegStatus::Unavailable;
}
JpegStatus JpegDecoder::check(const JpegBlock&, JpegInput&) {
    return JpegStatus::Unavailable;
}
JpegStatus JpegDecoder::header(const JpegBlock&, JpegInput&) {
    return JpegStatus::Unavailable;
}
JpegStatus JpegDecoder::readRow(unsigned char*) {
    return JpegStatus::Unavailable;
}

}  // namespace tiff_codecs

#endif
