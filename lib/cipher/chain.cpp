// SPDX-License-Identifier: MIT
// The Type 1 cipher one chain at a time: decryption 16 bytes at a time with
// SSE2 and 32 with AVX-512, encryption byte by byte, plain or with the
// charstring chain inside.
#include "cipher.h"
#include "isa.h"
#include "step.h"

namespace qxf {

namespace {

constexpr std::uint16_t power_of_c1(unsigned n)
{
    std::uint16_t p = 1;
    while (n-- > 0)
        p = std::uint16_t(std::uint32_t(p) * cipher_c1);
    return p;
}

// Decryption feeds the state with the byte it reads, so the chain is
// R' = c1 * R + (c1 * c + c2): one multiply and one add per byte, the rest
// off the chain.
inline std::uint32_t decrypt_bytes(byte* bytes, std::size_t count, std::uint32_t s)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = bytes[i];
        bytes[i] = byte(c ^ (s >> 24));
        s = s * cipher_c1 + (c * c1_high + c2_high);
    }
    return s;
}

#if defined(QXF_SSE2_PATHS)

constexpr std::uint16_t times(std::uint16_t a, std::uint16_t b)
{
    return std::uint16_t(std::uint32_t(a) * b);
}

// c1 is odd, so it has an inverse modulo 2^16 (Newton's iteration).
constexpr std::uint16_t inverse_c1 = [] {
    std::uint16_t x = cipher_c1;
    for (int i = 0; i < 4; ++i)
        x = times(x, std::uint16_t(2 - times(cipher_c1, x)));
    return x;
}();
static_assert(times(inverse_c1, cipher_c1) == 1);

constexpr std::uint16_t power_of_inverse(unsigned n)
{
    std::uint16_t p = 1;
    while (n-- > 0)
        p = times(p, inverse_c1);
    return p;
}

// Given the cipher bytes, R[i+1] = c1 * R[i] + d[i] with d[i] = c1 * c[i] + c2.
// Writing R[i] = c1^i * T[i] turns that into a plain sum,
// T[i+1] = T[i] + e[i] with e[i] = c1^-(i+1) * d[i] = c1^-i * c[i] + c2 * c1^-(i+1),
// so the states of 16 bytes are one multiply for e, a prefix sum in 16-bit
// lanes and one multiply for R[i] = c1^i * (R[0] + sum of e[j], j < i).
// From block to block only R[16] = c1^16 * (R[0] + sum of all 16 e) is on
// the chain.
// The AVX-512 path takes the same sums over 32 bytes, so the constants run
// to 32 lanes; SSE2 takes the first 16.
struct LaneConstants {
    alignas(64) std::uint16_t weight[32];  // c1^-i
    alignas(64) std::uint16_t offset[32];  // c2 * c1^-(i+1)
    alignas(64) std::uint16_t power[32];   // c1^i
};

constexpr LaneConstants lane_constants = [] {
    LaneConstants k{};
    for (unsigned i = 0; i < 32; ++i) {
        k.weight[i] = power_of_inverse(i);
        k.offset[i] = times(cipher_c2, power_of_inverse(i + 1));
        k.power[i] = power_of_c1(i);
    }
    return k;
}();

inline __m128i load_lanes(const std::uint16_t* p)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(p));
}

// Inclusive prefix sum over 8 lanes.
inline __m128i prefix_sum8(__m128i x)
{
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    return _mm_add_epi16(x, _mm_slli_si128(x, 8));
}

// The lane constants in registers, and one block of 16 bytes.
struct VectorCipher {
    __m128i zero = _mm_setzero_si128();
    __m128i weight_low = load_lanes(lane_constants.weight);
    __m128i weight_high = load_lanes(lane_constants.weight + 8);
    __m128i offset_low = load_lanes(lane_constants.offset);
    __m128i offset_high = load_lanes(lane_constants.offset + 8);
    __m128i power_low = load_lanes(lane_constants.power);
    __m128i power_high = load_lanes(lane_constants.power + 8);

