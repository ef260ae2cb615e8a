/*
 * Compresses strips for test TIFFs, with LZW and PackBits written out here and the other codecs
 * taken from libraries where the build has them. compressedTiff drives it: each strip is cut from
 * the image, optionally differenced by the predictor, passed through encode and stored as a block
 * whose packed size and offset go into the tags. The strips are independent, since each encoder
 * starts afresh on every call.
 */
#include "tiff_encoders.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#ifdef TIFF2DPX_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef TIFF2DPX_HAVE_ZSTD
#include <zstd.h>
#endif
#ifdef TIFF2DPX_HAVE_LZMA
#include <lzma.h>
#endif
#ifdef TIFF2DPX_HAVE_WEBP
#include <webp/encode.h>
#endif

namespace fixture {

namespace {

// Packs codes with the most significant bit first, as TIFF's LZW needs. Between calls `acc` holds
// fewer than 8 waiting bits, so a 12-bit code makes at most 19 and fits easily.
class CodeWriter {
  public:
    explicit CodeWriter(Bytes& out) : out(out) {}
    void put(unsigned code, unsigned width) {
        acc = acc << width | code;
        count += width;
        while (count >= 8) {
            count -= 8;
            out.push_back(std::uint8_t(acc >> count));
        }
        // Drops the bits already written, which would otherwise pile up above the waiting ones.
        acc &= (1u << count) - 1;
    }
    void flush() {
        // The last byte is filled with zero bits on the right: a remaining 101 becomes 10100000.
        if (count > 0) out.push_back(std::uint8_t(acc << (8 - count)));
        count = 0;
    }

  private:
    Bytes& out;
    std::uint32_t acc = 0;
    unsigned count = 0;
};

}  // namespace

// `w` is the code of the longest known string that ends at the current byte; a code goes out only
// when the next byte makes the string unknown. Four bytes of 65 give 65, 258, 65 between Clear and
// EOI, where 258 stands for the pair (65, 65). Empty input gives just Clear and EOI, the bytes 80
// 40 40 in hex.
Bytes lzwEncode(const Bytes& data) {
    constexpr unsigned kClear = 256, kEoi = 257, kFirstFree = 258, kFull = 4094;
    Bytes out;
    CodeWriter writer(out);
    // The table as a hash of (code, next byte) -> code, open addressing; 0 marks a free slot.
    constexpr std::size_t kSlots = 8192;
    std::vector<std::uint32_t> keys(kSlots, 0);
    std::vector<std::uint16_t> codes(kSlots, 0);
    // Returns the slot that holds the key, or the free one where it belongs. The shift leaves 13
    // bits, one value for each of the 8192 slots. Fewer than 4096 keys are ever stored, so the
    // search always meets a free slot.
    auto slotOf = [&](std::uint32_t key) {
        std::size_t slot = (key * 2654435761u) >> 19;
        while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
        return slot;
    };
    unsigned nextFree = kFirstFree;

    // Widths follow the decoder's table, not ours: it adds an entry for every code but the
    // first after a Clear, so it runs one entry behind and catches up on the last code, which
    // decides the width of EOI.
    unsigned decoderNext = kFirstFree;
    bool decoderHasPrevious = false;
    auto emit = [&](unsigned code) {
        // Codes widen one entry early, as TIFF's LZW does: at decoderNext = 510 a code still takes
        // 9 bits, at 511 it takes 10. The width is taken before the state changes, so a Clear goes
        // out at the old width.
        const unsigned width = decoderNext + 1 < 512    ? 9
                               : decoderNext + 1 < 1024 ? 10
                               : decoderNext + 1 < 2048 ? 11
                                                        : 12;
        writer.put(code, width);
        if (code == kClear) {
            decoderNext = kFirstFree;
            decoderHasPrevious = false;
        } else if (code != kEoi) {
            if (decoderHasPrevious && decoderNext < 4096) ++decoderNext;
            decoderHasPrevious = true;
        }
    };
    auto reset = [&] {
        // The codes can stay, as they are read only where a key matches.
        std::fill(keys.begin(), keys.end(), 0);
        nextFree = kFirstFree;
    };

    emit(kClear);
    if (!data.empty()) {
        unsigned w = data[0];
        for (std::size_t i = 1; i < data.size(); ++i) {
            const std::uint8_t c = data[i];
            // Adding 1 keeps the pair (0, 0) apart from the 0 that marks a free slot.
            const std::uint32_t key = (w << 8 | c) + 1;
            const std::size_t slot = slotOf(key);
            if (keys[slot] == key) {
                w = codes[slot];
                continue;
            }
            emit(w);
            keys[slot] = key;
            codes[slot] = std::uint16_t(nextFree);
            // Code 4093 is the last one assigned, so the table is cleared before codes could
            // outgrow 12 bits. The byte `c` has not been emitted yet and starts the next string,
            // which is valid with an empty table.
            if (++nextFree == kFull) {
                emit(kClear);
                reset();
            }
            w = c;
        }
        emit(w);
    }
    emit(kEoi);
    writer.flush();
    return out;
}

// Each packet is a header byte and its data: 7 7 7 1 2 becomes 254 7, then 1 1 2. Repeats of 2 to
// 128 give headers 255 down to 129 and literals of 1 to 128 bytes give 0 to 127, so 128, which
// PackBits reserves as a no-op, never appears.
Bytes packBitsEncode(const Bytes& data) {
    Bytes out;
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = 1;
        while (i + run < n && run < 128 && data[i + run] == data[i]) ++run;
        if (run >= 2) {
            out.push_back(std::uint8_t(257 - run));  // 1 - run as a signed byte
            out.push_back(data[i]);
            i += run;
            continue;
        }
        std::size_t j = i + 1;  // a literal run stops where a repeat starts
        while (j < n && j - i < 128 && !(j + 1 < n && data[j] == data[j + 1])) ++j;
        out.push_back(std::uint8_t(j - i - 1));
        out.insert(out.end(), data.begin() + std::ptrdiff_t(i), data.begin() + std::ptrdiff_t(j));
        i = j;
    }
    return out;
}

