// SPDX-License-Identifier: MIT
// The encryption step of one chain, which every scalar path takes: the
// single chain, the nested one and the scalar lanes of the many-run kernel.
//
// Private to lib/cipher/: everything here has internal linkage, so that the
// compiler inlines it into each loop.
#ifndef QXF_CIPHER_STEP_H
#define QXF_CIPHER_STEP_H

#include <cstdint>

#include "cipher.h"

namespace qxf {

namespace {

// The chains keep the 16-bit state in the top half of a 32-bit word: the
// products then wrap at 2^16 by themselves and the key byte is one shift
// away, with no masking on the chain.
constexpr unsigned state_shift = 16;
constexpr std::uint32_t c1_high = std::uint32_t(cipher_c1) << state_shift;
constexpr std::uint32_t c2_high = std::uint32_t(cipher_c2) << state_shift;
constexpr std::uint32_t charstring_key_high = std::uint32_t(charstring_key) << state_shift;

constexpr std::uint32_t state_high(std::uint16_t state)
{
    return std::uint32_t(state) << state_shift;
}

constexpr std::uint16_t state_of(std::uint32_t high)
{
    return std::uint16_t(high >> state_shift);
}

// Encrypts the byte p at state s into out, and moves s on. Encryption feeds
// the state with the byte it writes, which depends on the state: shift, xor,
// multiply, add is as short as the chain gets. out is the text's byte or,
// between two chains, a value; it is written before s moves on, the order
// the loops were measured in, which the compiler keeps. The key byte applies
// where key_mask is set: a kernel's lane outside a charstring clears it, so
// that p passes its charstring chain unchanged, in the same instructions as
// a lane inside one.
template <typename Out>
inline void encrypt_step(std::uint32_t p, Out& out, std::uint32_t& s,
                         std::uint32_t key_mask = ~std::uint32_t(0))
{
    std::uint32_t c = p ^ ((s >> 24) & key_mask);
    out = Out(c);
    s = c * c1_high + (s * cipher_c1 + c2_high);
}

}  // namespace

}  // namespace qxf

#endif
