// SPDX-License-Identifier: MIT
// The many-run encryption's kernel for processors without SSE2: L scalar
// chains interleaved in one loop, so that their latencies overlap. Private to
// runs.cpp (see lanes.h).
#ifndef QXF_CIPHER_SCALAR_H
#define QXF_CIPHER_SCALAR_H

#include "lanes.h"
#include "step.h"

namespace qxf {

namespace {

namespace scalar {

// With Marked, a byte whose bit is set in its lane's marks goes through the
// lane's charstring chain, at cs_state, before the eexec chain; the
// charstring chain starts again from its key after each charstring. With
// Watched, each lane keeps in watch what went into its eexec chain.
template <std::size_t L, bool Marked = false, bool Watched = false>
struct Kernel {
    static_assert(Marked || !Watched);
    static constexpr std::size_t lanes = L;
    static constexpr bool marked = Marked;
    static constexpr bool watched = Watched;

    static void steps(byte* const* rows, std::uint16_t* state, std::uint16_t* cs_state,
                      const std::uint16_t* marks, History history, Watch& watch)
    {
        byte* p[L];
        std::uint32_t s[L], t[L];
        Seen seen[L];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l) {
            p[l] = rows[l];
            s[l] = state_high(state[l]);
            t[l] = state_high(cs_state[l]);
            if constexpr (Watched)
                seen[l] = seen_of(watch, l);
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < block; ++j) {
#pragma GCC unroll 8
            for (std::size_t l = 0; l < L; ++l) {
                std::uint32_t c = p[l][j];
                if constexpr (Marked) {
                    // Outside a charstring c passes as it is, and the
                    // charstring chain goes back to its key.
                    std::uint32_t in = 0u - ((marks[l] >> j) & 1u);
                    std::uint32_t next = t[l];
                    encrypt_step(c, c, next, in);
                    t[l] = (next & in) | (charstring_key_high & ~in);
                }
                if constexpr (Watched)
                    see(seen[l], c);
                encrypt_step(c, p[l][j], s[l]);
            }
            if (history)
#pragma GCC unroll 16
                for (std::size_t l = 0; l < L; ++l)
                    history[j][l] = state_of(s[l]);
        }
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l) {
            state[l] = state_of(s[l]);
            cs_state[l] = state_of(t[l]);
            if constexpr (Watched)
                set_seen(watch, l, seen[l]);
        }
    }
};

}  // namespace scalar

}  // namespace

}  // namespace qxf

#endif
