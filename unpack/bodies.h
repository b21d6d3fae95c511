// SPDX-License-Identifier: MIT
// Bodies read where they lie. From a regular file, while unpacking, a
// record's body is not held from its admission to its commit: the thread
// that rebuilds it reads it at its offset into memory of its own, and lets
// it go once its font is written ahead. A font that could not be written
// ahead is kept until its commit, within a budget; past that it is let go
// too, and read and rebuilt again in its turn if its commit needs it, as
// one whose file written ahead had to be given up does. What is in flight
// is then bounded by the files written ahead and a count, not by the bytes
// of a ring, and many threads rebuild at once however large the fonts.
#ifndef QXF_BODIES_H
#define QXF_BODIES_H

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "ordered.h"
#include "unpack_failures.h"
#include "unpack_record.h"

namespace qxf::unpack {

// Body bytes that one thread reads for one pass of its lanes, unless one
// record alone is larger: on several cores, the workers' batches share
// workers_bodies; on one, as much as the ring held.
constexpr std::size_t workers_bodies = std::size_t(16) << 20;
constexpr std::size_t one_thread_slice_bytes = ordered::wide_ring;
// Bytes of rebuilt bodies kept until their commit, for fonts that could not
// be written ahead: the ring's bound, which such a font had before.
constexpr std::size_t kept_budget = ordered::wide_ring;
// Files written ahead below which bodies are held in the ring instead: with
// fewer records in flight the threads would wait for the commit.
constexpr unsigned in_place_least_files = 64;

// The memory one rebuilding thread reads bodies into, kept from one batch
// to the next so that its pages stay in memory.
struct Arena {
    qxf::byte* data = nullptr;
    std::size_t size = 0;
    std::size_t touched = 0;  // the pages below this are in memory
};

// A run's bodies read where they lie: the arenas of the threads that
// rebuild, the budget of the bodies kept, and the commit's own arena for a
// body read again. Fields marked "lock" are read and written under lock;
// "token" only by the commit token's holder.
class InPlaceBodies {
public:
    InPlaceBodies() = default;
    InPlaceBodies(const InPlaceBodies&) = delete;
    InPlaceBodies& operator=(const InPlaceBodies&) = delete;
    ~InPlaceBodies();

    // Body bytes a thread reads at once (one_thread_slice_bytes by
    // default); set before the run.
    void set_slice(std::size_t bytes) { slice_ = bytes; }

    // Rebuilds the records of a batch, read where they lie, a slice of
    // them at a time: rebuild(from, to) rebuilds records [from, to) whose
    // bodies have been read, and may hand any of them back once its font is
    // written ahead and let_go has let its body go.
    template <class Rebuild>
    void work(ordered::Batch<Record>& records, Rebuild rebuild);

    // The record's font is written ahead: its body goes, and pfb with it.
    static void let_go(Record& r);

    // The font of a record whose body was let go, read again at its offset
    // and rebuilt alone into the commit's arena; null, with status set,
    // when that fails (the stream changed, or memory ran out). token.
    const qxf::RebuiltPfb* font_again(Record& r, Failure& status);

    // The record's commit is done with its font: a kept body is freed, and
    // the commit's arena too when it grew past a slice for a large record.
    // token.
    void committed(Record& r);

private:
    Arena take_arena();
    void give_arena(Arena arena);
    bool read_slice(Arena& arena, ordered::Batch<Record>& records, unsigned from, unsigned to);
    void settle(Record& r);

    std::size_t slice_ = one_thread_slice_bytes;  // set before the run, then only read
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // lock: arenas between batches, one per thread that may rebuild.
    Arena pool_[ordered::max_workers + 1];
    unsigned pooled_ = 0;
    std::atomic<std::size_t> kept_{0};
    Arena commit_;  // token
};

template <class Rebuild>
void InPlaceBodies::work(ordered::Batch<Record>& records, Rebuild rebuild)
{
    Arena arena = take_arena();
    unsigned n = records.size();
    for (unsigned from = 0, to = 0; from < n; from = to) {
        std::size_t bytes = 0;
        to = from;
        while (to < n && (to == from || bytes + body_need(records[to]) <= slice_))
            bytes += body_need(records[to++]);
        if (read_slice(arena, records, from, to))
            rebuild(from, to);
        for (unsigned i = from; i < to; ++i)
            if (!records.is_done(i))
                settle(records[i]);
    }
    give_arena(arena);
}

}  // namespace qxf::unpack

#endif
