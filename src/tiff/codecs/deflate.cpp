// Deflate (Compression 8 and the older 32946): a zlib stream, header and checksum included.
// A block whose decoded size is known and small is inflated at once by libdeflate, where the
// build has it; zlib inflates the rest as the caller asks for bytes. libdeflate's result is
// taken only when the stream gives exactly the block's bytes with a good checksum; any other
// stream (damaged, short, long, a bad Adler-32) is inflated again by zlib, whose result stands,
// so that a damaged block gives the same rows and the same failure either way.
#include "tiff/codecs/codec.h"

#ifdef TIFF2DPX_HAVE_ZLIB

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#define ZLIB_CONST
#include <zlib.h>

#ifdef TIFF2DPX_HAVE_DEFLATE
#include <libdeflate.h>
#endif

namespace tiff_codecs {
namespace {

// Decoded blocks up to this size are inflated at once (a strip or a tile, not a whole picture in
// one strip): this block and its compressed bytes are held meanwhile. A worker's job holds its
// blocks whole, and inflates any of them at once (CodecSetup::wholeBlockBytes).
constexpr std::size_t kWholeBlockBytes = 1 << 20;
// A stream this much longer than its decoded bytes is not Deflate's (stored data add 5 bytes in
// 65535, the header and checksum 6).
constexpr std::size_t kSlackBytes = 1024;

class DeflateCodec final : public Codec {
  public:
    DeflateCodec(std::size_t rowBytes, std::size_t wholeBytes)
        : rowBytes(rowBytes), wholeBytes(wholeBytes > 0 ? wholeBytes : kWholeBlockBytes) {
        std::memset(&stream, 0, sizeof stream);
    }
    ~DeflateCodec() override {
        if (started) inflateEnd(&stream);
#ifdef TIFF2DPX_HAVE_DEFLATE
        if (whole) libdeflate_free_decompressor(whole);
#endif
    }
    DeflateCodec(const DeflateCodec&) = delete;
    DeflateCodec& operator=(const DeflateCodec&) = delete;

    void begin() override {
        status = DecodeStatus::Ok;
        stream.next_in = nullptr;
        stream.avail_in = 0;
        const int r = started ? inflateReset(&stream) : inflateInit(&stream);
        started = started || r == Z_OK;
        blockFault = tiff::Failure::None;
        if (r != Z_OK) noMemory();  // nothing can be decoded
        blockBytes = 0;
        decodedAt = decodedEnd = 0;
        held = false;
    }

    void startBlock(std::size_t rows) override {
        begin();
#ifdef TIFF2DPX_HAVE_DEFLATE
        if (rowBytes > 0 && rows > 0 && rows <= wholeBytes / rowBytes) blockBytes = rows * rowBytes;
#else
        (void)rows;
#endif
    }

