// SPDX-License-Identifier: MIT
// The many-run encryption's AVX-512 kernel: 32 lanes in one vector of 16-bit
// lanes, compiled for AVX-512 F and BW alone (QXF_WIDE_TARGET), so only a
// processor that cpu_level() finds them on may call it. Private to runs.cpp
// (see lanes.h); it steps the same Plan and stretches as kernel.inc.
//
// It differs from kernel.inc where the wider vector made the work around the
// chain cost more than the chain:
// - A lane's 16 bytes, read as eight 16-bit words, already hold two
//   positions each, so turning rows into positions is a transpose of words
//   alone (three rounds of unpacks within 128-bit quarters, the rows loaded
//   so that no word crosses a quarter), and the chain takes the even
//   position from a word's low byte and the odd one from its high byte,
//   masking instead of widening: no byte shuffle on either way.
// - The chain is r = (c + r) * c1 + c2, one product instead of two: the
//   vector is bound by its throughput, not by the chain's latency.
// - A charstring's bytes are chosen by mask registers, and the charstring
//   chain starts again from its key by a masked add, not a select.
// - In a stretch without plans, the marks are toggles, a bit where each
//   charstring starts and where it ends (marks_toggles): two stores a
//   charstring instead of a mask a block, turned into masks in the kernel
//   by a prefix xor.
#ifndef QXF_CIPHER_AVX512_H
#define QXF_CIPHER_AVX512_H

#include "lanes.h"
#include "isa.h"

#if defined(QXF_AVX512_PATHS)

