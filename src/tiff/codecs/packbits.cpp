// PackBits strips (TIFF 6.0 section 9): a header byte n, then n+1 literal bytes for n in
// 0..127, one byte repeated 1-n times for n in -127..-1; -128 is skipped.
#include <cstring>

#include "tiff/codecs/decoder_parts.h"

namespace tiff_codecs {
namespace {

class PackBitsDecoder final : public StripDecoder {
  public:
    void beginInMemory(const unsigned char* data, std::size_t compressedBytes) override {
        begin(nullptr, 0);
        in.beginMemory(data, compressedBytes);
    }

    void begin(std::FILE* input, std::uint64_t compressedBytes) override {
        in.begin(input, compressedBytes);
        literalLeft = repeatLeft = 0;
    }

    DecodeStatus fill(unsigned char* out, std::size_t n) override {
        while (n > 0) {
            if (repeatLeft > 0) {
                const std::size_t k = n < repeatLeft ? n : repeatLeft;
                std::memset(out, repeatByte, k);
                out += k;
                n -= k;
                repeatLeft -= k;
                continue;
            }
            if (in.pos == in.end && !in.refill()) return DecodeStatus::Short;
            if (literalLeft > 0) {
                std::size_t k = std::size_t(in.end - in.pos);
                if (k > literalLeft) k = literalLeft;
                if (k > n) k = n;
                std::memcpy(out, in.pos, k);
                in.pos += k;
                out += k;
                n -= k;
                literalLeft -= k;
                continue;
            }
            const int header = static_cast<signed char>(*in.pos++);
            if (header >= 0) {
                literalLeft = std::size_t(header) + 1;
            } else if (header != -128) {
                if (in.pos == in.end && !in.refill()) return DecodeStatus::Short;
                repeatByte = *in.pos++;
                repeatLeft = std::size_t(1 - header);
            }
        }
        return DecodeStatus::Ok;
    }

  private:
    CompressedInput in;
    // A run that went past the caller's buffer goes on in the next call.
    std::size_t literalLeft = 0;
    std::size_t repeatLeft = 0;
    unsigned char repeatByte = 0;
};

}  // namespace

std::unique_ptr<StripDecoder> makePackBitsDecoder() {
    return std::make_unique<PackBitsDecoder>();
}

}  // namespace tiff_codecs
