// SPDX-License-Identifier: MIT
// The lanes of the many-run encryption: which run each lane holds, and the
// plan of each vector step (where each lane's 16 bytes come from and go to,
// which lanes start or end a run). The drivers in runs.cpp step the lanes
// with a kernel of one instruction set; the kernels see only Plan, History
// and the constants. The lanes take their runs from the queue (queue.h) and
// follow the charstrings of marked runs (marks.h).
//
// Private to runs.cpp, the one file that includes this and the kernel
// headers: everything here has internal linkage, so the compiler sees the
// scheduler, the kernels and the drivers as one unit and inlines across them.
#ifndef QXF_CIPHER_LANES_H
#define QXF_CIPHER_LANES_H

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "cipher.h"
#include "marks.h"
#include "queue.h"

namespace qxf {

namespace {

constexpr std::size_t block = 16;  // bytes a lane takes per step
constexpr std::size_t max_lanes = 32;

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

using History = std::uint16_t (*)[max_lanes];

// One step of the vector lanes: where each lane's 16 bytes come from and go
// to, which lanes start a run there, and the lanes where something happens.
struct Plan {
    alignas(32) std::uint16_t keep[max_lanes];         // all ones: the lane goes on with its chain
    alignas(32) std::uint16_t start_state[max_lanes];  // else the state its run starts from
    byte* in[max_lanes];
    byte* out[max_lanes];
    alignas(32) std::uint16_t marks[max_lanes];  // of a marked run's block: marks_block
    bool partial;                                // some lane has fewer than 16 bytes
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

// Steps at most in one stretch without plans while runs are marked: the
// marks of the whole stretch are found before it.
constexpr std::uint64_t marked_stretch = 64;

// What each lane has fed its eexec chain lately, as Seen keeps it for one
// chain, in the vector kernels' form: all ones or zero, 16 bits a lane. A
// lane starting a run starts from zero. The bytes of a run's last block
// that lie past its end are zero in staging, so that they add no hit.
struct Watch {
    alignas(32) std::uint16_t space[max_lanes];
    alignas(32) std::uint16_t dash[max_lanes];
    alignas(32) std::uint16_t hit[max_lanes];
};

inline Seen seen_of(const Watch& w, std::size_t l)
{
    return {w.space[l] & 1u, w.dash[l] & 1u, w.hit[l] & 1u};
}

inline void set_seen(Watch& w, std::size_t l, const Seen& s)
{
    w.space[l] = std::uint16_t(0u - s.space);
    w.dash[l] = std::uint16_t(0u - s.dash);
    w.hit[l] = std::uint16_t(0u - s.hit);
}

// The runs in the lanes. Between the steps of one width the busy lanes are
// those with a run; from one width to the next they are [0, count).
struct Lanes {
    alignas(32) std::uint16_t state[max_lanes];
    // The charstring chain of each lane; charstring_key between charstrings.
    alignas(32) std::uint16_t cs_state[max_lanes];
    alignas(32) std::uint16_t stretch_marks[marked_stretch][max_lanes];
    Marks marks[max_lanes];
    Watch watch;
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
    // The lanes whose last step is k, among others, are in ending_at[k % 64]:
    // a lane further ahead comes round again every 64 steps.
    std::uint32_t ending_at[64];
    static_assert(max_lanes <= 32, "an entry of ending_at is a 32-bit set of lanes");
    std::uint8_t starting[max_lanes];  // lanes given a run for the next step
    std::size_t starting_count;
    // No busy lane's last step comes before this one: exact after a scan,
    // lowered as runs are booked, and left low as runs end.
    std::uint64_t next_end;
    // Told of each run as it is done; null for none.
    RunEnds* ends = nullptr;

    explicit Lanes(RunEnds* told) : ends(told)
    {
        // Idle lanes step these.
        std::memset(state, 0, sizeof state);
        std::memset(staging_in, 0, sizeof staging_in);
        std::fill_n(cs_state, max_lanes, charstring_key);
        for (Marks& m : marks)
            marks_none(m);
        std::memset(&watch, 0, sizeof watch);
    }

    void move_watch(std::size_t to, std::size_t from) { set_seen(watch, to, seen_of(watch, from)); }

    // The run's state and hit, from lane l's.
    void report(CipherRun& r, std::uint16_t s, std::size_t l) const
    {
        r.state = s;
        r.hit = r.watch && watch.hit[l] != 0;
    }

    void move_lane(std::size_t to, std::size_t from)
    {
        at[to] = at[from];
        left[to] = left[from];
        run[to] = run[from];
        state[to] = state[from];
        cs_state[to] = cs_state[from];
        marks[to] = marks[from];
        move_watch(to, from);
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
        cs_state[l] = charstring_key;
        marks_start(marks[l], *r);
        set_seen(watch, l, {});
    }

    // Lane l's run is done: it takes the next run, or the last lane moves
    // into its place.
    void finish(std::size_t l, Queue& queue)
    {
        report(*run[l], state[l], l);
        if (ends)
            ends->ended(*run[l]);
        if (CipherRun* r = queue.take()) {
            put(l, r);
            return;
        }
        move_lane(l, --count);
    }

    // ---- Pipelined steps ----

    static constexpr std::size_t ending_size = std::size(decltype(ending_at){});

    // Lane l steps a run of bytes from step on: where its last bytes fall,
    // booked in ending_at.
    void book_run(std::size_t l, std::uint64_t step, std::size_t bytes)
    {
        stride[l] = block;
        last_step[l] = step + (bytes - 1) / block;
        last_count[l] = std::uint8_t((bytes - 1) % block + 1);
        ending_at[last_step[l] % ending_size] |= std::uint32_t(1) << l;
        next_end = std::min(next_end, last_step[l]);
    }

