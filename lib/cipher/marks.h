// SPDX-License-Identifier: MIT
// The marks of a run whose charstrings are encrypted in its eexec pass: a
// lane's place among the charstrings, the bit mask of each block that says
// which bytes are charstring data, and the plain chains of such a run.
//
// Private to runs.cpp, through lanes.h: everything here has internal
// linkage, so that the compiler inlines it into the drivers.
#ifndef QXF_CIPHER_MARKS_H
#define QXF_CIPHER_MARKS_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "cipher.h"
#include "step.h"

namespace qxf {

namespace {

// A lane's place in the charstrings of a marked run (see mark_charstrings):
// [begin, end) is the data of the first charstring not wholly behind the
// lane, next the lead after it (0: none). Without one, begin and end are
// beyond every address. A lead is read, and its four bytes (the run's lead)
// put back, when the charstring before it is behind the lane, which is
// before the lane loads the block that holds the lead: leads are never
// inside charstrings, so the lead after a charstring stands at or after its
// end.
struct Marks {
    std::uintptr_t begin, end, next;
    byte lead[4];
};

constexpr std::uint16_t charstring_none = 0xffff;

inline void marks_none(Marks& m)
{
    m.begin = m.end = UINTPTR_MAX;
    m.next = 0;
}

inline void marks_read(Marks& m, byte* lead)
{
    std::uintptr_t length = lead[0] | std::uintptr_t(lead[1]) << 8;
    std::uintptr_t gap = lead[2] | std::uintptr_t(lead[3]) << 8;
    std::memcpy(lead, m.lead, sizeof m.lead);
    m.begin = reinterpret_cast<std::uintptr_t>(lead) + 4;
    m.end = m.begin + length;
    m.next = gap == charstring_none ? 0 : m.end + gap;
}

inline void marks_start(Marks& m, const CipherRun& run)
{
    std::memcpy(m.lead, run.lead, sizeof m.lead);
    if (run.marks)
        marks_read(m, run.marks);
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
template <std::size_t Lanes>
inline void marks_stretch(Marks& m, const byte* at, std::uint64_t steps,
                          std::uint16_t (*rows)[Lanes], std::size_t lane)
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

// The marks of steps [0, steps) of a lane whose blocks are 16 bytes apart
// from at, as toggles into rows[t][lane], which are zero on entry: bit j of
// step t flips whether byte 16 t + j and those after it are charstring data.
// A charstring begun before at flips at the first byte; one that goes on
// past the stretch is left open, to be marked again by the next. m moves
// on as marks_stretch moves it.
template <std::size_t Lanes>
inline void marks_toggles(Marks& m, const byte* at, std::uint64_t steps,
                          std::uint16_t (*rows)[Lanes], std::size_t lane)
{
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(at);
    const std::uintptr_t bytes = std::uintptr_t(steps) * 16, stop = first + bytes;
    while (m.begin < stop) {
        std::uintptr_t b = m.begin > first ? m.begin - first : 0;
        rows[b / 16][lane] ^= std::uint16_t(1u << (b % 16));
        if (m.end > stop)
            return;
        std::uintptr_t e = m.end - first;
        if (e < bytes)
            rows[e / 16][lane] ^= std::uint16_t(1u << (e % 16));
        marks_advance(m);
    }
}

// What a watched chain has taken lately: flags of 0 or 1, whether the last
// byte was SPACE, whether the last two were SPACE, "-", and whether SPACE,
// "-", "|" has stood anywhere since the run began.
struct Seen {
    std::uint32_t space = 0, dash = 0, hit = 0;
};

inline void see(Seen& seen, std::uint32_t p)
{
    seen.hit |= seen.dash & (p == '|');
    seen.dash = seen.space & (p == '-');
    seen.space = p == ' ';
}

// The eexec chain over n bytes from state, with the charstring chain from
// cs inside it when nested, watching what the eexec chain takes.
inline std::uint16_t encrypt_seen(byte* at, std::size_t n, std::uint16_t state, std::uint16_t cs,
                                  bool nested, Seen& seen)
{
    std::uint32_t outer = state_high(state), inner = state_high(cs);
    if (nested) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t c;
            encrypt_step(at[i], c, inner);
            see(seen, c);
            encrypt_step(c, at[i], outer);
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            see(seen, at[i]);
            encrypt_step(at[i], at[i], outer);
        }
    }
    return state_of(outer);
}

// The plain chains of a marked run from at on: the charstring chain, at
// cs while inside a charstring, inside the eexec chain, at state, where the
// marks say. Watched, seen goes on with what the eexec chain takes.
template <bool Watched = false>
inline std::uint16_t encrypt_marked(byte* at, std::size_t left, std::uint16_t state,
                                    std::uint16_t cs, Marks& m, Seen& seen)
{
    while (left > 0) {
        const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(at);
        if (m.begin > here) {
            // The lanes leave the charstring chain as it was after a
            // charstring that ended with their block; the next starts anew.
            cs = charstring_key;
            std::size_t n = std::min<std::uintptr_t>(left, m.begin - here);
            if constexpr (Watched)
                state = encrypt_seen(at, n, state, cs, false, seen);
            else
                state = type1_encrypt_run(at, n, state);
            at += n;
            left -= n;
            continue;
        }
        std::size_t n = std::min<std::uintptr_t>(left, m.end - here);
        if constexpr (Watched)
            state = encrypt_seen(at, n, state, cs, true, seen);
        else
            state = type1_encrypt_nested(at, n, state, cs);
        at += n;
        left -= n;
        if (reinterpret_cast<std::uintptr_t>(at) == m.end)
            marks_advance(m);
    }
    return state;
}

}  // namespace

}  // namespace qxf

#endif
