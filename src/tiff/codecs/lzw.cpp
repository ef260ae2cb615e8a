// LZW as TIFF 6.0 section 13 has it: codes MSB-first, 9 to 12 bits wide, the width
// growing one code early, Clear 256 and EndOfInformation 257.
#include <cstring>

#include "platform/portable.h"
#include "tiff/codecs/codec.h"

namespace tiff_codecs {
namespace {

constexpr unsigned kClear = 256;
constexpr unsigned kEoi = 257;
constexpr unsigned kFirstFree = 258;
constexpr unsigned kTableSize = 4096;
constexpr unsigned kNoPrevious = kTableSize;

// The early change: codes get one bit wider as soon as the next free code reaches 2^width - 1.
constexpr unsigned growAt(unsigned width) {
    return width < 12 ? (1u << width) - 1 : ~0u;
}

// Where byte i of a string sits in its 8-byte head, held as a host-order word.
constexpr unsigned headShift(std::size_t i) {
    return platform::kHostLittleEndian ? unsigned(8 * i) : unsigned(56 - 8 * i);
}

class LzwCodec final : public Codec {
  public:
    LzwCodec() {
        for (unsigned i = 0; i < 256; ++i) {
            link[i] = i << 16;
            head[i] = std::uint64_t(i) << headShift(0);
            length[i] = 1;
        }
    }

    void begin() override {
        bits = 0;
        bitCount = 0;
        carryPos = carryLen = 0;
        ended = false;
        endStatus = DecodeStatus::Failed;
        nextFree = kFirstFree;
        width = 9;
        previous = kNoPrevious;
        atStart = true;
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& out, unsigned char* outEnd) override;

  private:
    // Tops the bit buffer up from the input; false when it holds fewer than `width` bits and
    // the input has no more at hand.
    static bool topUp(const unsigned char*& pos, const unsigned char* end, std::uint64_t& buffer,
                      unsigned& count, unsigned width);

    unsigned firstByte(unsigned code) const { return unsigned(head[code] >> headShift(0)) & 0xFF; }

    // Writes the string of `code`; dst has room for 8 bytes more than the string. The head
    // goes in one store, so that the short strings of noisy images need no loop.
    void putString(unsigned char* dst, unsigned code, std::size_t len) const {
        std::memcpy(dst, &head[code], 8);
        for (std::size_t i = len; i-- > 8;) {  // the rest from its end, following the prefixes
            const std::uint32_t l = link[code];
            dst[i] = static_cast<unsigned char>(l >> 16);
            code = l & 0xFFFF;
        }
    }

    std::uint64_t bits = 0;  // unread bits, MSB-aligned; the bits below bitCount are either
                             // zero or the same bits a later top-up puts there
    unsigned bitCount = 0;
    unsigned width = 9;
    unsigned nextFree = kFirstFree;
    unsigned previous = kNoPrevious;  // none after a Clear
    bool ended = false;               // after EndOfInformation or damage
    bool atStart = true;              // no code of this strip read yet
    DecodeStatus endStatus = DecodeStatus::Failed;

    // The rest of a string that did not fit in the caller's buffer.
    std::size_t carryPos = 0;
    std::size_t carryLen = 0;
    unsigned char carry[kTableSize + 8];

