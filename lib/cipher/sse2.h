// SPDX-License-Identifier: MIT
// The many-run encryption's SSE2 kernel: the vector step of kernel.inc on 8
// lanes a vector, with one or two vectors side by side. Private to runs.cpp
// (see lanes.h).
#ifndef QXF_CIPHER_SSE2_H
#define QXF_CIPHER_SSE2_H

#include "lanes.h"
#include "isa.h"

#if defined(QXF_SSE2_PATHS)

namespace qxf {

namespace {

namespace sse2 {

using V = __m128i;
constexpr std::size_t lanes_per_vector = 8;
#define QXF_LANES_TARGET
#define QXF_LANES_INLINE __attribute__((always_inline)) inline

QXF_LANES_INLINE V load(const std::uint16_t* p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}
QXF_LANES_INLINE void store(std::uint16_t* p, V v)
{
    _mm_store_si128(reinterpret_cast<__m128i*>(p), v);
}
QXF_LANES_INLINE V load_row(byte* const* rows, int k)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k]));
}
QXF_LANES_INLINE void store_row(byte* const* rows, int k, V v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[k]), v);
}
QXF_LANES_INLINE V zero()
{
    return _mm_setzero_si128();
}
QXF_LANES_INLINE V broadcast(std::uint16_t x)
{
    return _mm_set1_epi16(short(x));
}
template <int Bits>
QXF_LANES_INLINE V unpack_lo(V a, V b)
{
    if constexpr (Bits == 8)
        return _mm_unpacklo_epi8(a, b);
    else if constexpr (Bits == 16)
        return _mm_unpacklo_epi16(a, b);
    else
        return _mm_unpacklo_epi32(a, b);
}
template <int Bits>
QXF_LANES_INLINE V unpack_hi(V a, V b)
{
    if constexpr (Bits == 8)
        return _mm_unpackhi_epi8(a, b);
    else if constexpr (Bits == 16)
        return _mm_unpackhi_epi16(a, b);
    else
        return _mm_unpackhi_epi32(a, b);
}
QXF_LANES_INLINE V pack(V a, V b)
{
    return _mm_packus_epi16(a, b);
}
QXF_LANES_INLINE V shift8(V a)
{
    return _mm_srli_epi16(a, 8);
}
QXF_LANES_INLINE V xor_(V a, V b)
{
    return _mm_xor_si128(a, b);
}
QXF_LANES_INLINE V and_(V a, V b)
{
    return _mm_and_si128(a, b);
}
QXF_LANES_INLINE V or_(V a, V b)
{
    return _mm_or_si128(a, b);
}
QXF_LANES_INLINE V andnot_(V a, V b)
{
    return _mm_andnot_si128(a, b);
}
QXF_LANES_INLINE V equal(V a, V b)
{
    return _mm_cmpeq_epi16(a, b);
}
// All ones in the lanes whose bit Bit is set, zero in the others.
template <int Bit>
QXF_LANES_INLINE V bit_lanes(V a)
{
    return _mm_srai_epi16(_mm_slli_epi16(a, 15 - Bit), 15);
}
QXF_LANES_INLINE V add(V a, V b)
{
    return _mm_add_epi16(a, b);
}
QXF_LANES_INLINE V mul(V a, V b)
{
    return _mm_mullo_epi16(a, b);
}

#include "kernel.inc"

#undef QXF_LANES_INLINE
#undef QXF_LANES_TARGET

}  // namespace sse2

}  // namespace

}  // namespace qxf

#endif

#endif
