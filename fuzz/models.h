// Plain models of the cipher and the charstring walk, written from the
// format's rules one byte at a time. The product's optimised code is checked
// against them, never against itself.
#ifndef QXF_FUZZ_MODELS_H
#define QXF_FUZZ_MODELS_H

#include <cstddef>
#include <cstdint>

#include "qxfcore.h"

namespace model {

// Returns the state after the last byte.
inline std::uint16_t cipher(std::uint8_t* p, std::size_t n, std::uint16_t key, qxf::Direction d)
{
    std::uint32_t r = key;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t c = d == qxf::Direction::decrypt ? p[i] : std::uint8_t(p[i] ^ (r >> 8));
        p[i] = d == qxf::Direction::decrypt ? std::uint8_t(c ^ (r >> 8)) : c;
        r = ((c + r) * 52845u + 22719u) & 0xffffu;
    }
    return std::uint16_t(r);
}

// Digits build a 32-bit length, " -| " introduces that many bytes, which are
// skipped as text; anything else clears the length. t[limit, limit + 3) must
// hold the sentinel " -|".
inline bool walk(std::uint8_t* t, std::size_t start, std::size_t limit, qxf::Direction d)
{
    std::uint32_t length = 0;
    std::size_t pos = start;
    while (true) {
        if (t[pos] == ' ' && t[pos + 1] == '-' && t[pos + 2] == '|') {
            if (pos >= limit)
                return true;
            if (t[pos + 3] != ' ' || pos + 4 + std::size_t(length) > limit)
                return false;
            cipher(t + pos + 4, length, qxf::charstring_key, d);
            pos += 4 + length;
        } else if (t[pos] >= '0' && t[pos] <= '9') {
            length = length * 10 + std::uint32_t(t[pos] - '0');
            ++pos;
        } else {
            length = 0;
            ++pos;
        }
    }
}

}  // namespace model

#endif
