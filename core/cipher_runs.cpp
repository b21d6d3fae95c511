// Many independent encryption chains stepped together.
//
// Encryption feeds the state with the byte it writes, so one chain cannot be
// split; what can be shared is the loop. Every lane holds one run: a step
// takes 16 bytes from each lane, turns them so that each vector holds one
// byte position of all lanes in 16-bit lanes, walks the 16 positions with
// vector arithmetic (which wraps at 2^16 exactly as the cipher does), and
// turns the results back. The steps are pipelined: while one block walks
// its chain, the block before is turned back and stored and the block after
// is loaded and turned, so the turning costs little beyond the chain's
// latency. A lane whose run has fewer than 16 bytes left works on a copy of
// them and takes its state from the position where its run ended; a lane
// whose run is done takes the next waiting run at once. Each step is
// planned (where each lane's block is, which lanes start a run), except in
// a stretch of steps in which no run starts or ends: there the lanes step
// in one loop, with the states in registers.
//
// A chain costs the same few cycles per byte in a vector lane as in a
// register, so a lane never goes faster than a plain chain: width only pays
// while there are lanes to fill. When the waiting runs are gone and the
// lanes empty, the work moves to narrower steps and, for the last run, to
// the plain chain.
#include "qxfcore.h"

#include <algorithm>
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

// Copies n < 16 bytes, as two overlapping words of the largest size that
// fits: the few bytes at the end of each run cost no call.
inline void copy_short(byte* to, const byte* from, std::size_t n)
{
    if (n >= 8) {
        std::uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n > 0) {
        byte first = from[0], middle = from[n / 2], last = from[n - 1];
        to[0] = first;
        to[n / 2] = middle;
        to[n - 1] = last;
    }
}

// Hands out the runs that have bytes. A lane that takes a long run late
// keeps the work going on one chain after the others are done, so the long
// runs go first: runs of at least a small share of a lane's part of the
// work are handed out by size class (powers of two), largest first, and the
// rest in their order. Each class is one pass over the runs, and only a few
// classes can hold runs that long.
class Queue {
public:
    // Bytes of a run on average below which the runs are short: a plan for
    // nearly every step.
    static constexpr std::size_t short_run = 1024;

    Queue(CipherRun* runs, std::size_t n) : runs_(runs), n_(n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            total_ += runs[i].count;
            waiting_ += runs[i].count != 0;
        }
        floor_ = total_ / (8 * max_lanes) + 1;
        for (std::size_t i = 0; i < n; ++i)
            if (runs[i].count != 0)
                classes_ |= std::uint64_t(1) << class_of(runs[i].count);
        class_ = classes_ ? unsigned(std::bit_width(classes_) - 1) : 0;
    }

    bool empty() const { return waiting_ == 0; }

    // More than lanes runs wait, and they are short: a plan for nearly
    // every step.
    bool many_short(std::size_t lanes) const
    {
        return waiting_ > lanes && total_ < waiting_ * short_run;
    }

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
    std::size_t total_ = 0;
    std::size_t floor_ = 1;
    std::uint64_t classes_ = 0;
    unsigned class_ = 0;
};

using History = std::uint16_t (*)[max_lanes];

// One step of the vector lanes: where each lane's 16 bytes come from and go
// to, which lanes start a run there, and the lanes where something happens.
struct Plan {
    alignas(32) std::uint16_t keep[max_lanes];   // all ones: the lane goes on with its chain
    alignas(32) std::uint16_t fresh[max_lanes];  // else the state its run starts from
    byte* in[max_lanes];
    byte* out[max_lanes];
    bool partial;  // some lane has fewer than 16 bytes
    // Lanes whose run ends in this step. One with fewer than 16 bytes left
    // works on them in staging; they go back to copy_to afterwards.
    struct End {
        CipherRun* run;
        byte* copy_to;
        std::uint8_t lane;
        std::uint8_t count;  // bytes of the run in this step
    };
    End ends[max_lanes];
    std::size_t end_count;
};

// The runs in the lanes. Between the steps of one width the busy lanes are
// those with a run; from one width to the next they are [0, count).
struct Lanes {
    alignas(32) std::uint16_t state[max_lanes];
    alignas(32) std::uint16_t history[block][max_lanes];
    alignas(32) byte staging_in[max_lanes][block];
    alignas(32) byte staging_out[max_lanes][block];
    // Blocks turned into byte positions, two positions to a vector: those of
    // the lanes of vector g at [m * max_lanes + g * lanes_per_vector], as
    // bytes, are positions 2m and 2m + 1 (in each 128-bit half).
    alignas(32) std::uint16_t buffer[2][block / 2 * max_lanes];
    Plan plans[3];
    byte* at[max_lanes];
    std::size_t left[max_lanes];
    CipherRun* run[max_lanes];
    std::size_t count = 0;