    // The states before each of 16 cipher bytes, and the sum of their e that
    // leads on to the state after the last.
    struct States {
        __m128i low, high;
        std::uint32_t total;
    };

    States states(__m128i cipher, std::uint32_t s) const
    {
        __m128i e_low =
            _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(cipher, zero), weight_low), offset_low);
        __m128i e_high = _mm_add_epi16(
            _mm_mullo_epi16(_mm_unpackhi_epi8(cipher, zero), weight_high), offset_high);
        __m128i sum_low = prefix_sum8(e_low);
        __m128i sum_high = prefix_sum8(e_high);
        __m128i carry = _mm_shufflehi_epi16(sum_low, 0xFF);
        sum_high = _mm_add_epi16(sum_high, _mm_unpackhi_epi64(carry, carry));
        // The sums before each byte are the inclusive sums less its own e.
        __m128i r0 = _mm_set1_epi16(short(s >> state_shift));
        __m128i before_low = _mm_add_epi16(_mm_sub_epi16(sum_low, e_low), r0);
        __m128i before_high = _mm_add_epi16(_mm_sub_epi16(sum_high, e_high), r0);
        return {_mm_mullo_epi16(power_low, before_low), _mm_mullo_epi16(power_high, before_high),
                std::uint32_t(_mm_extract_epi16(sum_high, 7))};
    }

    static __m128i plain(__m128i cipher, const States& r)
    {
        __m128i key = _mm_packus_epi16(_mm_srli_epi16(r.low, 8), _mm_srli_epi16(r.high, 8));
        return _mm_xor_si128(cipher, key);
    }

    static std::uint32_t after(std::uint32_t s, const States& r)
    {
        return (s + (r.total << state_shift)) * power_of_c1(16);
    }
};

// count >= 16. A count that is no multiple of 16 ends with a window of 16
// that overlaps the last whole block: its state comes from that block's
// lanes and its first bytes decrypt to the same plain bytes again, so no
// byte is left over for the byte loop.
std::uint32_t decrypt_vector(byte* bytes, std::size_t count, std::uint32_t s)
{
    const VectorCipher v;
    std::size_t rest = count % 16;
    for (std::size_t blocks = count / 16 - (rest != 0); blocks > 0; --blocks, bytes += 16) {
        __m128i* at = reinterpret_cast<__m128i*>(bytes);
        __m128i cipher = _mm_loadu_si128(at);
        VectorCipher::States r = v.states(cipher, s);
        _mm_storeu_si128(at, VectorCipher::plain(cipher, r));
        s = VectorCipher::after(s, r);
    }
    if (rest == 0)
        return s;
    // bytes[0, 16 + rest) is left: both loads come before either store.
    __m128i* at = reinterpret_cast<__m128i*>(bytes);
    __m128i* window_at = reinterpret_cast<__m128i*>(bytes + rest);
    __m128i cipher = _mm_loadu_si128(at);
    __m128i window = _mm_loadu_si128(window_at);
    VectorCipher::States r = v.states(cipher, s);
    alignas(16) std::uint16_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), r.low);
    _mm_store_si128(reinterpret_cast<__m128i*>(lane + 8), r.high);
    std::uint32_t s_window = state_high(lane[rest]);
    VectorCipher::States w = v.states(window, s_window);
    _mm_storeu_si128(at, VectorCipher::plain(cipher, r));
    _mm_storeu_si128(window_at, VectorCipher::plain(window, w));
    return VectorCipher::after(s_window, w);
}

#endif

#if defined(QXF_AVX512_PATHS)

// The same sums over 32 bytes in one vector of 16-bit lanes; the prefix
// sum takes five shifted adds across the whole vector, round k adding lane
// i - 2^k to lane i.
struct PrefixLanes {
    alignas(64) std::uint16_t from[5][32];
};

constexpr PrefixLanes prefix_lanes = [] {
    PrefixLanes k{};
    for (unsigned round = 0; round < 5; ++round)
        for (unsigned i = 0; i < 32; ++i)
            k.from[round][i] = std::uint16_t(i >= (1u << round) ? i - (1u << round) : 0);
    return k;
}();