#ifdef TIFF2DPX_HAVE_ZLIB
Bytes deflateEncode(const Bytes& data, int level) {
    // `size` goes in as the room available, which compressBound makes enough for the worst case,
    // and comes out as the length used.
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    if (compress2(out.data(), &size, data.data(), uLong(data.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}
#endif

#ifdef TIFF2DPX_HAVE_ZSTD
Bytes zstdEncode(const Bytes& data) {
    Bytes out(ZSTD_compressBound(data.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // The size and the error code share one return value, so it must be tested before it is used
    // as a length.
    if (ZSTD_isError(n)) throw std::runtime_error("ZSTD_compress failed");
    out.resize(n);
    return out;
}
#endif

#ifdef TIFF2DPX_HAVE_LZMA
Bytes lzmaEncode(const Bytes& data) {
    Bytes out(lzma_stream_buffer_bound(data.size()));
    // `n` is the position to write from and ends as the length of the .xz stream.
    std::size_t n = 0;
    if (lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(),
                                &n, out.size()) != LZMA_OK)
        throw std::runtime_error("lzma_easy_buffer_encode failed");
    out.resize(n);
    return out;
}
#endif

#ifdef TIFF2DPX_HAVE_WEBP
// A negative quality selects lossless coding. The input rows must be packed without padding, as
// the stride is width * 3.
Bytes webpEncode(const Bytes& rgb, int width, int rows, float quality) {
    std::uint8_t* encoded = nullptr;
    const std::size_t n =
        quality < 0 ? WebPEncodeLosslessRGB(rgb.data(), width, rows, width * 3, &encoded)
                    : WebPEncodeRGB(rgb.data(), width, rows, width * 3, quality, &encoded);
    if (n == 0) throw std::runtime_error("WebPEncodeRGB failed");
    Bytes out(encoded, encoded + n);
    // The library allocated this buffer, so the library must free it, after the copy is made.
    WebPFree(encoded);
    return out;
}
#endif

// Replaces each sample by its difference from the same channel of the pixel to its left, wrapping
// at the sample's depth. With one channel at 8 bits, 10 12 11 becomes 10 2 255. The first pixel of
// each row stays as it is.
void applyHorizontalPredictor(Bytes& strip, int width, int spp, int bps, bool littleEndian) {
    const std::size_t bytesPerSample = std::size_t(bps / 8);
    const std::size_t samples = std::size_t(width) * std::size_t(spp);
    const std::size_t rowBytes = samples * bytesPerSample;
    // An empty row would leave the loop below without a step forward.
    if (rowBytes == 0) return;
    auto get = [&](const std::uint8_t* p) -> unsigned {
        if (bytesPerSample == 1) return p[0];
        return littleEndian ? unsigned(p[0] | p[1] << 8) : unsigned(p[0] << 8 | p[1]);
    };
    auto set = [&](std::uint8_t* p, unsigned v) {
        if (bytesPerSample == 1) {
            p[0] = std::uint8_t(v);
        } else {
            p[littleEndian ? 0 : 1] = std::uint8_t(v);
            p[littleEndian ? 1 : 0] = std::uint8_t(v >> 8);
        }
    };
    for (std::size_t row = 0; row + rowBytes <= strip.size(); row += rowBytes) {
        std::uint8_t* r = strip.data() + row;
        // Runs from right to left, because each difference needs the left neighbour's original
        // value.
        for (std::size_t i = samples; i-- > std::size_t(spp);) {
            std::uint8_t* p = r + i * bytesPerSample;
            set(p, get(p) - get(p - std::size_t(spp) * bytesPerSample));
        }
    }
}

namespace {
Bytes encode(int codec, const Bytes& strip, int width, int rows) {
    switch (codec) {
        case 5:
            return lzwEncode(strip);
        case 32773:
            return packBitsEncode(strip);
#ifdef TIFF2DPX_HAVE_ZSTD
        case 50000:
            return zstdEncode(strip);
#endif
#ifdef TIFF2DPX_HAVE_LZMA
        case 34925:
            return lzmaEncode(strip);
#endif
#ifdef TIFF2DPX_HAVE_WEBP
        case 50001:  // 8-bit RGB, lossless
            return webpEncode(strip, width, rows);
#endif
        // Deflate has no case of its own and is handled here.
        default:
#ifdef TIFF2DPX_HAVE_ZLIB
            return deflateEncode(strip);
#else
            return {};
#endif
    }
}

}  // namespace

// `strips`, when given, has the packed strips appended to it in order, for callers that need the
// exact stored bytes.
TiffBuilder compressedTiff(Image& image, int codec, bool predictor, std::vector<Bytes>* strips) {
    if (image.samples.empty()) image.samples = patternSamples(image);
    TiffBuilder b = imageTiff(image);
    TiffBuilder out(image.littleEndian);
    const int rps = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
    std::vector<Value> offsets;
    std::vector<std::uint32_t> counts;
    for (int row = 0; row < image.height; row += rps) {
        const int rows = std::min(rps, image.height - row);
        Bytes strip = stripBytes(image, row, rows);
        // Differencing comes before packing, since a reader unpacks first and then adds the
        // differences up.
        if (predictor)
            applyHorizontalPredictor(strip, image.width, image.spp, image.bps, image.littleEndian);
        Bytes packed = encode(codec, strip, image.width, rows);
        if (strips) strips->push_back(packed);
        counts.push_back(std::uint32_t(packed.size()));
        offsets.push_back(blockOffset(out.addBlock(std::move(packed))));
    }
    out.set(256, LONG, {std::uint32_t(image.width)});
    out.set(257, LONG, {std::uint32_t(image.height)});
    out.set(258, SHORT, std::vector<std::uint32_t>(std::size_t(image.spp), image.bps));
    out.set(259, SHORT, {std::uint32_t(codec)});
    out.set(262, SHORT, {image.spp == 1 ? 1u : 2u});
    out.set(Entry{273, LONG, offsets, std::nullopt});
    out.set(277, SHORT, {std::uint32_t(image.spp)});
    out.set(278, LONG, {std::uint32_t(rps)});
    out.set(279, LONG, counts);
    // Only a differenced file carries the Predictor tag; without it readers assume 1, no
    // prediction.
    if (predictor) out.set(317, SHORT, {2});
    return out;
}

}  // namespace fixture
