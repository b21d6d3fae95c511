// Many independent encryption chains stepped together.
//
// Encryption feeds the state with the byte it writes, so one chain cannot be
// split; what can be shared is the loop. Every lane holds one run: a step
// takes 16 bytes from each lane, turns them so that each vector holds one
// byte position of all lanes in 16-bit lanes, walks the 16 positions with
// vector arithmetic (which wraps at 2^16 exactly as the cipher does), and
// turns the results back. A lane whose run has fewer than 16 bytes left
// works on a copy of them and takes its state from the step where its run
// ended; a lane whose run is done takes the next waiting run.
//
// A chain costs the same few cycles per byte in a vector lane as in a
// register, so a lane never goes faster than a plain chain: width only pays
// while there are lanes to fill. When the waiting runs are gone and the
// lanes empty, the work moves to narrower steps and, for the last run, to
// the plain chain.
#include "qxfcore.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__)
#include <immintrin.h>
#define QXF_HAVE_AVX2_PATH 1
#endif

namespace qxf {

namespace {

constexpr std::size_t block = 16;  // bytes a lane takes per step
constexpr std::size_t max_lanes = 32;

// The state in the top half of a 32-bit word, as in type1.cpp: the products
// wrap at 2^16 by themselves.
constexpr std::uint32_t c1_high = std::uint32_t(cipher_c1) << 16;
constexpr std::uint32_t c2_high = std::uint32_t(cipher_c2) << 16;

inline std::uint32_t encrypt_chain(byte* bytes, std::size_t count, std::uint32_t s)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t c = bytes[i] ^ (s >> 24);
        bytes[i] = byte(c);
        s = c * c1_high + (s * cipher_c1 + c2_high);
    }
    return s;
}

// Hands out the runs that have bytes. A lane that takes a long run late
// keeps the work going on one chain after the others are done, so the long
// runs go first: runs of at least a small share of a lane's part of the
// work are handed out by size class (powers of two), largest first, and the
// rest in their order. Each class is one pass over the runs, and only a few
// classes can hold runs that long.
class Queue {
public:
    Queue(CipherRun* runs, std::size_t n) : runs_(runs), n_(n)
    {
        std::size_t total = 0;
        for (std::size_t i = 0; i < n; ++i) {
            total += runs[i].count;
            waiting_ += runs[i].count != 0;
        }
        floor_ = total / (8 * max_lanes) + 1;
        for (std::size_t i = 0; i < n; ++i)
            if (runs[i].count != 0)
                classes_ |= std::uint64_t(1) << class_of(runs[i].count);
        class_ = classes_ ? unsigned(std::bit_width(classes_) - 1) : 0;
    }

    bool empty() const { return waiting_ == 0; }

    CipherRun* take()
    {
        while (waiting_ != 0) {
            for (; next_ < n_; ++next_) {
                CipherRun& run = runs_[next_];
                if (run.count != 0 && class_of(run.count) == class_) {
                    ++next_;
                    --waiting_;
                    return &run;
                }
            }
            // This class is done: the next smaller one that has runs.
            classes_ &= ~(std::uint64_t(1) << class_);
            class_ = unsigned(std::bit_width(classes_) - 1);
            next_ = 0;
        }
        return nullptr;
    }

private:
    unsigned class_of(std::size_t count) const
    {
        return count < floor_ ? 0 : unsigned(std::bit_width(count) < 63 ? std::bit_width(count) : 63);
    }

    CipherRun* runs_;
    std::size_t n_;
    std::size_t next_ = 0;
    std::size_t waiting_ = 0;
    std::size_t floor_ = 1;
    std::uint64_t classes_ = 0;
    unsigned class_ = 0;
};

// The runs in the lanes, active ones in [0, count). A kernel reads and
// writes 16 bytes through each of its rows and the 16-bit states of its
// lanes; with a history it also records every lane's state after each of
// the 16 byte positions.
struct Lanes {
    alignas(32) std::uint16_t state[max_lanes];
    alignas(32) std::uint16_t history[block][max_lanes];
    alignas(32) byte staging[max_lanes][block];
    byte* at[max_lanes];
    std::size_t left[max_lanes];
    CipherRun* run[max_lanes];
    std::size_t count;

