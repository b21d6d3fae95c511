// SPDX-License-Identifier: MIT
// The bodies read where they lie of bodies.h.
#include "bodies.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "input.h"
#include "sysio.h"

namespace qxf::unpack {

namespace {

// Bodies start on a cache line of their own, so that no two threads'
// lanes ever share one.
constexpr std::size_t body_align = 64;

std::size_t aligned(std::size_t n)
{
    return (n + body_align - 1) & ~(body_align - 1);
}

void unmap(Arena& a)
{
    if (a.data)
        munmap(a.data, a.size);
    a = {};
}

// At least need bytes, and a slice's at first, as the ring was: pages
// are brought in as bodies first use them (see use), and a thread whose
// batches vary keeps one mapping. False when they cannot be had. What the
// arena held before is not kept.
bool fit(Arena& a, std::size_t need, std::size_t slice)
{
    if (need <= a.size)
        return true;
    unmap(a);
    std::size_t size = aligned(need > slice ? need : slice);
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED)
        return false;
    a.data = static_cast<qxf::byte*>(m);
    a.size = size;
    return true;
}

// The arena's bytes [at, at + n) are about to be written: pages never used
// before are faulted in at once, since one at a time costs more than the
// copy that fills them.
void use(Arena& a, std::size_t at, std::size_t n)
{
    if (at + n <= a.touched)
        return;
    sysio::populate_pages(a.data + a.touched, at + n - a.touched);
    a.touched = at + n;
}

// The spans of a rebuilt body moved with its size bytes from one buffer to
// another; a part that lies elsewhere (a trailer made of constant bytes)
// stays.
std::span<const qxf::byte> moved(std::span<const qxf::byte> part, const qxf::byte* from,
                                 std::size_t size, const qxf::byte* to)
{
    auto at = std::uintptr_t(part.data()), base = std::uintptr_t(from);
    if (part.empty() || at < base || at - base >= size)
        return part;
    return {to + (at - base), part.size()};
}

void move_font(qxf::RebuiltPfb& pfb, const qxf::byte* from, std::size_t size, const qxf::byte* to)
{
    pfb.plain = moved(pfb.plain, from, size, to);
    pfb.eexec = moved(pfb.eexec, from, size, to);
    pfb.trailer = moved(pfb.trailer, from, size, to);
}

}  // namespace

InPlaceBodies::~InPlaceBodies()
{
    for (unsigned i = 0; i < pooled_; ++i)
        unmap(pool_[i]);
    unmap(commit_);
}

Arena InPlaceBodies::take_arena()
{
    Arena a;
    pthread_mutex_lock(&lock);
    if (pooled_ > 0)
        a = pool_[--pooled_];
    pthread_mutex_unlock(&lock);
    return a;
}

// An arena grown past a slice for one large record is given back to the
// system at once: it would hold that record's memory for the rest of the
// run.
void InPlaceBodies::give_arena(Arena a)
{
    if (a.size > slice_)
        unmap(a);
    pthread_mutex_lock(&lock);
    if (a.data && pooled_ < sizeof pool_ / sizeof pool_[0])
        pool_[pooled_++] = a;
    else
        unmap(a);
    pthread_mutex_unlock(&lock);
}

// Reads the bodies of records [from, to) that have not failed into the
// arena; false when none is read. Where the arena cannot hold them they fail
// as a body that cannot be had does.
bool InPlaceBodies::read_slice(Arena& arena, ordered::Batch<Record>& records, unsigned from,
                               unsigned to)
{
    std::size_t bytes = 0;
    for (unsigned i = from; i < to; ++i)
        if (records[i].status == Failure::none)
            bytes += aligned(body_need(records[i]));
    if (bytes == 0)
        return false;
    bool room = fit(arena, bytes, slice_);
    std::size_t at = 0;
    for (unsigned i = from; i < to; ++i) {
        Record& r = records[i];
        if (r.status != Failure::none)
            continue;
        if (!room) {
            // Nothing is read for it, here or by the rebuild.
            r.status = Failure::out_of_memory;
            r.body_pending = false;
            continue;
        }
        use(arena, at, body_need(r));
        r.body.data = arena.data + at;
        r.body.first_use = false;
        at += aligned(body_need(r));
        read_pending_body(r);
    }
    return room;
}

void InPlaceBodies::let_go(Record& r)
{
    r.body.data = nullptr;
    r.let_go = true;
}

// A record of the slice not handed back: its body is let go, or, when its
// font is not written ahead, kept in a copy of its own while the budget
// lasts.
void InPlaceBodies::settle(Record& r)
{
    if (!r.body.data)
        return;
    std::size_t need = body_need(r);
    if (r.status == Failure::none && r.ahead.fd < 0 &&
        kept_.fetch_add(need, std::memory_order_relaxed) + need <= kept_budget) {
        auto* copy = static_cast<qxf::byte*>(std::malloc(need));
        if (copy) {
            std::memcpy(copy, r.body.data, need);
            move_font(r.pfb, r.body.data, need, copy);
            r.kept = copy;
            r.body.data = nullptr;
            return;
        }
    }
    if (r.status == Failure::none && r.ahead.fd < 0)
        kept_.fetch_sub(need, std::memory_order_relaxed);
    let_go(r);
}

void InPlaceBodies::committed(Record& r)
{
    if (commit_.size > slice_)
        unmap(commit_);
    if (!r.kept)
        return;
    std::free(r.kept);
    r.kept = nullptr;
    kept_.fetch_sub(body_need(r), std::memory_order_relaxed);
}

const qxf::RebuiltPfb* InPlaceBodies::font_again(Record& r, Failure& status)
{
    if (!r.let_go)
        return &r.pfb;
    if (!fit(commit_, body_need(r), slice_)) {
        status = Failure::out_of_memory;
        return nullptr;
    }
    use(commit_, 0, body_need(r));
    r.body.data = commit_.data;
    r.body.first_use = false;
    read_pending_body(r);
    if (r.status == Failure::none && r.token.length != 0)
        r.status = failure_of(qxf::expand_compact_body(r.body.data, r.length, r.token.view()));
    if (r.status == Failure::none)
        r.status = failure_of(qxf::rebuild_pfb(r.body.data, r.length, r.pfb));
    r.body.data = nullptr;
    status = r.status;
    if (status != Failure::none)
        return nullptr;
    r.let_go = false;
    return &r.pfb;
}

}  // namespace qxf::unpack
