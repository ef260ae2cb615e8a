#pragma once

// The one way a size is computed from numbers that a file declares (rows, bytes, entries,
// blocks): every product and sum is checked, and one that overflows stays overflowed, so a
// wrapped number never reaches a buffer, a read or a count. Models: libspng's checked scanline
// width, stb_image's mad3sizes_valid.

#include <cstddef>
#include <cstdint>
#include <limits>

namespace platform {

class CheckedSize {
  public:
    constexpr CheckedSize() = default;
    constexpr CheckedSize(std::uint64_t value) : v(value) {}  // NOLINT: sizes mix freely

    static constexpr CheckedSize overflowed() {
        CheckedSize s(kMax);
        s.bad = true;
        return s;
    }

    friend CheckedSize operator*(CheckedSize a, CheckedSize b) {
        CheckedSize r;
        if (a.bad || b.bad || !multiply(a.v, b.v, r.v)) return overflowed();
        return r;
    }
    friend CheckedSize operator+(CheckedSize a, CheckedSize b) {
        CheckedSize r;
        if (a.bad || b.bad || !add(a.v, b.v, r.v)) return overflowed();
        return r;
    }
    CheckedSize& operator*=(CheckedSize o) { return *this = *this * o; }
    CheckedSize& operator+=(CheckedSize o) { return *this = *this + o; }

    bool valid() const { return !bad; }
    // Valid, and at most `limit`.
    bool within(std::uint64_t limit) const { return !bad && v <= limit; }
    // The size; an overflowed one reads as the largest, so that it passes no bound.
    std::uint64_t value() const { return v; }
    // For an allocation or a read: the size in memory's own type, or the largest there is, which
    // no allocation grants (an overflow that got this far fails as out of memory, never wraps).
    std::size_t bytes() const {
        return within(std::numeric_limits<std::size_t>::max())
                   ? std::size_t(v)
                   : std::numeric_limits<std::size_t>::max();
    }

  private:
    static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

    static bool multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
#if defined(__GNUC__) || defined(__clang__)
        return !__builtin_mul_overflow(a, b, &product);
#else
        if (a != 0 && b > kMax / a) return false;
        product = a * b;
        return true;
#endif
    }
    static bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) {
        sum = a + b;
        return sum >= a;
    }

    std::uint64_t v = 0;
    bool bad = false;
};

// a * b, false when the product does not fit.
inline bool checkedMul(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    const CheckedSize p = CheckedSize(a) * b;
    product = p.value();
    return p.valid();
}

}  // namespace platform