    void begin_steps(std::size_t width)
    {
        std::memset(ending_at, 0, sizeof ending_at);
        starting_count = 0;
        next_end = UINT64_MAX;
        for (std::size_t l = 0; l < width; ++l) {
            if (l < count) {
                book_run(l, 0, left[l]);
            } else {
                run[l] = nullptr;
                at[l] = staging_in[l];
                stride[l] = 0;
                last_step[l] = UINT64_MAX;
                marks_none(marks[l]);
            }
        }
    }

    // Fills p with step k of the lanes of [0, width): every busy lane takes
    // its next 16 bytes, and a lane whose run ends there takes the next run
    // at once, for step k + 1. Returns how many lanes are busy then.
    template <std::size_t width, bool marked, bool watched>
    std::size_t plan(Plan& p, std::uint64_t k, Queue& queue, std::size_t busy)
    {
        std::memcpy(p.in, at, width * sizeof at[0]);
        std::memcpy(p.out, at, width * sizeof at[0]);
        // Before a run's last bytes go to staging and before a lane takes
        // its next run. An idle lane has no marks.
        if constexpr (marked)
            for (std::size_t l = 0; l < width; ++l)
                p.marks[l] = marks_block(marks[l], at[l]);
        for (std::size_t l = 0; l < width; ++l)
            at[l] += stride[l];
        std::fill_n(p.keep, width, std::uint16_t(0xffff));
        std::fill_n(p.start_state, width, std::uint16_t(0));
        for (std::size_t i = 0; i < starting_count; ++i) {
            std::size_t l = starting[i];
            p.keep[l] = 0;
            p.start_state[l] = run[l]->state;
        }
        starting_count = 0;
        p.partial = false;
        p.end_count = 0;
        std::uint32_t& due = ending_at[k % ending_size];
        for (std::uint32_t lanes = due; lanes != 0; lanes &= lanes - 1) {
            std::size_t l = std::size_t(std::countr_zero(lanes));
            if (last_step[l] != k)
                continue;
            due &= ~(std::uint32_t(1) << l);
            Plan::End& e = p.ends[p.end_count++];
            e = {run[l], nullptr, std::uint8_t(l), last_count[l]};
            if (e.count < block) {
                if constexpr (watched)
                    std::memset(staging_in[l], 0, block);
                copy_short(staging_in[l], p.in[l], e.count);
                e.copy_to = p.in[l];
                p.in[l] = staging_in[l];
                p.out[l] = staging_out[l];
                p.partial = true;
            }
            if (CipherRun* r = queue.take()) {
                run[l] = r;
                at[l] = r->bytes;
                book_run(l, k + 1, r->count);
                starting[starting_count++] = std::uint8_t(l);
                if constexpr (marked)
                    marks_start(marks[l], *r);
            } else {
                run[l] = nullptr;
                at[l] = staging_in[l];
                stride[l] = 0;
                last_step[l] = UINT64_MAX;
                if constexpr (marked)
                    marks_none(marks[l]);
                --busy;
            }
        }
        return busy;
    }

    // How many steps from step k on need no plan: no run starts or ends in
    // them. 0 when fewer than least, which ending_at tells for the steps
    // just ahead; only a longer stretch costs a look at every lane.
    std::uint64_t quiet_from(std::uint64_t k, std::size_t width, std::uint64_t least)
    {
        if (starting_count != 0)
            return 0;
        // A bound at or after k is a run's last step still to come.
        if (next_end >= k)
            return next_end - k >= least ? next_end - k : 0;
        for (std::uint64_t d = k; d < k + least; ++d)
            for (std::uint32_t lanes = ending_at[d % ending_size]; lanes != 0; lanes &= lanes - 1)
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
        if constexpr (Kernel::marked && requires { Kernel::toggles; }) {
            std::memset(stretch_marks, 0, steps * sizeof stretch_marks[0]);
            for (std::size_t l = 0; l < width; ++l)
                if (stride[l] != 0)
                    marks_toggles(marks[l], at[l], steps, stretch_marks, l);
        } else if constexpr (Kernel::marked)
            for (std::size_t l = 0; l < width; ++l) {
                if (stride[l] != 0)
                    marks_stretch(marks[l], at[l], steps, stretch_marks, l);
                else
                    for (std::uint64_t t = 0; t < steps; ++t)
                        stretch_marks[t][l] = 0;  // idle
            }
        Kernel::run(at, stride, steps, buffer[0], buffer[1], state, cs_state, stretch_marks,
                    &watch);
        for (std::size_t l = 0; l < width; ++l)
            at[l] += steps * stride[l];
    }

    // After the step that chained p: the states of the runs that ended.
    void ended(const Plan& p)
    {
        for (std::size_t i = 0; i < p.end_count; ++i) {
            const Plan::End& e = p.ends[i];
            report(*e.run, e.count == block ? state[e.lane] : history[e.count - 1][e.lane], e.lane);
        }
    }

    // After the step that stored p: the bytes worked on in staging.
    void copy_back(const Plan& p)
    {
        for (std::size_t i = 0; i < p.end_count; ++i) {
            const Plan::End& e = p.ends[i];
            if (e.copy_to)
                copy_short(e.copy_to, staging_out[e.lane], e.count);
            if (ends)
                ends->ended(*e.run);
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
            cs_state[count] = started ? charstring_key : cs_state[l];
            marks[count] = marks[l];
            if (started)
                set_seen(watch, count, {});
            else
                move_watch(count, l);
            ++count;
        }
    }
};

}  // namespace

}  // namespace qxf

#endif