    // While pipelined: each busy lane moves on 16 bytes a step and knows the
    // step of its run's last bytes; an idle lane stays on its staging.
    std::size_t stride[max_lanes];
    std::uint64_t last_step[max_lanes];
    std::uint8_t last_count[max_lanes];
    // The lanes whose last step is k, among others, are in calendar[k % 64]:
    // a lane further ahead comes round again every 64 steps.
    std::uint32_t calendar[64];
    static_assert(max_lanes <= 32, "a calendar day is a 32-bit set of lanes");
    std::uint8_t starting[max_lanes];  // lanes given a run for the next step
    std::size_t starting_count;
    // No busy lane's last step comes before this one: exact after a scan,
    // lowered as lanes are aimed, and left low as runs end.
    std::uint64_t next_end;

    Lanes()
    {
        // Idle lanes step these.
        std::memset(state, 0, sizeof state);
        std::memset(staging_in, 0, sizeof staging_in);
    }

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

    // ---- Pipelined steps ----

    static constexpr std::size_t calendar_size = std::size(decltype(calendar){});

    void aim(std::size_t l, std::uint64_t step, std::size_t bytes)
    {
        stride[l] = block;
        last_step[l] = step + (bytes - 1) / block;
        last_count[l] = std::uint8_t((bytes - 1) % block + 1);
        calendar[last_step[l] % calendar_size] |= std::uint32_t(1) << l;
        next_end = std::min(next_end, last_step[l]);
    }

    void begin_steps(std::size_t width)
    {
        std::memset(calendar, 0, sizeof calendar);
        starting_count = 0;
        next_end = UINT64_MAX;
        for (std::size_t l = 0; l < width; ++l) {
            if (l < count) {
                aim(l, 0, left[l]);
            } else {
                run[l] = nullptr;
                at[l] = staging_in[l];
                stride[l] = 0;
                last_step[l] = UINT64_MAX;
            }
        }
    }

    // Fills p with step k of the lanes of [0, width): every busy lane takes
    // its next 16 bytes, and a lane whose run ends there takes the next run
    // at once, for step k + 1. Returns how many lanes are busy then.
    template <std::size_t width>
    std::size_t plan(Plan& p, std::uint64_t k, Queue& queue, std::size_t busy)
    {
        std::memcpy(p.in, at, width * sizeof at[0]);
        std::memcpy(p.out, at, width * sizeof at[0]);
        for (std::size_t l = 0; l < width; ++l)
            at[l] += stride[l];
        std::fill_n(p.keep, width, std::uint16_t(0xffff));
        std::fill_n(p.fresh, width, std::uint16_t(0));
        for (std::size_t i = 0; i < starting_count; ++i) {
            std::size_t l = starting[i];
            p.keep[l] = 0;
            p.fresh[l] = run[l]->state;
        }
        starting_count = 0;
        p.partial = false;
        p.end_count = 0;
        std::uint32_t& due = calendar[k % calendar_size];
        for (std::uint32_t lanes = due; lanes != 0; lanes &= lanes - 1) {
            std::size_t l = std::size_t(std::countr_zero(lanes));
            if (last_step[l] != k)
                continue;
            due &= ~(std::uint32_t(1) << l);
            Plan::End& e = p.ends[p.end_count++];
            e = {run[l], nullptr, std::uint8_t(l), last_count[l]};
            if (e.count < block) {
                copy_short(staging_in[l], p.in[l], e.count);
                e.copy_to = p.in[l];
                p.in[l] = staging_in[l];
                p.out[l] = staging_out[l];
                p.partial = true;
            }
            if (CipherRun* r = queue.take()) {
                run[l] = r;
                at[l] = r->bytes;
                aim(l, k + 1, r->count);
                starting[starting_count++] = std::uint8_t(l);
            } else {
                run[l] = nullptr;
                at[l] = staging_in[l];
                stride[l] = 0;
                last_step[l] = UINT64_MAX;
                --busy;
            }
        }
        return busy;
    }

