// SPDX-License-Identifier: MIT
// The many-run encryption's AVX2 kernel: the vector step of kernel.inc on 16
// lanes a vector, with one or two vectors side by side. Each function is
// compiled for AVX2 alone (QXF_LANES_TARGET), so only a processor that
// cpu_level() finds AVX2 on may call it. Private to runs.cpp (see lanes.h).
#ifndef QXF_CIPHER_AVX2_H
#define QXF_CIPHER_AVX2_H

#include "lanes.h"
#include "isa.h"

#if defined(QXF_AVX2_PATHS)

namespace qxf {

namespace {

namespace avx2 {

// A vector carries rows k and k + 8 in its two halves, and the turning
// works within each half, so 16-bit lane i is row i throughout.
using V = __m256i;
constexpr std::size_t lanes_per_vector = 16;
#define QXF_LANES_TARGET __attribute__((target("avx2")))
#define QXF_LANES_INLINE __attribute__((target("avx2"), always_inline)) inline

QXF_LANES_INLINE V load(const std::uint16_t* p)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}
QXF_LANES_INLINE void store(std::uint16_t* p, V v)
{
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), v);
}
QXF_LANES_INLINE V load_row(byte* const* rows, int k)
{
    __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k]));
    __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k + 8]));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}
QXF_LANES_INLINE void store_row(byte* const* rows, int k, V v)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[k]), _mm256_castsi256_si128(v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[k + 8]), _mm256_extracti128_si256(v, 1));
}
QXF_LANES_INLINE V zero()
{
    return _mm256_setzero_si256();
}
QXF_LANES_INLINE V broadcast(std::uint16_t x)
{
    return _mm256_set1_epi16(short(x));
}
template <int Bits>
QXF_LANES_INLINE V unpack_lo(V a, V b)
{
    if constexpr (Bits == 8)
        return _mm256_unpacklo_epi8(a, b);
    else if constexpr (Bits == 16)
        return _mm256_unpacklo_epi16(a, b);
    else
        return _mm256_unpacklo_epi32(a, b);
}
template <int Bits>
QXF_LANES_INLINE V unpack_hi(V a, V b)
{
    if constexpr (Bits == 8)
        return _mm256_unpackhi_epi8(a, b);
    else if constexpr (Bits == 16)
        return _mm256_unpackhi_epi16(a, b);
    else
        return _mm256_unpackhi_epi32(a, b);
}
QXF_LANES_INLINE V pack(V a, V b)
{
    return _mm256_packus_epi16(a, b);
}
QXF_LANES_INLINE V shift8(V a)
{
    return _mm256_srli_epi16(a, 8);
}
QXF_LANES_INLINE V xor_(V a, V b)
{
    return _mm256_xor_si256(a, b);
}
QXF_LANES_INLINE V and_(V a, V b)
{
    return _mm256_and_si256(a, b);
}
QXF_LANES_INLINE V or_(V a, V b)
{
    return _mm256_or_si256(a, b);
}
QXF_LANES_INLINE V andnot_(V a, V b)
{
    return _mm256_andnot_si256(a, b);
}
QXF_LANES_INLINE V equal(V a, V b)
{
    return _mm256_cmpeq_epi16(a, b);
}
// All ones in the lanes whose bit Bit is set, zero in the others.
template <int Bit>
QXF_LANES_INLINE V bit_lanes(V a)
{
    return _mm256_srai_epi16(_mm256_slli_epi16(a, 15 - Bit), 15);
}
QXF_LANES_INLINE V add(V a, V b)
{
    return _mm256_add_epi16(a, b);
}
QXF_LANES_INLINE V mul(V a, V b)
{
    return _mm256_mullo_epi16(a, b);
}

#include "kernel.inc"

#undef QXF_LANES_INLINE
#undef QXF_LANES_TARGET

}  // namespace avx2

}  // namespace

}  // namespace qxf

#endif

#endif
