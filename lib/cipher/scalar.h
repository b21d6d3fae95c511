// SPDX-License-Identifier: MIT
// The many-run encryption's kernel for processors without SSE2: L scalar
// chains interleaved in one loop, so that their latencies overlap. Private to
// cipher_runs.cpp (see cipher_schedule.h).
#ifndef QXF_CIPHER_SCALAR_H
#define QXF_CIPHER_SCALAR_H

#include "lanes.h"

namespace qxf {

namespace {

namespace scalar {

// The state in the top half of a 32-bit word, as in type1.cpp: the products
// wrap at 2^16 by themselves.
constexpr std::uint32_t c1_high = std::uint32_t(cipher_c1) << 16;
constexpr std::uint32_t c2_high = std::uint32_t(cipher_c2) << 16;

constexpr std::uint32_t key_high = std::uint32_t(charstring_key) << 16;

// With Marked, a byte whose bit is set in its lane's marks goes through the
// lane's charstring chain, at cs_state, before the eexec chain; the
// charstring chain starts again from its key after each charstring.
template <std::size_t L, bool Marked = false>
struct Kernel {
    static constexpr std::size_t lanes = L;
    static constexpr bool marked = Marked;

    static void steps(byte* const* rows, std::uint16_t* state, std::uint16_t* cs_state,
                      const std::uint16_t* marks, History history)
    {
        byte* p[L];
        std::uint32_t s[L], t[L];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l) {
            p[l] = rows[l];
            s[l] = std::uint32_t(state[l]) << 16;
            t[l] = std::uint32_t(cs_state[l]) << 16;
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < block; ++j) {
#pragma GCC unroll 8
            for (std::size_t l = 0; l < L; ++l) {
                std::uint32_t c = p[l][j];
                if constexpr (Marked) {
                    std::uint32_t in = 0u - ((marks[l] >> j) & 1u);
                    c ^= (t[l] >> 24) & in;
                    std::uint32_t next = c * c1_high + (t[l] * cipher_c1 + c2_high);
                    t[l] = (next & in) | (key_high & ~in);
                }
                c ^= s[l] >> 24;
                p[l][j] = byte(c);
                s[l] = c * c1_high + (s[l] * cipher_c1 + c2_high);
            }
            if (history)
#pragma GCC unroll 16
                for (std::size_t l = 0; l < L; ++l)
                    history[j][l] = std::uint16_t(s[l] >> 16);
        }
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l) {
            state[l] = std::uint16_t(s[l] >> 16);
            cs_state[l] = std::uint16_t(t[l] >> 16);
        }
    }
};

}  // namespace scalar

}  // namespace

}  // namespace qxf

#endif