    // How many steps from step k on need no plan: no run starts or ends in
    // them. 0 when fewer than least, which the calendar tells for the steps
    // just ahead; only a longer stretch costs a look at every lane.
    std::uint64_t quiet_from(std::uint64_t k, std::size_t width, std::uint64_t least)
    {
        if (starting_count != 0)
            return 0;
        // A bound at or after k is a run's last step still to come.
        if (next_end >= k)
            return next_end - k >= least ? next_end - k : 0;
        for (std::uint64_t d = k; d < k + least; ++d)
            for (std::uint32_t lanes = calendar[d % calendar_size]; lanes != 0; lanes &= lanes - 1)
                if (last_step[std::countr_zero(lanes)] == d) {
                    next_end = d;
                    return 0;
                }
        std::uint64_t end = UINT64_MAX;
        for (std::size_t l = 0; l < width; ++l)
            end = std::min(end, last_step[l]);
        next_end = end;
        return end - k;
    }

    // Steps [k, k + steps) of a stretch that quiet_from found, all in one
    // call of Kernel's loop.
    template <typename Kernel>
    void run_quiet(std::uint64_t steps)
    {
        constexpr std::size_t width = Kernel::lanes;
        Kernel::run(at, stride, steps, buffer[0], buffer[1], state);
        for (std::size_t l = 0; l < width; ++l)
            at[l] += steps * stride[l];
    }

    // After the step that chained p: the states of the runs that ended.
    void ended(const Plan& p)
    {
        for (std::size_t i = 0; i < p.end_count; ++i) {
            const Plan::End& e = p.ends[i];
            e.run->state = e.count == block ? state[e.lane] : history[e.count - 1][e.lane];
        }
    }

    // After the step that stored p: the bytes worked on in staging.
    void copy_back(const Plan& p)
    {
        for (std::size_t i = 0; i < p.end_count; ++i) {
            const Plan::End& e = p.ends[i];
            if (e.copy_to)
                copy_short(e.copy_to, staging_out[e.lane], e.count);
        }
    }

    // Busy lanes back to [0, count), each with its state and what is left
    // from step k on.
    void end_steps(std::uint64_t k, std::size_t width)
    {
        count = 0;
        for (std::size_t l = 0; l < width; ++l) {
            if (!run[l])
                continue;
            bool started = false;
            for (std::size_t i = 0; i < starting_count; ++i)
                started = started || starting[i] == l;
            at[count] = at[l];
            left[count] = std::size_t(last_step[l] - k) * block + last_count[l];
            run[count] = run[l];
            state[count] = started ? run[l]->state : state[l];
            ++count;
        }
    }
};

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
                std::memcpy(lanes.staging_in[l], lanes.at[l], lanes.left[l]);
                rows[l] = lanes.staging_in[l];
                partial = true;
            }
        }
        // Idle lanes step whatever their staging holds.
        for (std::size_t l = lanes.count; l < width; ++l)
            rows[l] = lanes.staging_in[l];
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
                std::memcpy(lanes.at[l], lanes.staging_in[l], left);
                lanes.state[l] = lanes.history[left - 1][l];
            }
            lanes.finish(l, queue);
        }
    }
}

// Steps in a row without a run starting or ending that go to the kernel's
// loop: leaving the pipeline and coming back costs about a step.
constexpr std::uint64_t quiet_least = 16;

// The same with the vector kernels, whose steps are pipelined: a step
// chains the block turned into positions by the step before, turns back the
// block it chained and stores it, and turns the block of the step after.
// Only the chain waits on the chain, so the turning of the blocks either
// side fills its latency.
template <typename Kernel>
void pipeline(Lanes& lanes, Queue& queue, std::size_t leave)
{
    constexpr std::size_t width = Kernel::lanes;
    static_assert(width <= max_lanes);
    lanes.fill(queue, width);
    std::size_t busy = lanes.count;
    if (busy == 0 || (queue.empty() && busy <= leave))
        return;
    lanes.begin_steps(width);
    Plan* plans = lanes.plans;
    std::uint16_t* chained = lanes.buffer[0];
    std::uint16_t* staged = lanes.buffer[1];
    busy = lanes.plan<width>(plans[0], 0, queue, busy);
    Kernel::step(nullptr, nullptr, &plans[0], nullptr, chained, lanes.state, nullptr);
    std::uint64_t k = 0;
    const Plan* before = nullptr;
    for (;;) {
        Plan* now = &plans[k % 3];
        Plan* after = nullptr;
        std::uint64_t quiet = 0;
        if (busy > 0 && !(queue.empty() && busy <= leave)) {
            quiet = lanes.quiet_from(k + 1, width, quiet_least);
            if (quiet == 0) {
                after = &plans[(k + 1) % 3];
                busy = lanes.plan<width>(*after, k + 1, queue, busy);
            }
        }
        Kernel::step(before, now, after, chained, staged, lanes.state,
                     now->partial ? lanes.history : nullptr);
        if (before)
            lanes.copy_back(*before);
        lanes.ended(*now);
        std::swap(chained, staged);
        if (after) {
            before = now;
            ++k;
            continue;
        }
        Kernel::step(now, nullptr, nullptr, nullptr, staged, lanes.state, nullptr);
        lanes.copy_back(*now);
        if (quiet == 0)
            break;
        // A stretch without plans, then the pipeline again from the step
        // after it.
        lanes.template run_quiet<Kernel>(quiet);
        k += quiet + 1;
        before = nullptr;
        busy = lanes.plan<width>(plans[k % 3], k, queue, busy);
        Kernel::step(nullptr, nullptr, &plans[k % 3], nullptr, chained, lanes.state, nullptr);
    }
    lanes.end_steps(k + 1, width);
}