    // The table's strings: the code of all but the last byte in the low 16 bits of `link`,
    // the last byte above them; the first 8 bytes (fewer for shorter strings) as they lie in
    // memory, and the length.
    std::uint32_t link[kTableSize];
    std::uint64_t head[kTableSize];
    std::uint16_t length[kTableSize];
};

bool LzwCodec::topUp(const unsigned char*& pos, const unsigned char* end, std::uint64_t& buffer,
                     unsigned& count, unsigned codeWidth) {
    if (end - pos >= 8) {
        // Eight bytes at once; only the whole bytes that fit are counted as taken.
        const unsigned char* p = pos;
        const std::uint64_t word = std::uint64_t(p[0]) << 56 | std::uint64_t(p[1]) << 48 |
                                   std::uint64_t(p[2]) << 40 | std::uint64_t(p[3]) << 32 |
                                   std::uint64_t(p[4]) << 24 | std::uint64_t(p[5]) << 16 |
                                   std::uint64_t(p[6]) << 8 | std::uint64_t(p[7]);
        buffer |= word >> count;
        pos = p + ((63 - count) >> 3);
        count |= 56;
        return true;
    }
    while (count <= 56 && pos < end) {
        buffer |= std::uint64_t(*pos++) << (56 - count);
        count += 8;
    }
    return count >= codeWidth;
}

DecodeStatus LzwCodec::decode(CodecInput& in, unsigned char*& outRef, unsigned char* outEnd) {
    unsigned char* out = outRef;
    std::size_t n = std::size_t(outEnd - out);
    if (carryLen > 0) {
        const std::size_t k = n < carryLen ? n : carryLen;
        std::memcpy(out, carry + carryPos, k);
        carryPos += k;
        carryLen -= k;
        out += k;
        n -= k;
    }
    outRef = out;
    if (n == 0) return DecodeStatus::Ok;
    if (ended) return endStatus;

    // The state lives in locals while decoding: the bytes written through `out` might alias
    // the members, which would make the compiler reload them after every byte.
    std::uint64_t buffer = bits;
    unsigned count = bitCount, w = width, next = nextFree, prev = previous;
    const unsigned char* pos = in.pos;
    const unsigned char* const end = in.end;
    unsigned grow = growAt(w);
    DecodeStatus result = DecodeStatus::Ok;
    if (atStart) {
        // TIFF 6.0 starts every strip with a Clear. Decoders differ on a stream that does not,
        // and the old bit order (only the first strip is looked at before the output is
        // opened) starts that way too: neither is taken for a picture.
        if (!topUp(pos, end, buffer, count, 9) && !in.last) {
            bits = buffer;
            bitCount = count;
            in.pos = pos;
            return DecodeStatus::NeedInput;
        }
        atStart = false;
        if (count >= 9 && unsigned(buffer >> 55) != kClear) {
            ended = true;
            result = endStatus = DecodeStatus::Failed;
            n = 0;
        }
    }
    while (n > 0) {
        if (count < w && !topUp(pos, end, buffer, count, w)) {
            // No EOI: the data end here, unless more of them follow.
            result = in.last ? DecodeStatus::Failed : DecodeStatus::NeedInput;
            break;
        }
        const unsigned code = unsigned(buffer >> (64 - w));
        buffer <<= w;
        count -= w;

        if (code - kClear <= kEoi - kClear) {
            if (code == kEoi) {
                ended = true;
                result = endStatus = DecodeStatus::Failed;
                break;
            }
            next = kFirstFree;
            w = 9;
            grow = growAt(w);
            prev = kNoPrevious;
            continue;
        }
        if (prev == kNoPrevious) {  // the first code after a Clear is a single byte
            if (code > 255) {
                ended = true;
                result = endStatus = DecodeStatus::Failed;
                break;
            }
            *out++ = static_cast<unsigned char>(code);
            --n;
            prev = code;
            continue;
        }
        if (next < kTableSize) {  // a full table takes no more strings until a Clear
            if (code > next) {
                ended = true;
                result = endStatus = DecodeStatus::Failed;
                break;
            }
            // The new string: the previous one and the first byte of this one, which is the
            // previous one's first byte when the code is the one being defined (KwKwK).
            const unsigned last = firstByte(code == next ? prev : code);
            const std::size_t prevLength = length[prev];
            link[next] = prev | last << 16;
            head[next] = prevLength < 8 ? head[prev] | std::uint64_t(last) << headShift(prevLength)
                                        : head[prev];
            length[next] = std::uint16_t(prevLength + 1);
            if (++next >= grow) grow = growAt(++w);
        }
        prev = code;

        const std::size_t len = length[code];
        if (len + 8 <= n) {
            putString(out, code, len);
            out += len;
            n -= len;
        } else {  // near the end of the caller's buffer, through the carry-over
            putString(carry, code, len);
            const std::size_t k = len < n ? len : n;
            std::memcpy(out, carry, k);
            out += k;
            n -= k;
            carryPos = k;
            carryLen = len - k;
        }
    }
    bits = buffer;
    bitCount = count;
    width = w;
    nextFree = next;
    previous = prev;
    outRef = out;
    in.pos = pos;
    return result;
}

}  // namespace

std::unique_ptr<Codec> makeLzwCodec() {
    return std::make_unique<LzwCodec>();
}

}  // namespace tiff_codecs
