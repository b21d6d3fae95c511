// SPDX-License-Identifier: MIT
// The many-run encryption's scalar kernel: a few chains interleaved in
// registers, so that their latencies overlap. Every level ends its calls on
// it, and processors without SSE2 take it throughout. Private to runs.cpp
// (see lanes.h).
#ifndef QXF_CIPHER_SCALAR_H
#define QXF_CIPHER_SCALAR_H

#include "lanes.h"
#include "step.h"

namespace qxf {

namespace {

namespace scalar {

// Runs each on a chain of its own, L of them interleaved byte by byte: the
// chains in registers overlap their latencies, with no idle lane and no
// plan per block. The integer units, not the latency, bound a few nested
// chains (two multiplies and four other operations a byte on each of the
// two chains), so a lane stepped for nothing takes from the busy ones:
// where two to four runs are left this beats the vector lanes, two of
// which went slower than one chain, and four chains beat the 8 and 4
// scalar lanes stepped a block at a time that processors without SSE2 took
// before (1.7 against 1.0 GB/s, 32 real fonts' runs at a time).
//
// The lanes step together over the longest stretch in which no run ends and
// no lane enters or leaves a charstring, each lane nested or plain
// throughout, so that no byte pays for a mask: the first Nested lanes are
// inside a charstring, the others outside. One loop per count of nested
// lanes, not per set of them, keeps the code small.
template <std::size_t L, std::size_t Nested, bool Watched>
inline void chains(byte* const* at, std::size_t n, std::uint32_t* s, std::uint32_t* t, Seen* seen)
{
    byte* p[L];
    std::uint32_t outer[L], inner[L];
#pragma GCC unroll 8
    for (std::size_t l = 0; l < L; ++l) {
        p[l] = at[l];
        outer[l] = s[l];
        inner[l] = t[l];
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c[L];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < L; ++l)
            c[l] = p[l][i];
#pragma GCC unroll 8
        for (std::size_t l = 0; l < L; ++l) {
            if (l < Nested)  // known once unrolled
                encrypt_step(c[l], c[l], inner[l]);
            if constexpr (Watched)
                see(seen[l], c[l]);
            encrypt_step(c[l], p[l][i], outer[l]);
        }
    }
#pragma GCC unroll 8
    for (std::size_t l = 0; l < L; ++l) {
        s[l] = outer[l];
        t[l] = inner[l];
    }
}

template <std::size_t L, bool Watched, std::size_t Nested = 0>
inline void chains_for(std::size_t nested, byte* const* at, std::size_t n, std::uint32_t* s,
                       std::uint32_t* t, Seen* seen)
{
    if constexpr (Nested < L) {
        if (nested != Nested)
            return chains_for<L, Watched, Nested + 1>(nested, at, n, s, t, seen);
    }
    chains<L, Nested, Watched>(at, n, s, t, seen);
}

// Steps lanes [0, L) until at least one run is done: its lane's left is
// then 0, with every lane's states and watch back in lanes. Unmarked lanes
// are plain throughout.
template <std::size_t L, bool Marked, bool Watched>
void step_chains(Lanes& lanes)
{
    std::uint32_t s[L], t[L];
    Seen seen[L];
    for (std::size_t l = 0; l < L; ++l) {
        s[l] = state_high(lanes.state[l]);
        t[l] = state_high(lanes.cs_state[l]);
        if constexpr (Watched)
            seen[l] = seen_of(lanes.watch, l);
    }
    for (bool done = false; !done;) {
        std::size_t n = SIZE_MAX;
        for (std::size_t l = 0; l < L; ++l)
            n = std::min(n, lanes.left[l]);
        if constexpr (!Marked) {
            chains<L, 0, Watched>(lanes.at, n, s, t, seen);
        } else {
            // The lanes in a charstring first, in order, then the others.
            std::size_t order[L], nested = 0, plain = L;
            for (std::size_t l = 0; l < L; ++l) {
                // The charstrings wholly behind the lane (one of no bytes
                // included) give way to the next. A lead stands before it,
                // so the lane is outside one first, where its charstring
                // chain goes back to the key.
                Marks& m = lanes.marks[l];
                const std::uintptr_t here = reinterpret_cast<std::uintptr_t>(lanes.at[l]);
                while (m.end <= here)
                    marks_advance(m);
                if (m.begin <= here) {
                    order[nested++] = l;
                    n = std::min<std::size_t>(n, m.end - here);
                } else {
                    order[--plain] = l;
                    t[l] = charstring_key_high;
                    n = std::min<std::size_t>(n, m.begin - here);
                }
            }
            byte* at[L];
            std::uint32_t os[L], ot[L];
            Seen oseen[L];
            for (std::size_t i = 0; i < L; ++i) {
                at[i] = lanes.at[order[i]];
                os[i] = s[order[i]];
                ot[i] = t[order[i]];
                if constexpr (Watched)
                    oseen[i] = seen[order[i]];
            }
            chains_for<L, Watched>(nested, at, n, os, ot, oseen);
            for (std::size_t i = 0; i < L; ++i) {
                s[order[i]] = os[i];
                t[order[i]] = ot[i];
                if constexpr (Watched)
                    seen[order[i]] = oseen[i];
            }
        }
        for (std::size_t l = 0; l < L; ++l) {
            lanes.at[l] += n;
            lanes.left[l] -= n;
            done = done || lanes.left[l] == 0;
        }
    }
    for (std::size_t l = 0; l < L; ++l) {
        lanes.state[l] = state_of(s[l]);
        lanes.cs_state[l] = state_of(t[l]);
        if constexpr (Watched)
            set_seen(lanes.watch, l, seen[l]);
    }
}

}  // namespace scalar

}  // namespace

}  // namespace qxf

#endif
