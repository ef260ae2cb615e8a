#pragma once

// Builds the per-chunk diagnostic lines: the same text that fprintf with %d gives, without
// parsing a format for each of a tall image's hundred thousand chunks.

#include <cstdio>
#include <cstring>

class DiagnosticLine {
  public:
    DiagnosticLine& operator<<(const char* text) {
        const std::size_t n = std::strlen(text);
        if (n <= sizeof buffer - used) {
            std::memcpy(buffer + used, text, n);
            used += n;
        }
        return *this;
    }
    DiagnosticLine& operator<<(long long value) {
        char digits[24];
        int i = sizeof digits;
        unsigned long long v = value < 0 ? 0ull - (unsigned long long)value : value;
        do digits[--i] = char('0' + v % 10);
        while ((v /= 10) != 0);
        if (value < 0) digits[--i] = '-';
        const std::size_t n = sizeof digits - i;
        if (n <= sizeof buffer - used) {
            std::memcpy(buffer + used, digits + i, n);
            used += n;
        }
        return *this;
    }
    DiagnosticLine& operator<<(int value) { return *this << (long long)value; }
    void print(std::FILE* stream) const { std::fwrite(buffer, 1, used, stream); }

  private:
    char buffer[256];
    std::size_t used = 0;
};
