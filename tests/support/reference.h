// SPDX-License-Identifier: MIT
// The Type 1 cipher and the charstring walk one byte at a time, written from
// the format's rules alone, constants included: what the tests and fuzzers
// check the core's fast paths against and the benchmarks measure them
// against, so that the product is never its own yardstick. Never linked into
// the programs.
#ifndef QXF_REFERENCE_H
#define QXF_REFERENCE_H

#include <cstddef>
#include <cstdint>

namespace reference {

// Each returns the state after the last byte, so that a chain can go on in
// the next call.
inline std::uint16_t decrypt(std::uint8_t* p, std::size_t n, std::uint16_t r)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = p[i];
        p[i] = std::uint8_t(c ^ (r >> 8));
        r = std::uint16_t((c + r) * 52845u + 22719u);
    }
    return r;
}

inline std::uint16_t encrypt(std::uint8_t* p, std::size_t n, std::uint16_t r)
{
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = std::uint8_t(p[i] ^ (r >> 8));
        p[i] = c;
        r = std::uint16_t((c + r) * 52845u + 22719u);
    }
    return r;
}

// Digits build a 32-bit length, " -| " introduces that many bytes, which are
// deciphered under key 4330 and skipped as text; anything else clears the
// length. text[limit, limit + 3) must hold the sentinel " -|". False on a
// lead whose fourth byte is not SPACE or whose data would pass limit.
inline bool walk(std::uint8_t* text, std::size_t start, std::size_t limit, bool encrypting)
{
    std::uint32_t length = 0;
    for (std::size_t pos = start;;) {
        std::uint8_t b = text[pos];
        if (b >= '0' && b <= '9') {
            length = length * 10 + unsigned(b - '0');
            ++pos;
        } else if (b == ' ' && text[pos + 1] == '-' && text[pos + 2] == '|') {
            if (pos >= limit)
                return true;
            if (text[pos + 3] != ' ' || pos + 4 + std::size_t(length) > limit)
                return false;
            if (encrypting)
                encrypt(text + pos + 4, length, 4330);
            else
                decrypt(text + pos + 4, length, 4330);
            pos += 4 + length;
        } else {
            length = 0;
            ++pos;
        }
    }
}

}  // namespace reference

#endif
