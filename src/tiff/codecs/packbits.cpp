// PackBits (TIFF 6.0 section 9): a header byte n, then n+1 literal bytes for n in 0..127, one
// byte repeated 1-n times for n in -127..-1; -128 is skipped.
#include <cstring>

#include "tiff/codecs/codec.h"

namespace tiff_codecs {
namespace {

class PackBitsCodec final : public Codec {
  public:
    void begin() override {
        literalLeft = repeatLeft = 0;
        repeatNext = false;
    }

    DecodeStatus decode(CodecInput& in, unsigned char*& outRef, unsigned char* outEnd) override {
        // Locals, which the stores through `out` cannot alias.
        unsigned char* out = outRef;
        const unsigned char* pos = in.pos;
        const unsigned char* const end = in.end;
        DecodeStatus status = DecodeStatus::Ok;
        while (out < outEnd) {
            const std::size_t room = std::size_t(outEnd - out);
            if (repeatLeft > 0) {
                const std::size_t k = room < repeatLeft ? room : repeatLeft;
                std::memset(out, repeatByte, k);
                out += k;
                repeatLeft -= k;
                continue;
            }
            if (pos == end) {
                status = in.last ? DecodeStatus::Failed : DecodeStatus::NeedInput;
                break;
            }
            if (repeatNext) {  // the byte of a repeat whose header ended the input
                repeatByte = *pos++;
                repeatLeft = repeatCount;
                repeatNext = false;
                continue;
            }
            if (literalLeft > 0) {
                std::size_t k = std::size_t(end - pos);
                if (k > literalLeft) k = literalLeft;
                if (k > room) k = room;
                std::memcpy(out, pos, k);
                pos += k;
                out += k;
                literalLeft -= k;
                continue;
            }
            const int header = static_cast<signed char>(*pos++);
            if (header >= 0) {
                literalLeft = std::size_t(header) + 1;
            } else if (header != -128) {
                repeatCount = std::size_t(1 - header);
                repeatNext = true;
            }
        }
        outRef = out;
        in.pos = pos;
        return status;
    }

  private:
    // Literal or repeated bytes that went past the output go on in the next call.
    std::size_t literalLeft = 0;
    std::size_t repeatLeft = 0;
    std::size_t repeatCount = 0;
    bool repeatNext = false;  // a repeat's header read, its byte not yet
    unsigned char repeatByte = 0;
};

}  // namespace

std::unique_ptr<Codec> makePackBitsCodec() {
    return std::make_unique<PackBitsCodec>();
}

}  // namespace tiff_codecs
