// SPDX-License-Identifier: MIT
// The marks of a run whose charstrings are encrypted in its eexec pass: a
// lane's place among the charstrings, the bit mask of each block that says
// which bytes are charstring data, and the plain chains of such a run.
//
// Private to cipher_runs.cpp, through cipher_schedule.h: everything here has
// internal linkage, so that the compiler inlines it into the drivers.
#ifndef QXF_CIPHER_MARKS_H
#define QXF_CIPHER_MARKS_H

#include <cstring>

#include "qxfcore.h"

namespace qxf {

namespace {

// A lane's place in the charstrings of a marked run (see mark_charstrings):
// [begin, end) is the data of the first charstring not wholly behind the
// lane, next the lead after it (0: none). Without one, begin and end are
// beyond every address. A lead is read, and its " -| " put back, when the
// charstring before it is behind the lane, which is before the lane loads
// the block that holds the lead: leads are never inside charstrings, so the
// lead after a charstring stands at or after its end.
struct Marks {
    std::uintptr_t begin, end, next;
};

constexpr std::uint16_t charstring_none = 0xffff;

inline void marks_none(Marks& m)
{
    m = {UINTPTR_MAX, UINTPTR_MAX, 0};
}

inline void marks_read(Marks& m, byte* lead)
{
    std::uintptr_t length = lead[0] | std::uintptr_t(lead[1]) << 8;
    std::uintptr_t gap = lead[2] | std::uintptr_t(lead[3]) << 8;
    lead[0] = ' ';
    lead[1] = '-';
    lead[2] = '|';
    lead[3] = ' ';
    m.begin = reinterpret_cast<std::uintptr_t>(lead) + 4;
    m.end = m.begin + length;
    m.next = gap == charstring_none ? 0 : m.end + gap;
}

inline void marks_start(Marks& m, byte* first)
{
    if (first)
        marks_read(m, first);
    else
        marks_none(m);
}

inline void marks_advance(Marks& m)
{
    if (m.next)
        marks_read(m, reinterpret_cast<byte*>(m.next));
    else
        marks_none(m);
}

// Bit j set where at[j] is charstring data, for the block at[0, 16): the
// lane's blocks are asked for in order, each once.
inline std::uint16_t marks_block(Marks& m, const byte* at)
{
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at), stop = first + 16;
    if (m.begin >= stop)
        return 0;
    if (m.begin <= first && m.end > stop)
        return 0xffff;
    std::uint32_t bits = 0;
    do {
        unsigned a = m.begin > first ? unsigned(m.begin - first) : 0;
        unsigned b = m.end < stop ? unsigned(m.end - first) : 16;
        bits |= (std::uint32_t(1) << b) - (std::uint32_t(1) << a);
        if (m.end > stop)
            break;
        marks_advance(m);
    } while (m.begin < stop);
    return std::uint16_t(bits);
}

// The marks of steps [0, steps) of a lane whose blocks are 16 bytes apart
// from at, into rows[t][lane]: runs of blocks wholly before the next
// charstring or wholly inside one cost a store each.
inline void marks_stretch(Marks& m, const byte* at, std::uint64_t steps,
                          std::uint16_t (*rows)[max_lanes], std::size_t lane)
{
    for (std::uint64_t t = 0; t < steps;) {
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at) + t * 16;
        std::uint64_t n = 0;
        std::uint16_t bits = 0;
        if (m.begin >= first + 16) {
            n = (m.begin - first) / 16;
        } else if (m.begin <= first && m.end > first + 16) {
            n = (m.end - first - 1) / 16;
            bits = 0xffff;
        }
        if (n == 0) {
            rows[t][lane] = marks_block(m, at + t * 16);
            ++t;
            continue;
        }
        for (std::uint64_t end = std::min(steps, t + n); t < end; ++t)
            rows[t][lane] = bits;
    }
}

// The plain chains of a marked run from at on: the charstring chain, at
// cs while inside a charstring, inside the eexec chain, at state, where the
// marks say.
inline std::uint16_t encrypt_marked(byte* at, std::size_t left, std::uint16_t state,
                                    std::uint16_t cs, Marks& m)
{
    std::uint32_t outer = std::uint32_t(state) << 16, inner = std::uint32_t(cs) << 16;
    constexpr std::uint32_t c1_high = std::uint32_t(cipher_c1) << 16;
    constexpr std::uint32_t c2_high = std::uint32_t(cipher_c2) << 16;
    while (left > 0) {
        const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(at);
        if (m.begin > here) {
            // The lanes leave the charstring chain as it was after a
            // charstring that ended with their block; the next starts anew.
            inner = std::uint32_t(charstring_key) << 16;
            std::size_t n = std::min<std::uintptr_t>(left, m.begin - here);
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t e = at[i] ^ (outer >> 24);
                at[i] = byte(e);
                outer = e * c1_high + (outer * cipher_c1 + c2_high);
            }
            at += n;
            left -= n;
            continue;
        }
        std::size_t n = std::min<std::uintptr_t>(left, m.end - here);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t c = at[i] ^ (inner >> 24);
            inner = c * c1_high + (inner * cipher_c1 + c2_high);
            std::uint32_t e = c ^ (outer >> 24);
            at[i] = byte(e);
            outer = e * c1_high + (outer * cipher_c1 + c2_high);
        }
        at += n;
        left -= n;
        if (reinterpret_cast<std::uintptr_t>(at) == m.end)
            marks_advance(m);
    }
    return std::uint16_t(outer >> 16);
}

}  // namespace

}  // namespace qxf

#endif