// Whole blocks of 32 bytes; the rest, fewer than 32, goes to the 16-byte
// path or the byte loop.
__attribute__((target("avx512f,avx512bw"))) std::uint32_t
decrypt_wide(byte* bytes, std::size_t count, std::uint32_t s)
{
    const __m512i weight = _mm512_load_si512(lane_constants.weight);
    const __m512i offset = _mm512_load_si512(lane_constants.offset);
    const __m512i power = _mm512_load_si512(lane_constants.power);
    __m512i from[5];
    for (unsigned round = 0; round < 5; ++round)
        from[round] = _mm512_load_si512(prefix_lanes.from[round]);
    constexpr std::uint16_t c1_32 = power_of_c1(32);
    std::uint16_t r = std::uint16_t(s >> 16);
    for (; count >= 32; count -= 32, bytes += 32) {
        __m256i* at = reinterpret_cast<__m256i*>(bytes);
        __m512i cipher = _mm512_cvtepu8_epi16(_mm256_loadu_si256(at));
        __m512i e = _mm512_add_epi16(_mm512_mullo_epi16(cipher, weight), offset);
        __m512i sum = e;
        for (unsigned round = 0; round < 5; ++round) {
            // Lanes below 2^round take nothing from before them.
            __mmask32 taking = __mmask32(~0u << (1u << round));
            sum = _mm512_add_epi16(sum, _mm512_maskz_permutexvar_epi16(taking, from[round], sum));
        }
        __m512i before = _mm512_add_epi16(_mm512_sub_epi16(sum, e), _mm512_set1_epi16(short(r)));
        __m512i key = _mm512_srli_epi16(_mm512_mullo_epi16(power, before), 8);
        // The masked forms: the plain ones leave GCC 12 warning of the
        // undefined vector they start from.
        const __mmask32 all = ~__mmask32(0);
        _mm256_storeu_si256(at, _mm512_maskz_cvtepi16_epi8(all, _mm512_xor_si512(cipher, key)));
        std::uint16_t total =
            std::uint16_t(_mm_extract_epi16(_mm512_maskz_extracti32x4_epi32(0xf, sum, 3), 7));
        r = times(std::uint16_t(r + total), c1_32);
    }
    s = state_high(r);
    if (count >= 16)
        return decrypt_vector(bytes, count, s);
    return decrypt_bytes(bytes, count, s);
}

#endif

}  // namespace

std::uint16_t type1_decrypt_run(byte* bytes, std::size_t count, std::uint16_t state,
                                [[maybe_unused]] CpuLevel level)
{
    std::uint32_t s = state_high(state);
#if defined(QXF_AVX512_PATHS)
    if (count >= 32 && level >= CpuLevel::avx512)
        return state_of(decrypt_wide(bytes, count, s));
#endif
#if defined(QXF_SSE2_PATHS)
    if (count >= 16 && level >= CpuLevel::sse2)
        return state_of(decrypt_vector(bytes, count, s));
#endif
    return state_of(decrypt_bytes(bytes, count, s));
}

std::uint16_t type1_encrypt_run(byte* bytes, std::size_t count, std::uint16_t state)
{
    std::uint32_t s = state_high(state);
    for (std::size_t i = 0; i < count; ++i)
        encrypt_step(bytes[i], bytes[i], s);
    return state_of(s);
}

std::uint16_t type1_encrypt_nested(byte* bytes, std::size_t count, std::uint16_t eexec_state,
                                   std::uint16_t charstring_state)
{
    std::uint32_t inner = state_high(charstring_state), outer = state_high(eexec_state);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c;
        encrypt_step(bytes[i], c, inner);
        encrypt_step(c, bytes[i], outer);
    }
    return state_of(outer);
}

void type1_decrypt(byte* bytes, std::size_t count, std::uint16_t key)
{
    type1_decrypt_run(bytes, count, key);
}

}  // namespace qxf
