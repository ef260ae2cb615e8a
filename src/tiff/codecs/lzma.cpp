// LZMA (Compression 34925): each block an .xz stream, as libtiff writes it, decoded as the
// caller asks for bytes.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_LZMA

#include <lzma.h>

#include <cstdint>
#include <cstdlib>

namespace tiff_codecs {
namespace {

class LzmaCodec final : public Codec {
  public:
    explicit LzmaCodec(const CodecSetup& setup)
        : rowBytes(setup.rowBytes), windowLimit(setup.windowLimit) {}
    ~LzmaCodec() override { lzma_end(&stream); }
    // A copy would share liblzma's internal state, and both destructors would free it.
    LzmaCodec(const LzmaCodec&) = delete;
    LzmaCodec& operator=(const LzmaCodec&) = delete;

    void startBlock(std::size_t rows) override {
        // The dictionary is the stream's own choice; only the part a block fills is touched,
        // so only a block that fills more than the limit is held to it.
        const std::size_t blockBytes = rows * rowBytes;
        // With a limit of 4,000,000, a block of 1000 rows of 6000 bytes exceeds it and gets
        // 4,000,000 + 131,072 bytes; one of 500 rows gets no bound. A windowLimit of 0 also means
        // no bound.
        start(windowLimit > 0 && blockBytes > windowLimit ? windowLimit + kDecoderBytes
                                                          : UINT64_MAX);
    }

    // Without a row count the block's size is unknown, so it cannot be held to the limit.
    void begin() override { start(UINT64_MAX); }

    tiff::Failure fault() const override { return blockFault; }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (status != DecodeStatus::Ok) return status;
        for (;;) {
            stream.next_in = in.pos;
            stream.avail_in = std::size_t(in.end - in.pos);
            stream.next_out = out;
            stream.avail_out = std::size_t(outEnd - out);
            const lzma_ret r = lzma_code(&stream, in.last ? LZMA_FINISH : LZMA_RUN);
            const bool progress = stream.next_in != in.pos || stream.next_out != out;
            in.pos = stream.next_in;
            out = stream.next_out;
            if (out == outEnd) return DecodeStatus::Ok;
            if (r == LZMA_STREAM_END) return status = DecodeStatus::Failed;
            if (r == LZMA_MEMLIMIT_ERROR || r == LZMA_MEM_ERROR) {
                // Beyond what the bound leaves it, or beyond what memory could be had.
                blockFault = r == LZMA_MEM_ERROR ? tiff::Failure::OutOfMemory
                                                 : tiff::Failure::LzmaDictionary;
                return status = DecodeStatus::Failed;
            }
            if (r != LZMA_OK && r != LZMA_BUF_ERROR) return status = DecodeStatus::Failed;
            if (in.pos != in.end) {
                if (!progress) return status = DecodeStatus::Failed;
                continue;
            }
            if (!in.last) return DecodeStatus::NeedInput;
            if (!progress || r == LZMA_BUF_ERROR) return status = DecodeStatus::Failed;
        }
    }

  private:
    // What liblzma counts beyond the dictionary (its decoders' state).
    static constexpr std::uint64_t kDecoderBytes = 128 << 10;

    void start(std::uint64_t memlimit) {
        const lzma_ret r = lzma_stream_decoder(&stream, memlimit, 0);
        blockFault = r == LZMA_MEM_ERROR ? tiff::Failure::OutOfMemory : tiff::Failure::None;
        status = r == LZMA_OK ? DecodeStatus::Ok : DecodeStatus::Failed;
    }

    std::size_t rowBytes;
    std::size_t windowLimit;
    tiff::Failure blockFault = tiff::Failure::None;
    lzma_stream stream = LZMA_STREAM_INIT;
    DecodeStatus status = DecodeStatus::Ok;
};

}  // namespace

std::unique_ptr<Codec> makeLzmaCodec(const CodecSetup& setup) {
    return std::make_unique<LzmaCodec>(setup);
}

tiff::Failure probeLzmaBlock(const CodecSetup& setup, std::size_t rows, const unsigned char* data,
                             std::size_t size) {
    // The stream's header, then the header that follows it, whose filters give the dictionary.
    lzma_stream_flags flags;
    if (setup.windowLimit == 0 || rows * setup.rowBytes <= setup.windowLimit ||
        size < LZMA_STREAM_HEADER_SIZE + 1 || lzma_stream_header_decode(&flags, data) != LZMA_OK)
        return tiff::Failure::None;
    const unsigned char* header = data + LZMA_STREAM_HEADER_SIZE;
    lzma_filter filters[LZMA_FILTERS_MAX + 1];
    lzma_block block{};
    block.version = 0;
    block.check = flags.check;
    block.filters = filters;
    block.header_size = lzma_block_header_size_decode(header[0]);
    if (header[0] == 0 || size - LZMA_STREAM_HEADER_SIZE < block.header_size ||
        lzma_block_header_decode(&block, nullptr, header) != LZMA_OK)
        return tiff::Failure::None;
    tiff::Failure fault = tiff::Failure::None;
    for (std::size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
        if (filters[i].id == LZMA_FILTER_LZMA2 || filters[i].id == LZMA_FILTER_LZMA1) {
            const auto* options = static_cast<const lzma_options_lzma*>(filters[i].options);
            if (options && options->dict_size > setup.windowLimit)
                fault = tiff::Failure::LzmaDictionary;
        }
        free(filters[i].options);  // liblzma's own, with no allocator given
    }
    return fault;
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeLzmaCodec(const CodecSetup&) {
    return nullptr;
}
tiff::Failure probeLzmaBlock(const CodecSetup&, std::size_t, const unsigned char*, std::size_t) {
    return tiff::Failure::None;
}
}  // namespace tiff_codecs

#endif