    void fill(Queue& queue, std::size_t width)
    {
        while (count < width) {
            CipherRun* r = queue.take();
            if (!r)
                return;
            put(count++, r);
        }
    }

    void put(std::size_t l, CipherRun* r)
    {
        at[l] = r->bytes;
        left[l] = r->count;
        run[l] = r;
        state[l] = r->state;
    }

    // Lane l's run is done: it takes the next run, or the last lane moves
    // into its place.
    void finish(std::size_t l, Queue& queue)
    {
        run[l]->state = state[l];
        if (CipherRun* r = queue.take()) {
            put(l, r);
            return;
        }
        std::size_t last = --count;
        at[l] = at[last];
        left[l] = left[last];
        run[l] = run[last];
        state[l] = state[last];
    }
};

using History = std::uint16_t (*)[max_lanes];

// Steps the lanes with Kernel until the queue is empty and no more than
// leave lanes are busy.
template <typename Kernel>
void drive(Lanes& lanes, Queue& queue, std::size_t leave)
{
    constexpr std::size_t width = Kernel::lanes;
    static_assert(width <= max_lanes);
    lanes.fill(queue, width);
    while (lanes.count > leave || (lanes.count > 0 && !queue.empty())) {
        byte* rows[width];
        bool partial = false;
        for (std::size_t l = 0; l < lanes.count; ++l) {
            if (lanes.left[l] >= block) {
                rows[l] = lanes.at[l];
            } else {
                std::memcpy(lanes.staging[l], lanes.at[l], lanes.left[l]);
                rows[l] = lanes.staging[l];
                partial = true;
            }
        }
        // Idle lanes step whatever their staging holds.
        for (std::size_t l = lanes.count; l < width; ++l)
            rows[l] = lanes.staging[l];
        Kernel::steps(rows, lanes.state, partial ? lanes.history : nullptr);
        // Downwards, so that a lane moved into a finished one's place has
        // already been seen.
        for (std::size_t l = lanes.count; l-- > 0;) {
            std::size_t& left = lanes.left[l];
            if (left >= block) {
                lanes.at[l] += block;
                left -= block;
                if (left != 0)
                    continue;
            } else {
                std::memcpy(lanes.at[l], lanes.staging[l], left);
                lanes.state[l] = lanes.history[left - 1][l];
            }
            lanes.finish(l, queue);
        }
    }
}

// The last busy lane, if any, runs its chain to the end.
void drain(Lanes& lanes, Queue& queue)
{
    while (lanes.count > 0 || !queue.empty()) {
        lanes.fill(queue, 1);
        std::uint32_t s = std::uint32_t(lanes.state[0]) << 16;
        lanes.state[0] = std::uint16_t(encrypt_chain(lanes.at[0], lanes.left[0], s) >> 16);
        lanes.left[0] = 0;
        lanes.finish(0, queue);
    }
}

// ---- Interleaved scalar chains ---------------------------------------------

template <std::size_t L>
struct ScalarKernel {
    static constexpr std::size_t lanes = L;

    static void steps(byte* const* rows, std::uint16_t* state, History history)
    {
        byte* p[L];
        std::uint32_t s[L];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l) {
            p[l] = rows[l];
            s[l] = std::uint32_t(state[l]) << 16;
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < block; ++j) {
#pragma GCC unroll 8
            for (std::size_t l = 0; l < L; ++l) {
                std::uint32_t c = p[l][j] ^ (s[l] >> 24);
                p[l][j] = byte(c);
                s[l] = c * c1_high + (s[l] * cipher_c1 + c2_high);
            }
            if (history)
#pragma GCC unroll 16
                for (std::size_t l = 0; l < L; ++l)
                    history[j][l] = std::uint16_t(s[l] >> 16);
        }
#pragma GCC unroll 16
        for (std::size_t l = 0; l < L; ++l)
            state[l] = std::uint16_t(s[l] >> 16);
    }
};

#if defined(__SSE2__)