namespace qxf {

namespace {

namespace avx512 {

using V = __m512i;
constexpr std::size_t lanes_per_vector = 32;
static_assert(lanes_per_vector == max_lanes);

// Bytes ahead of each lane's block that a step asks the cache for: the 32
// lanes read more streams at once than the processor's prefetchers follow,
// and without it every run of a call larger than the cache took twice as
// long.
constexpr std::size_t ahead = 512;

// The kernel's code lies apart from the rest of the program's (an orphan
// section, which the linker places after all other code, its driver aligned
// to 64 KiB): the kernel faults in 64 KiB around each page it touches,
// and only in calls that take it. In .text, or unaligned, its 28 KiB moved
// the other code and data across those windows, and a run that never took
// it grew by 64 KiB resident, over the bound tests/pipeline.cpp checks.
#define QXF_WIDE_SECTION __attribute__((section("qxf_wide")))
#define QXF_WIDE_TARGET __attribute__((target("avx512f,avx512bw"))) QXF_WIDE_SECTION
#define QXF_WIDE_INLINE __attribute__((target("avx512f,avx512bw"), always_inline)) inline

QXF_WIDE_INLINE V load(const void* p)
{
    return _mm512_loadu_si512(p);
}
QXF_WIDE_INLINE void store(void* p, V v)
{
    _mm512_storeu_si512(p, v);
}
QXF_WIDE_INLINE V broadcast(std::uint16_t x)
{
    return _mm512_set1_epi16(short(x));
}

// Vector q holds the rows of lanes q, q + 8, q + 16 and q + 24 in its four
// quarters: the transpose within each quarter then leaves word l of vector
// m holding lane l's bytes 2m and 2m + 1.
QXF_WIDE_INLINE __m128i load_row(const byte* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QXF_WIDE_INLINE void store_row(byte* p, __m128i x)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), x);
}

template <int Q>
QXF_WIDE_INLINE V load_rows(byte* const* rows)
{
    V v = _mm512_castsi128_si512(load_row(rows[Q]));
    v = _mm512_inserti32x4(v, load_row(rows[Q + 8]), 1);
    v = _mm512_inserti32x4(v, load_row(rows[Q + 16]), 2);
    return _mm512_inserti32x4(v, load_row(rows[Q + 24]), 3);
}

// The halves by a shuffle of the compiler's own: GCC 12 warns of the
// undefined source in its casts and extracts (see turn).
template <int Q>
QXF_WIDE_INLINE void store_rows(byte* const* rows, V v)
{
    using Half = long long __attribute__((vector_size(32)));
    using Whole = long long __attribute__((vector_size(64)));
    __m256i low = __m256i(Half(__builtin_shufflevector(Whole(v), Whole(v), 0, 1, 2, 3)));
    __m256i high = __m256i(Half(__builtin_shufflevector(Whole(v), Whole(v), 4, 5, 6, 7)));
    store_row(rows[Q], _mm256_castsi256_si128(low));
    store_row(rows[Q + 8], _mm256_extracti128_si256(low, 1));
    store_row(rows[Q + 16], _mm256_castsi256_si128(high));
    store_row(rows[Q + 24], _mm256_extracti128_si256(high, 1));
}

// The 8 x 8 transpose of words in each quarter, one operation at a time, so
// that a step can spread it between the positions of its chain: 8 loads, 24
// unpacks, 8 stores. Its own inverse, so the same operations turn rows into
// pairs of positions (ToPairs) and back (ToRows).
struct Turn {
    V r[8], a[8];
};

inline constexpr int turn_ops = 40;

template <int U, bool ToPairs>
QXF_WIDE_INLINE void turn(Turn& t, byte* const* rows, std::uint16_t* pairs)
{
    if constexpr (U < 8) {
        if constexpr (ToPairs)
            t.r[U] = load_rows<U>(rows);
        else
            t.r[U] = load(pairs + U * max_lanes);
    } else if constexpr (U < 16) {
        constexpr int i = U - 8, k = i / 2;
        t.a[i] = i % 2 ? _mm512_unpackhi_epi16(t.r[2 * k], t.r[2 * k + 1])
                       : _mm512_unpacklo_epi16(t.r[2 * k], t.r[2 * k + 1]);
    } else if constexpr (U < 24) {
        // GCC 12 warns of the unmasked forms' undefined source: all lanes
        // kept compile to the same instructions.
        constexpr __mmask16 all = 0xffff;
        // r[4h + 2k + high] from a[4h + k] and a[4h + k + 2].
        constexpr int i = U - 16, h = i / 4, k = (i / 2) % 2;
        t.r[i] = i % 2 ? _mm512_maskz_unpackhi_epi32(all, t.a[4 * h + k], t.a[4 * h + k + 2])
                       : _mm512_maskz_unpacklo_epi32(all, t.a[4 * h + k], t.a[4 * h + k + 2]);
    } else if constexpr (U < 32) {
        constexpr __mmask8 all = 0xff;
        constexpr int i = U - 24, k = i / 2;
        t.a[i] = i % 2 ? _mm512_maskz_unpackhi_epi64(all, t.r[k], t.r[4 + k])
                       : _mm512_maskz_unpacklo_epi64(all, t.r[k], t.r[4 + k]);
    } else {
        constexpr int i = U - 32;
        if constexpr (ToPairs)
            store(pairs + i * max_lanes, t.a[i]);
        else
            store_rows<i>(rows, t.a[i]);
    }
}

template <int U, int End, bool ToPairs>
QXF_WIDE_INLINE void turn_range(Turn& t, byte* const* rows, std::uint16_t* pairs)
{
    if constexpr (U < End) {
        turn<U, ToPairs>(t, rows, pairs);
        turn_range<U + 1, End, ToPairs>(t, rows, pairs);
    }
}

struct Context {
    V s, t;
    V inside;  // bit j: position j is charstring data
    V pair;    // positions J - J % 2 and J - J % 2 + 1, low byte and high
    V even;    // the cipher of position J - 1 while J is odd
    Turn in, out;
};

// (a & b) ^ c and (a ^ b) & c.
constexpr int and_xor = 0x6a, xor_and = 0x28;

// Position J of the chain, then its share of the turning either side.
template <bool Out, bool In, bool Record, bool Marked, int J>
QXF_WIDE_INLINE void position(Context& c, byte* const* out, byte* const* in,
                              std::uint16_t* chained, std::uint16_t* staged, History history)
{
    const V c1 = broadcast(cipher_c1), c2 = broadcast(cipher_c2);
    const V key = broadcast(charstring_key);
    const V low = broadcast(0x00ff), high = broadcast(0xff00);
    std::uint16_t* at = chained + J / 2 * max_lanes;
    if constexpr (J % 2 == 0)
        c.pair = load(at);
    // y is what goes into the eexec chain, cipher what comes out: even
    // positions in the low byte, odd ones in the high byte until shifted.
    V cipher;
    if constexpr (J % 2 == 0) {
        if constexpr (Marked) {
            __mmask32 k = _mm512_test_epi16_mask(c.inside, broadcast(std::uint16_t(1u << J)));
            V y = _mm512_ternarylogic_epi32(c.pair, low, _mm512_maskz_srli_epi16(k, c.t, 8),
                                            and_xor);
            c.t = _mm512_mask_add_epi16(key, k, _mm512_mullo_epi16(_mm512_add_epi16(y, c.t), c1),
                                        c2);
            cipher = _mm512_xor_si512(y, _mm512_srli_epi16(c.s, 8));
        } else {
            cipher = _mm512_ternarylogic_epi32(c.pair, low, _mm512_srli_epi16(c.s, 8), and_xor);
        }
        c.even = cipher;
    } else {
        V yh = c.pair;
        if constexpr (Marked) {
            __mmask32 k = _mm512_test_epi16_mask(c.inside, broadcast(std::uint16_t(1u << J)));
            yh = _mm512_ternarylogic_epi32(c.pair, _mm512_maskz_mov_epi16(k, c.t), high, xor_and);
            V y = _mm512_srli_epi16(yh, 8);
            c.t = _mm512_mask_add_epi16(key, k, _mm512_mullo_epi16(_mm512_add_epi16(y, c.t), c1),
                                        c2);
        }
        V shifted = _mm512_ternarylogic_epi32(yh, c.s, high, xor_and);
        store(at, _mm512_or_si512(c.even, shifted));
        cipher = _mm512_srli_epi16(shifted, 8);
    }
    c.s = _mm512_add_epi16(_mm512_mullo_epi16(_mm512_add_epi16(cipher, c.s), c1), c2);
    if constexpr (Record)
        store(history[J], c.s);
    if constexpr (Out)
        turn_range<J * turn_ops / 16, (J + 1) * turn_ops / 16, false>(c.out, out, staged);
    if constexpr (In) {
        turn_range<J * turn_ops / 16, (J + 1) * turn_ops / 16, true>(c.in, in, staged);
        _mm_prefetch(reinterpret_cast<const char*>(in[2 * J]) + ahead, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(in[2 * J + 1]) + ahead, _MM_HINT_T0);
    }
    if constexpr (J + 1 < 16)
        position<Out, In, Record, Marked, J + 1>(c, out, in, chained, staged, history);
}

template <bool Out, bool In, bool Record, bool Marked>
QXF_WIDE_INLINE void chain_step(const Plan* out, const Plan& now, const Plan* in,
                                std::uint16_t* chained, std::uint16_t* staged,
                                std::uint16_t* state, std::uint16_t* cs_state, History history)
{
    Context c;
    V keep = load(now.keep);
    c.s = _mm512_or_si512(_mm512_and_si512(load(state), keep), load(now.start_state));
    if constexpr (Marked) {
        c.t = _mm512_ternarylogic_epi32(keep, load(cs_state), broadcast(charstring_key), 0xca);
        c.inside = load(now.marks);
    }
    position<Out, In, Record, Marked, 0>(c, out ? out->out : nullptr, in ? in->in : nullptr,
                                         chained, staged, history);
    store(state, c.s);
    if constexpr (Marked)
        store(cs_state, c.t);
}

QXF_WIDE_INLINE void turn_only(const Plan* out, const Plan* in, std::uint16_t* staged)
{
    if (out) {
        Turn t;
        turn_range<0, turn_ops, false>(t, out->out, staged);
    }
    if (in) {
        Turn t;
        turn_range<0, turn_ops, true>(t, in->in, staged);
    }
}

template <bool Marked>
QXF_WIDE_INLINE void lanes_step(const Plan* out, const Plan* now, const Plan* in,
                                std::uint16_t* chained, std::uint16_t* staged,
                                std::uint16_t* state, std::uint16_t* cs_state, History history)
{
    if (!now)
        return turn_only(out, in, staged);
    // Four ways of one step, so that none of them tests inside the chain.
    // Each records the states of every position, partial or not: half the
    // ways keep the code that a run touches small.
    alignas(64) std::uint16_t unused[block][max_lanes];
    History all = history ? history : unused;
    int way = (out ? 2 : 0) | (in ? 1 : 0);
    switch (way) {
    case 0:
        return chain_step<false, false, true, Marked>(out, *now, in, chained, staged, state,
                                                      cs_state, all);
    case 1:
        return chain_step<false, true, true, Marked>(out, *now, in, chained, staged, state,
                                                     cs_state, all);
    case 2:
        return chain_step<true, false, true, Marked>(out, *now, in, chained, staged, state,
                                                     cs_state, all);
    default:
        return chain_step<true, true, true, Marked>(out, *now, in, chained, staged, state,
                                                    cs_state, all);
    }
}

// The masks of a stretch's step t from its toggles: a prefix xor within
// each lane, and the flip of every earlier step carried in.
QXF_WIDE_INLINE V inside_of(const std::uint16_t* toggles, V before)
{
    V x = load(toggles);
    x = _mm512_xor_si512(x, _mm512_slli_epi16(x, 1));
    x = _mm512_xor_si512(x, _mm512_slli_epi16(x, 2));
    x = _mm512_xor_si512(x, _mm512_slli_epi16(x, 4));
    x = _mm512_xor_si512(x, _mm512_slli_epi16(x, 8));
    return _mm512_xor_si512(x, _mm512_srai_epi16(before, 15));
}

// A stretch without plans, as lanes_run in kernel.inc: lane l's block of
// step t is at first[l] + t * stride[l], and marks[t] holds step t's
// toggles (see marks_toggles).
template <bool Marked>
QXF_WIDE_INLINE void lanes_run(byte* const* first, const std::size_t* stride, std::uint64_t steps,
                               std::uint16_t* chained, std::uint16_t* staged, std::uint16_t* state,
                               std::uint16_t* cs_state, const std::uint16_t (*marks)[max_lanes])
{
    constexpr std::size_t width = lanes_per_vector;
    byte* rows[3][width];
    byte** before = rows[0];
    byte** now = rows[1];
    byte** after = rows[2];
    std::memcpy(now, first, sizeof rows[0]);
    Context c;
    c.s = load(state);
    if constexpr (Marked) {
        c.t = load(cs_state);
        c.inside = _mm512_setzero_si512();
    }
    {
        Turn t;
        turn_range<0, turn_ops, true>(t, now, chained);
    }
    // Eight addresses an addition. (No lambdas here: they would not be
    // compiled for the target.)
    static_assert(sizeof(byte*) == 8 && sizeof(std::size_t) == 8);
#define QXF_WIDE_ADVANCE()                                                          \
    for (std::size_t l = 0; l < width; l += 8)                                      \
        store(after + l, _mm512_add_epi64(load(now + l), load(stride + l)))
#define QXF_WIDE_ROTATE()          \
    do {                           \
        std::swap(chained, staged); \
        byte** old = before;       \
        before = now;              \
        now = after;               \
        after = old;               \
    } while (false)
    if constexpr (Marked)
        c.inside = inside_of(marks[0], c.inside);
    if (steps == 1) {
        position<false, false, false, Marked, 0>(c, nullptr, nullptr, chained, staged, nullptr);
    } else {
        QXF_WIDE_ADVANCE();
        position<false, true, false, Marked, 0>(c, nullptr, after, chained, staged, nullptr);
        QXF_WIDE_ROTATE();
        for (std::uint64_t t = 1; t + 1 < steps; ++t) {
            QXF_WIDE_ADVANCE();
            if constexpr (Marked)
                c.inside = inside_of(marks[t], c.inside);
            position<true, true, false, Marked, 0>(c, before, after, chained, staged, nullptr);
            QXF_WIDE_ROTATE();
        }
        if constexpr (Marked)
            c.inside = inside_of(marks[steps - 1], c.inside);
        position<true, false, false, Marked, 0>(c, before, nullptr, chained, staged, nullptr);
    }
    QXF_WIDE_ROTATE();
#undef QXF_WIDE_ROTATE
#undef QXF_WIDE_ADVANCE
    store(state, c.s);
    if constexpr (Marked)
        store(cs_state, c.t);
    Turn t;
    turn_range<0, turn_ops, false>(t, before, staged);
}

// Out of line, as functions of their own, so that the section holds them
// (GCC places a template's instances in the usual sections, whatever their
// attributes say).
[[maybe_unused]] QXF_WIDE_TARGET void step_marked(const Plan* out, const Plan* now,
                                                  const Plan* in, std::uint16_t* chained,
                                                  std::uint16_t* staged, std::uint16_t* state,
                                                  std::uint16_t* cs_state, History history)
{
    lanes_step<true>(out, now, in, chained, staged, state, cs_state, history);
}
[[maybe_unused]] QXF_WIDE_TARGET void run_marked(byte* const* first, const std::size_t* stride,
                                                 std::uint64_t steps, std::uint16_t* chained,
                                                 std::uint16_t* staged, std::uint16_t* state,
                                                 std::uint16_t* cs_state,
                                                 const std::uint16_t (*marks)[max_lanes])
{
    lanes_run<true>(first, stride, steps, chained, staged, state, cs_state, marks);
}

#undef QXF_WIDE_INLINE
#undef QXF_WIDE_TARGET

// What the drivers step: 32 lanes. It does not watch; watched runs take the
// AVX2 kernels.
template <bool Marked = true>
struct Kernel {
    static constexpr std::size_t lanes = lanes_per_vector;
    static constexpr bool marked = Marked;
    static constexpr bool watched = false;
    static constexpr bool toggles = true;  // a stretch's marks: see marks_toggles

    [[gnu::always_inline]] static void step(const Plan* out, const Plan* now, const Plan* in,
                                            std::uint16_t* chained, std::uint16_t* staged,
                                            std::uint16_t* state, std::uint16_t* cs_state,
                                            History history, Watch*)
    {
        static_assert(Marked, "plain runs keep to the AVX2 kernels");
        step_marked(out, now, in, chained, staged, state, cs_state, history);
    }

    [[gnu::always_inline]] static void run(byte* const* first, const std::size_t* stride,
                                           std::uint64_t steps, std::uint16_t* chained,
                                           std::uint16_t* staged, std::uint16_t* state,
                                           std::uint16_t* cs_state,
                                           const std::uint16_t (*marks)[max_lanes], Watch*)
    {
        run_marked(first, stride, steps, chained, staged, state, cs_state, marks);
    }
};

}  // namespace avx512

}  // namespace

}  // namespace qxf

#endif

#endif