// The last busy lane, if any, runs its chain to the end.
void drain(Lanes& lanes, Queue& queue)
{
    while (lanes.count > 0 || !queue.empty()) {
        lanes.fill(queue, 1);
        lanes.state[0] = type1_encrypt_run(lanes.at[0], lanes.left[0], lanes.state[0]);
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
QXF_LANES_INLINE V add(V a, V b)
{
    return _mm_add_epi16(a, b);
}
QXF_LANES_INLINE V mul(V a, V b)
{
    return _mm_mullo_epi16(a, b);
}

#include "cipher_lanes.inc"

#undef QXF_LANES_INLINE
#undef QXF_LANES_TARGET

}  // namespace sse2

// G vectors of 8 lanes, stepped side by side so that their chains overlap.
template <std::size_t G>
struct Sse2Kernel {
    static constexpr std::size_t lanes = 8 * G;

    static void step(const Plan* out, const Plan* now, const Plan* in, std::uint16_t* chained,
                     std::uint16_t* staged, std::uint16_t* state, History history)
    {
        sse2::lanes_step<G>(out, now, in, chained, staged, state, history);
    }

    static void run(byte* const* first, const std::size_t* stride, std::uint64_t steps,
                    std::uint16_t* chained, std::uint16_t* staged, std::uint16_t* state)
    {
        sse2::lanes_run<G>(first, stride, steps, chained, staged, state);
    }
};

#endif

#if defined(QXF_HAVE_AVX2_PATH)

// ---- AVX2: 16 lanes a vector -----------------------------------------------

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
QXF_LANES_INLINE V add(V a, V b)
{
    return _mm256_add_epi16(a, b);
}
QXF_LANES_INLINE V mul(V a, V b)
{
    return _mm256_mullo_epi16(a, b);
}

#include "cipher_lanes.inc"

#undef QXF_LANES_INLINE
#undef QXF_LANES_TARGET

}  // namespace avx2

template <std::size_t G>
struct Avx2Kernel {
    static constexpr std::size_t lanes = 16 * G;

    static void step(const Plan* out, const Plan* now, const Plan* in, std::uint16_t* chained,
                     std::uint16_t* staged, std::uint16_t* state, History history)
    {
        avx2::lanes_step<G>(out, now, in, chained, staged, state, history);
    }

    static void run(byte* const* first, const std::size_t* stride, std::uint64_t steps,
                    std::uint16_t* chained, std::uint16_t* staged, std::uint16_t* state)
    {
        avx2::lanes_run<G>(first, stride, steps, chained, staged, state);
    }
};

#endif

}  // namespace

void type1_encrypt_runs_portable(CipherRun* runs, std::size_t n)
{
    Queue queue(runs, n);
    Lanes lanes;
    drive<ScalarKernel<8>>(lanes, queue, 4);
    drive<ScalarKernel<4>>(lanes, queue, 1);
    drain(lanes, queue);
}

void type1_encrypt_runs_sse2(CipherRun* runs, std::size_t n)
{
#if defined(__SSE2__)
    Queue queue(runs, n);
    Lanes lanes;
    pipeline<Sse2Kernel<2>>(lanes, queue, 8);
    pipeline<Sse2Kernel<1>>(lanes, queue, 1);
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
    Lanes lanes;
    // Two AVX2 vectors step at about half the pace of one, their turning
    // spilling registers: 32 lanes gain on 16 only by sharing plans, where
    // runs are short and many. Long runs step mostly without plans, and 16
    // lanes refilled longest first keep up with the longest chain.
    if (queue.many_short(16))
        pipeline<Avx2Kernel<2>>(lanes, queue, 16);
    pipeline<Avx2Kernel<1>>(lanes, queue, 8);
    pipeline<Sse2Kernel<1>>(lanes, queue, 1);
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