// ---- SSE2: 8 lanes a vector ------------------------------------------------
//
// Rows r0..r7 of 16 bytes become w[j] = (r0[j], ..., r7[j]) in 16-bit lanes:
// three rounds of interleaving leave positions 2m and 2m + 1 of all rows in
// vector m, and widening with zero splits them.
[[gnu::always_inline]] inline void rows_to_positions(const __m128i r[8], __m128i w[16])
{
    __m128i a[8], b[8];
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        a[2 * k] = _mm_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
    }
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 16
        for (int k = 0; k < 2; ++k) {
            b[4 * h + 2 * k] = _mm_unpacklo_epi16(a[4 * h + k], a[4 * h + k + 2]);
            b[4 * h + 2 * k + 1] = _mm_unpackhi_epi16(a[4 * h + k], a[4 * h + k + 2]);
        }
    // b[k] holds positions 4k .. 4k + 3 of rows 0..3, b[4 + k] of rows 4..7.
    const __m128i zero = _mm_setzero_si128();
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        __m128i low = _mm_unpacklo_epi32(b[k], b[4 + k]);
        __m128i high = _mm_unpackhi_epi32(b[k], b[4 + k]);
        w[4 * k] = _mm_unpacklo_epi8(low, zero);
        w[4 * k + 1] = _mm_unpackhi_epi8(low, zero);
        w[4 * k + 2] = _mm_unpacklo_epi8(high, zero);
        w[4 * k + 3] = _mm_unpackhi_epi8(high, zero);
    }
}

// The way back: packing pairs of positions gives d[m] = positions 2m and
// 2m + 1 of rows 0..7. Four rounds of byte interleaving, each pairing
// vectors whose positions differ by 8, 4, 2 and then 1, put the positions of
// a row side by side in order and move the row into the vector's index.
[[gnu::always_inline]] inline void positions_to_rows(const __m128i w[16], __m128i r[8])
{
    __m128i d[8], e[8];
#pragma GCC unroll 16
    for (int m = 0; m < 8; ++m)
        d[m] = _mm_packus_epi16(w[2 * m], w[2 * m + 1]);
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
        e[2 * m] = _mm_unpacklo_epi8(d[m], d[m + 4]);
        e[2 * m + 1] = _mm_unpackhi_epi8(d[m], d[m + 4]);
    }
#pragma GCC unroll 16
    for (int m = 0; m < 2; ++m)
#pragma GCC unroll 16
        for (int x = 0; x < 2; ++x) {
            d[4 * m + 2 * x] = _mm_unpacklo_epi8(e[2 * m + x], e[2 * (m + 2) + x]);
            d[4 * m + 2 * x + 1] = _mm_unpackhi_epi8(e[2 * m + x], e[2 * (m + 2) + x]);
        }
#pragma GCC unroll 16
    for (int x = 0; x < 2; ++x)
#pragma GCC unroll 16
        for (int y = 0; y < 2; ++y) {
            e[4 * x + 2 * y] = _mm_unpacklo_epi8(d[2 * x + y], d[4 + 2 * x + y]);
            e[4 * x + 2 * y + 1] = _mm_unpackhi_epi8(d[2 * x + y], d[4 + 2 * x + y]);
        }
#pragma GCC unroll 16
    for (int y = 0; y < 2; ++y)
#pragma GCC unroll 16
        for (int z = 0; z < 2; ++z) {
            r[4 * y + 2 * z] = _mm_unpacklo_epi8(e[2 * y + z], e[4 + 2 * y + z]);
            r[4 * y + 2 * z + 1] = _mm_unpackhi_epi8(e[2 * y + z], e[4 + 2 * y + z]);
        }
}

// G vectors of 8 lanes, stepped side by side so that their chains overlap.
template <std::size_t G>
struct Sse2Kernel {
    static constexpr std::size_t lanes = 8 * G;

    template <bool Record>
    static void run(byte* const* rows, std::uint16_t* state, History history)
    {
        const __m128i c1 = _mm_set1_epi16(short(cipher_c1));
        const __m128i c2 = _mm_set1_epi16(short(cipher_c2));
        __m128i w[G][16], s[G];
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g) {
            __m128i r[8];
#pragma GCC unroll 16
            for (int k = 0; k < 8; ++k)
                r[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[8 * g + k]));
            rows_to_positions(r, w[g]);
            s[g] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 8 * g));
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < block; ++j)
#pragma GCC unroll 16
            for (std::size_t g = 0; g < G; ++g) {
                // c = p ^ (r >> 8); r = c1 * c + (c1 * r + c2), the second
                // product off the chain.
                __m128i c = _mm_xor_si128(w[g][j], _mm_srli_epi16(s[g], 8));
                w[g][j] = c;
                s[g] = _mm_add_epi16(_mm_mullo_epi16(c, c1),
                                     _mm_add_epi16(_mm_mullo_epi16(s[g], c1), c2));
                if (Record)
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(&history[j][8 * g]), s[g]);
            }
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 8 * g), s[g]);
            __m128i r[8];
            positions_to_rows(w[g], r);
