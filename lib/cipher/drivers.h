// SPDX-License-Identifier: MIT
// The drivers of the many-run encryption, which step the lanes at one width
// after another, and the choice of widths by instruction set. The scheduler
// is queue.h (the runs waiting) and lanes.h (the runs in the lanes and the
// plan of each step), with the charstring marks of marks.h; the kernels are
// scalar.h (a few chains in registers), sse2.h and avx2.h, the last two
// sharing the vector step of kernel.inc.
//
// Private to runs.cpp and runs_watched.cpp, each of which instantiates its
// own kinds of kernels: everything here has internal linkage, so that the
// compiler sees the scheduler, the kernels and the drivers as one unit.
#ifndef QXF_CIPHER_DRIVERS_H
#define QXF_CIPHER_DRIVERS_H

#include "avx2.h"
#include "avx512.h"
#include "cipher.h"
#include "isa.h"
#include "lanes.h"
#include "marks.h"
#include "queue.h"
#include "scalar.h"
#include "sse2.h"

namespace qxf {

// The watched runs' kernels, in runs_watched.cpp: apart from the others, so
// that the code of the plain and marked kernels, which most calls take, lies
// together.
void encrypt_watched_runs(CipherRun* runs, std::size_t n, RunEnds* ends, CpuLevel level);

namespace {

// Steps in a row without a run starting or ending that go to the kernel's
// loop: leaving the pipeline and coming back costs about a step.
constexpr std::uint64_t quiet_least = 16;

// Steps the lanes with the vector Kernel until the queue is empty and no
// more than leave lanes are busy. The steps are pipelined: a step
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
    constexpr bool marked = Kernel::marked, watched = Kernel::watched;
    Watch* watch = &lanes.watch;
    busy = lanes.template plan<width, marked, watched>(plans[0], 0, queue, busy);
    Kernel::step(nullptr, nullptr, &plans[0], nullptr, chained, lanes.state, lanes.cs_state,
                 nullptr, watch);
    std::uint64_t k = 0;
    const Plan* before = nullptr;
    for (;;) {
        Plan* now = &plans[k % 3];
        Plan* after = nullptr;
        std::uint64_t quiet = 0;
        if (busy > 0 && !(queue.empty() && busy <= leave)) {
            quiet = lanes.quiet_from(k + 1, width, quiet_least);
            if (marked)
                quiet = std::min(quiet, marked_stretch);
            if (quiet == 0) {
                after = &plans[(k + 1) % 3];
                busy = lanes.template plan<width, marked, watched>(*after, k + 1, queue, busy);
            }
        }
        Kernel::step(before, now, after, chained, staged, lanes.state, lanes.cs_state,
                     now->partial ? lanes.history : nullptr, watch);
        if (before)
            lanes.copy_back(*before);
        lanes.ended(*now);
        std::swap(chained, staged);
        if (after) {
            before = now;
            ++k;
            continue;
        }
        Kernel::step(now, nullptr, nullptr, nullptr, staged, lanes.state, lanes.cs_state, nullptr,
                     watch);
        lanes.copy_back(*now);
        if (quiet == 0)
            break;
        // A stretch without plans, then the pipeline again from the step
        // after it.
        lanes.template run_quiet<Kernel>(quiet);
        k += quiet + 1;
        before = nullptr;
        busy = lanes.template plan<width, marked, watched>(plans[k % 3], k, queue, busy);
        Kernel::step(nullptr, nullptr, &plans[k % 3], nullptr, chained, lanes.state, lanes.cs_state,
                     nullptr, watch);
    }
    lanes.end_steps(k + 1, width);
}

// The last busy lane, if any, runs its chain to the end.
template <bool Watched>
void drain(Lanes& lanes, Queue& queue)
{
    while (lanes.count > 0 || !queue.empty()) {
        lanes.fill(queue, 1);
        Seen seen = seen_of(lanes.watch, 0);
        if (Watched && lanes.run[0]->watch) {
            lanes.state[0] = encrypt_marked<true>(lanes.at[0], lanes.left[0], lanes.state[0],
                                                  lanes.cs_state[0], lanes.marks[0], seen);
            set_seen(lanes.watch, 0, seen);
        } else if (lanes.marks[0].begin != UINTPTR_MAX) {
            lanes.state[0] = encrypt_marked(lanes.at[0], lanes.left[0], lanes.state[0],
                                            lanes.cs_state[0], lanes.marks[0], seen);
        } else {
            lanes.state[0] = type1_encrypt_run(lanes.at[0], lanes.left[0], lanes.state[0]);
        }
        lanes.left[0] = 0;
        lanes.finish(0, queue);
    }
}

// Lanes stepped as chains of their own once no more than this many are
// busy (scalar::step_chains). Four chains of real fonts' marked runs fill
// the integer units (about 2.3 times one chain; five go no faster), where
// four of the 8 SSE2 lanes take 1.5 times one chain and two of them less
// than one chain alone.
constexpr std::size_t few_chains = 4;

// The last few runs on chains of their own, side by side while there are
// two or more, the last one alone.
template <bool Marked, bool Watched>
void interleave(Lanes& lanes, Queue& queue)
{
    static_assert(few_chains == 4);
    for (;;) {
        lanes.fill(queue, few_chains);
        if (lanes.count == 4)
            scalar::step_chains<4, Marked, Watched>(lanes);
        else if (lanes.count == 3)
            scalar::step_chains<3, Marked, Watched>(lanes);
        else if (lanes.count == 2)
            scalar::step_chains<2, Marked, Watched>(lanes);
        else
            break;
        // Downwards, so that a lane moved into a finished one's place has
        // already been seen.
        for (std::size_t l = lanes.count; l-- > 0;)
            if (lanes.left[l] == 0)
                lanes.finish(l, queue);
    }
    drain<Watched>(lanes, queue);
}

// Each level steps its widths, widest first, until one lane is left busy,
// and the last run ends on the plain chain. Each is a function of its own,
// out of line: the compiler then weighs what it inlines into one level's
// loops alone, as when they were measured, not against all three at once.

template <bool Marked, bool Watched>
[[gnu::noinline]] void encrypt_runs_scalar(CipherRun* runs, std::size_t n, RunEnds* ends)
{
    Queue queue(runs, n, max_lanes);
    Lanes lanes(ends);
    interleave<Marked, Watched>(lanes, queue);
}

#if defined(QXF_SSE2_PATHS)

template <bool Marked, bool Watched>
[[gnu::noinline]] void encrypt_runs_sse2(CipherRun* runs, std::size_t n, RunEnds* ends)
{
    Queue queue(runs, n, max_lanes);
    Lanes lanes(ends);
    pipeline<sse2::Kernel<2, Marked, Watched>>(lanes, queue, 8);
    pipeline<sse2::Kernel<1, Marked, Watched>>(lanes, queue, few_chains);
    interleave<Marked, Watched>(lanes, queue);
}

#endif

#if defined(QXF_AVX2_PATHS)

template <bool Marked, bool Watched>
[[gnu::noinline]] void encrypt_runs_avx2(CipherRun* runs, std::size_t n, RunEnds* ends)
{
    Queue queue(runs, n, max_lanes);
    Lanes lanes(ends);
    // Two AVX2 vectors step at about half the pace of one, their turning
    // spilling registers: 32 lanes gain on 16 only by sharing plans, where
    // runs are short and many. Long runs step mostly without plans, and 16
    // lanes refilled longest first keep up with the longest chain.
    if (queue.many_short(16))
        pipeline<avx2::Kernel<2, Marked, Watched>>(lanes, queue, 16);
    pipeline<avx2::Kernel<1, Marked, Watched>>(lanes, queue, 8);
    pipeline<sse2::Kernel<1, Marked, Watched>>(lanes, queue, few_chains);
    interleave<Marked, Watched>(lanes, queue);
}

#endif

#if defined(QXF_AVX512_PATHS)

// 32 lanes in one AVX-512 vector while more than 16 are busy, for marked
// runs. Out of line, in the kernel's section (see avx512.h).
// The narrower lanes after them are instances of their own, inlined here:
// sharing the AVX2 driver's would move its code, and the pages it touches.
template <typename Kernel>
struct Tail : Kernel {};

template <bool Marked>
[[gnu::always_inline]] inline void encrypt_runs_avx512(CipherRun* runs, std::size_t n,
                                                       RunEnds* ends)
{
    Queue queue(runs, n, max_lanes);
    Lanes lanes(ends);
    pipeline<avx512::Kernel<Marked>>(lanes, queue, 16);
    pipeline<Tail<avx2::Kernel<1, Marked>>>(lanes, queue, 8);
    pipeline<Tail<sse2::Kernel<1, Marked>>>(lanes, queue, few_chains);
    interleave<Marked, false>(lanes, queue);
}
[[gnu::noinline, maybe_unused, gnu::aligned(65536)]] QXF_WIDE_SECTION void encrypt_marked_avx512(CipherRun* runs,
                                                                          std::size_t n,
                                                                          RunEnds* ends)
{
    encrypt_runs_avx512<true>(runs, n, ends);
}

#endif

// Marked kernels step the charstring chain inside the eexec chain; Watched
// ones also watch what goes into the eexec chain.
template <bool Marked, bool Watched>
void encrypt_runs_at([[maybe_unused]] CipherRun* runs, [[maybe_unused]] std::size_t n,
                     [[maybe_unused]] RunEnds* ends, [[maybe_unused]] CpuLevel level)
{
#if defined(QXF_AVX512_PATHS)
    // Marked runs only, and more than AVX2's 16 lanes hold: plain runs, the
    // charstrings of a text, are short and already fill the AVX2 lanes, and
    // the wide kernel's code would cost its pages (see avx512.h).
    if (Marked && !Watched && level >= CpuLevel::avx512 && n > 16)
        return encrypt_marked_avx512(runs, n, ends);
#endif
#if defined(QXF_AVX2_PATHS)
    if (level >= CpuLevel::avx2)
        return encrypt_runs_avx2<Marked, Watched>(runs, n, ends);
#endif
#if defined(QXF_SSE2_PATHS)
    if (level >= CpuLevel::sse2)
        return encrypt_runs_sse2<Marked, Watched>(runs, n, ends);
#endif
    encrypt_runs_scalar<Marked, Watched>(runs, n, ends);
}

}  // namespace

}  // namespace qxf

#endif