    bool decodesWholeBlocks() const override {
#ifdef TIFF2DPX_HAVE_DEFLATE
        return rowBytes > 0;
#else
        return false;
#endif
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override {
        if (out == outEnd) return DecodeStatus::Ok;
        if (blockBytes > 0) {
            const std::size_t wanted = blockBytes;
            blockBytes = 0;  // tried once per block
            // Straight into the caller's rows where it asks for all of them.
            const bool direct = std::size_t(outEnd - out) >= wanted;
            if (decodeWhole(in, direct ? out : nullptr, wanted) && direct) {
                out += wanted;
                return DecodeStatus::Ok;
            }
        }
        if (decodedEnd > 0) {
            const std::size_t n = std::min(decodedEnd - decodedAt, std::size_t(outEnd - out));
            std::memcpy(out, decoded.data() + decodedAt, n);
            out += n;
            decodedAt += n;
            return out == outEnd ? DecodeStatus::Ok : DecodeStatus::Failed;
        }
        if (!held) return inflateFrom(in, out, outEnd);
        // The bytes gathered for libdeflate first, then the caller's.
        const DecodeStatus got = inflateFrom(heldInput, out, outEnd);
        if (got != DecodeStatus::NeedInput || heldInput.last) return got;
        held = false;
        return decode(in, out, outEnd);
    }

    tiff::Failure fault() const override {
        return blockFault;
    }

  private:
    // zlib could not have the memory for its state.
    void noMemory() {
        blockFault = tiff::Failure::OutOfMemory;
        status = DecodeStatus::Failed;
    }

    // The block's bytes inflated at once into `into` or else `decoded`, where libdeflate can;
    // otherwise false, and what was gathered of the block is in heldInput for zlib.
    bool decodeWhole(CodecInput& in, unsigned char* into, std::size_t wanted) {
#ifdef TIFF2DPX_HAVE_DEFLATE
        if (status != DecodeStatus::Ok) return false;
        const unsigned char* data = in.pos;
        std::size_t size = std::size_t(in.end - in.pos);
        if (!in.last) {
            // The block comes in parts: gathered here, and handed to zlib if need be. Without
            // a way to the rest, or where there is too much of it, zlib decides.
            gathered.assign(in.pos, in.end);
            in.pos = in.end;
            bool more = true;
            while (in.more && more && gathered.size() <= wanted + kSlackBytes) {
                const unsigned char* piece = nullptr;
                std::size_t n = 0;
                more = in.more->next(piece, n);
                if (more) gathered.insert(gathered.end(), piece, piece + n);
            }
            held = true;
            heldInput = {gathered.data(), gathered.data() + gathered.size(), !more, nullptr};
            if (more) return false;
            data = gathered.data();
            size = gathered.size();
        }
        if (!whole) whole = libdeflate_alloc_decompressor();
        if (!whole) return false;  // zlib inflates it as it comes
        if (!into) {
            decoded.resize(wanted);
            into = decoded.data();
        }
        if (libdeflate_zlib_decompress(whole, data, size, into, wanted, nullptr) !=
            LIBDEFLATE_SUCCESS)
            return false;
        if (into == decoded.data()) decodedEnd = wanted;
        if (held) {
            held = false;
        } else {
            in.pos = in.end;
        }
        status = DecodeStatus::Failed;  // the block's bytes are all there are
        return true;
#else
        (void)in;
        (void)into;
        (void)wanted;
        return false;
#endif
    }

    DecodeStatus inflateFrom(CodecInput& in, unsigned char*& out, unsigned char* outEnd) {
        if (status != DecodeStatus::Ok) return status;
        while (out < outEnd) {
            const std::size_t n = std::size_t(outEnd - out);
            const uInt chunk = n > UINT_MAX ? UINT_MAX : uInt(n);
            stream.next_out = out;
            stream.avail_out = chunk;
            while (stream.avail_out > 0) {
                const std::size_t left = std::size_t(in.end - in.pos);
                stream.next_in = in.pos;
                stream.avail_in = left > UINT_MAX ? UINT_MAX : uInt(left);
                const int r = inflate(&stream, Z_NO_FLUSH);
                in.pos = stream.next_in;
                out = stream.next_out;
                if (r == Z_OK) continue;
                if (r == Z_STREAM_END) {
                    status = DecodeStatus::Failed;  // nothing follows the stream's end
                    if (out == outEnd) return DecodeStatus::Ok;
                    return status;
                }
                if (r == Z_BUF_ERROR && in.pos == in.end) {
                    // The data end early, unless more of them follow.
                    return in.last ? DecodeStatus::Failed : DecodeStatus::NeedInput;
                }
                if (r == Z_MEM_ERROR) noMemory();
                return status = DecodeStatus::Failed;
            }
        }
        return DecodeStatus::Ok;
    }

    std::size_t rowBytes;
    std::size_t wholeBytes;
    z_stream stream;
    bool started = false;
    DecodeStatus status = DecodeStatus::Ok;  // Failed after the stream's end or damage
    tiff::Failure blockFault = tiff::Failure::None;
    std::size_t blockBytes = 0;          // a block to inflate at once, until tried
    std::vector<unsigned char> decoded;  // that block, inflated
    std::size_t decodedAt = 0, decodedEnd = 0;
    std::vector<unsigned char> gathered;  // its compressed bytes, where they came in parts
    bool held = false;                    // whether zlib reads them before the caller's
    CodecInput heldInput;
#ifdef TIFF2DPX_HAVE_DEFLATE
    libdeflate_decompressor* whole = nullptr;
#endif
};

}  // namespace

std::unique_ptr<Codec> makeDeflateCodec(const CodecSetup& setup) {
    return std::make_unique<DeflateCodec>(setup.rowBytes, setup.wholeBlockBytes);
}

}  // namespace tiff_codecs

#else

namespace tiff_codecs {
std::unique_ptr<Codec> makeDeflateCodec(const CodecSetup&) {
    return nullptr;
}
}  // namespace tiff_codecs

#endif