#pragma GCC unroll 16
            for (int k = 0; k < 8; ++k)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[8 * g + k]), r[k]);
        }
    }

    static void steps(byte* const* rows, std::uint16_t* state, History history)
    {
        if (history)
            run<true>(rows, state, history);
        else
            run<false>(rows, state, history);
    }
};

#endif

#if defined(QXF_HAVE_AVX2_PATH)

// ---- AVX2: 16 lanes a vector -----------------------------------------------
//
// The same interleaving within each 128-bit half: a vector carries rows k
// and k + 8, so 16-bit lane i is row i throughout.
#define QXF_AVX2 __attribute__((target("avx2")))

QXF_AVX2 [[gnu::always_inline]] inline void rows_to_positions(const __m256i r[8], __m256i w[16])
{
    __m256i a[8], b[8];
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        a[2 * k] = _mm256_unpacklo_epi8(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm256_unpackhi_epi8(r[2 * k], r[2 * k + 1]);
    }
#pragma GCC unroll 16
    for (int h = 0; h < 2; ++h)
#pragma GCC unroll 16
        for (int k = 0; k < 2; ++k) {
            b[4 * h + 2 * k] = _mm256_unpacklo_epi16(a[4 * h + k], a[4 * h + k + 2]);
            b[4 * h + 2 * k + 1] = _mm256_unpackhi_epi16(a[4 * h + k], a[4 * h + k + 2]);
        }
    const __m256i zero = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
        __m256i low = _mm256_unpacklo_epi32(b[k], b[4 + k]);
        __m256i high = _mm256_unpackhi_epi32(b[k], b[4 + k]);
        w[4 * k] = _mm256_unpacklo_epi8(low, zero);
        w[4 * k + 1] = _mm256_unpackhi_epi8(low, zero);
        w[4 * k + 2] = _mm256_unpacklo_epi8(high, zero);
        w[4 * k + 3] = _mm256_unpackhi_epi8(high, zero);
    }
}

QXF_AVX2 [[gnu::always_inline]] inline void positions_to_rows(const __m256i w[16], __m256i r[8])
{
    __m256i d[8], e[8];
#pragma GCC unroll 16
    for (int m = 0; m < 8; ++m)
        d[m] = _mm256_packus_epi16(w[2 * m], w[2 * m + 1]);
#pragma GCC unroll 16
    for (int m = 0; m < 4; ++m) {
        e[2 * m] = _mm256_unpacklo_epi8(d[m], d[m + 4]);
        e[2 * m + 1] = _mm256_unpackhi_epi8(d[m], d[m + 4]);
    }
#pragma GCC unroll 16
    for (int m = 0; m < 2; ++m)
#pragma GCC unroll 16
        for (int x = 0; x < 2; ++x) {
            d[4 * m + 2 * x] = _mm256_unpacklo_epi8(e[2 * m + x], e[2 * (m + 2) + x]);
            d[4 * m + 2 * x + 1] = _mm256_unpackhi_epi8(e[2 * m + x], e[2 * (m + 2) + x]);
        }
#pragma GCC unroll 16
    for (int x = 0; x < 2; ++x)
#pragma GCC unroll 16
        for (int y = 0; y < 2; ++y) {
            e[4 * x + 2 * y] = _mm256_unpacklo_epi8(d[2 * x + y], d[4 + 2 * x + y]);
            e[4 * x + 2 * y + 1] = _mm256_unpackhi_epi8(d[2 * x + y], d[4 + 2 * x + y]);
        }
#pragma GCC unroll 16
    for (int y = 0; y < 2; ++y)
#pragma GCC unroll 16
        for (int z = 0; z < 2; ++z) {
            r[4 * y + 2 * z] = _mm256_unpacklo_epi8(e[2 * y + z], e[4 + 2 * y + z]);
            r[4 * y + 2 * z + 1] = _mm256_unpackhi_epi8(e[2 * y + z], e[4 + 2 * y + z]);
        }
}

