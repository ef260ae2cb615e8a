// ZSTD (Compression 50000): each block one or more Zstandard frames, decoded as the caller asks
// for bytes.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_ZSTD

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, exported by the shared library too
#include <zstd.h>
#include <zstd_errors.h>

namespace tiff_codecs {
namespace {

class ZstdCodec final : public Codec {
  public:
    ZstdCodec(std::size_t rowBytes, std::size_t windowLimit)
        : rowBytes(rowBytes), windowLimit(windowLimit), stream(ZSTD_createDStream()) {}
    ~ZstdCodec() override { ZSTD_freeDStream(stream); }
    ZstdCodec(const ZstdCodec&) = delete;
    ZstdCodec& operator=(const ZstdCodec&) = delete;

    // Decoded at once, straight into the caller's rows, where they are all asked for with all
    // of the block's bytes at hand: the frame then needs no window of its own.
    bool decodesWholeBlocks() const override { return rowBytes > 0; }

    void startBlock(std::size_t rows) override {
        begin();
        blockBytes = rows * rowBytes;
        // A block that fills no more than the limit touches no more of any window.
        limited = windowLimit > 0 && blockBytes > windowLimit;
        if (limited && status == DecodeStatus::Ok &&
            ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax, log2(windowLimit))))
            status = DecodeStatus::Failed;
    }

    void begin() override {
        blockBytes = 0;
        limited = false;
        blockFault = tiff::Failure::None;
        // Any window, beyond libzstd's default of 128 MiB, where the block is not held to the
        // limit: it fills no more of it than its own bytes.
        status = stream && !ZSTD_isError(ZSTD_DCtx_reset(stream, ZSTD_reset_session_only)) &&
                         !ZSTD_isError(ZSTD_DCtx_setParameter(stream, ZSTD_d_windowLogMax,
                                                              ZSTD_WINDOWLOG_MAX))
                     ? DecodeStatus::Ok
                     : DecodeStatus::Failed;
        if (!stream) blockFault = tiff::Failure::OutOfMemory;  // no context could be had
    }

    tiff::Failure fault() const override { return blockFault; }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
        if (blockBytes > 0 && in.last && std::size_t(outEnd - out) >= blockBytes) {
            // Where the frames are damaged, or give more than asked, they are decoded again
            // as they come, for the bytes before the damage.
            const std::size_t n = ZSTD_decompressDCtx(stream, out, std::size_t(outEnd - out),
                                                      in.pos, std::size_t(in.end - in.pos));
            if (!ZSTD_isError(n)) {
                out += n;
                in.pos = in.end;
                if (out == outEnd) return DecodeStatus::Ok;
                return status = DecodeStatus::Failed;
            }
            if (ZSTD_getErrorCode(n) == ZSTD_error_memory_allocation) return outOfMemory();
            begin();
        }
        blockBytes = 0;
        for (;;) {
            ZSTD_outBuffer o{out, std::size_t(outEnd - out), 0};
            ZSTD_inBuffer i{in.pos, std::size_t(in.end - in.pos), 0};
            const std::size_t r = ZSTD_decompressStream(stream, &o, &i);
            in.pos += i.pos;
            out += o.pos;
            if (ZSTD_isError(r)) {
                if (ZSTD_getErrorCode(r) == ZSTD_error_memory_allocation) return outOfMemory();
                if (!limited || ZSTD_getErrorCode(r) != ZSTD_error_frameParameter_windowTooLarge)
                    return status = DecodeStatus::Failed;
                blockFault = tiff::Failure::ZstdWindow;
                return status = DecodeStatus::Failed;
            }
            if (out == outEnd) return DecodeStatus::Ok;
            if (in.pos != in.end) continue;
            if (!in.last) return DecodeStatus::NeedInput;
            // The input is all used: the decoder may still hold output, else the block is short
            // (0: its frames ended; otherwise they are cut).
            if (r == 0 || (i.pos == 0 && o.pos == 0)) return status = DecodeStatus::Failed;
        }
    }

  private:
    // The library could not have the memory for its window or its state.
    DecodeStatus outOfMemory() {
        blockFault = tiff::Failure::OutOfMemory;
        return status = DecodeStatus::Failed;
    }

    static int log2(std::size_t n) {
        int log = 0;
        while (n > 1) n >>= 1, ++log;
        return log;
    }

    std::size_t rowBytes;
    std::size_t windowLimit;
    ZSTD_DStream* stream;
    bool limited = false;
    tiff::Failure blockFault = tiff::Failure::None;
    DecodeStatus status = DecodeStatus::Ok;
    std::size_t blockBytes = 0;  // a block to decode at once, until tried
};

}  // namespace

std::unique_ptr<Codec> makeZstdCodec(const CodecSetup& setup) {
    return std::make_unique<ZstdCodec>(setup.rowBytes, setup.windowLimit);
}

tiff::Failure probeZstdBlock(const CodecSetup& setup, std::size_t rows, const unsigned char* data,
                             std::size_t size) {
    // The decoder's own test: a window over the limit where the block is held to it.
    ZSTD_frameHeader header;
    if (setup.windowLimit == 0 || rows * setup.rowBytes <= setup.windowLimit ||
        ZSTD_getFrameHeader(&header, data, size) != 0 || header.frameType != ZSTD_frame)
        return tiff::Failure::None;
    return header.windowSize > setup.windowLimit ? tiff::Failure::ZstdWindow : tiff::Failure::None;
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeZstdCodec(const CodecSetup&) {
    return nullptr;
}
tiff::Failure probeZstdBlock(const CodecSetup&, std::size_t, const unsigned char*, std::size_t) {
    return tiff::Failure::None;
}
}  // namespace tiff_codecs

#endif