template <std::size_t G, bool Record>
QXF_AVX2 void avx2_steps(byte* const* rows, std::uint16_t* state, History history)
{
    const __m256i c1 = _mm256_set1_epi16(short(cipher_c1));
    const __m256i c2 = _mm256_set1_epi16(short(cipher_c2));
    __m256i w[G][16], s[G];
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
        __m256i r[8];
        byte* const* row = rows + 16 * g;
#pragma GCC unroll 16
        for (int k = 0; k < 8; ++k)
            r[k] = _mm256_inserti128_si256(
                _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row[k]))),
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(row[k + 8])), 1);
        rows_to_positions(r, w[g]);
        s[g] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(state + 16 * g));
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < block; ++j)
#pragma GCC unroll 16
        for (std::size_t g = 0; g < G; ++g) {
            __m256i c = _mm256_xor_si256(w[g][j], _mm256_srli_epi16(s[g], 8));
            w[g][j] = c;
            s[g] = _mm256_add_epi16(_mm256_mullo_epi16(c, c1),
                                    _mm256_add_epi16(_mm256_mullo_epi16(s[g], c1), c2));
            if (Record)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(&history[j][16 * g]), s[g]);
        }
#pragma GCC unroll 16
    for (std::size_t g = 0; g < G; ++g) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(state + 16 * g), s[g]);
        __m256i r[8];
        positions_to_rows(w[g], r);
        byte* const* row = rows + 16 * g;
#pragma GCC unroll 16
        for (int k = 0; k < 8; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row[k]), _mm256_castsi256_si128(r[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row[k + 8]),
                             _mm256_extracti128_si256(r[k], 1));
        }
    }
}

template <std::size_t G>
struct Avx2Kernel {
    static constexpr std::size_t lanes = 16 * G;

    static void steps(byte* const* rows, std::uint16_t* state, History history)
    {
        if (history)
            avx2_steps<G, true>(rows, state, history);
        else
            avx2_steps<G, false>(rows, state, history);
    }
};

#endif

}  // namespace

void type1_encrypt_runs_portable(CipherRun* runs, std::size_t n)
{
    Queue queue(runs, n);
    Lanes lanes{};
    drive<ScalarKernel<8>>(lanes, queue, 4);
    drive<ScalarKernel<4>>(lanes, queue, 1);
    drain(lanes, queue);
}

void type1_encrypt_runs_sse2(CipherRun* runs, std::size_t n)
{
#if defined(__SSE2__)
    Queue queue(runs, n);
    Lanes lanes{};
    drive<Sse2Kernel<2>>(lanes, queue, 8);
    drive<Sse2Kernel<1>>(lanes, queue, 2);
    drive<ScalarKernel<2>>(lanes, queue, 1);
    drain(lanes, queue);
#else
    type1_encrypt_runs_portable(runs, n);
#endif
}

bool type1_runs_avx2_usable()
{
#if defined(QXF_HAVE_AVX2_PATH)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

void type1_encrypt_runs_avx2(CipherRun* runs, std::size_t n)
{
#if defined(QXF_HAVE_AVX2_PATH)
    if (!type1_runs_avx2_usable())
        return type1_encrypt_runs_sse2(runs, n);
    Queue queue(runs, n);
    Lanes lanes{};
    drive<Avx2Kernel<2>>(lanes, queue, 16);
    drive<Avx2Kernel<1>>(lanes, queue, 8);
    drive<Sse2Kernel<1>>(lanes, queue, 2);
    drive<ScalarKernel<2>>(lanes, queue, 1);
    drain(lanes, queue);
#else
    type1_encrypt_runs_sse2(runs, n);
#endif
}

void type1_encrypt_runs(CipherRun* runs, std::size_t n)
{
    if (type1_runs_avx2_usable())
        type1_encrypt_runs_avx2(runs, n);
    else
        type1_encrypt_runs_sse2(runs, n);
}

}  // namespace qxf
