// SPDX-License-Identifier: MIT
// The body ring of body_ring.h: places in one mapping, taken and given back
// in order.
#include "body_ring.h"

#include <sys/mman.h>

namespace qxf::ordered {

namespace {

constexpr std::size_t body_alignment = 64;

std::size_t aligned(std::size_t n)
{
    return n > SIZE_MAX - body_alignment ? SIZE_MAX : (n + body_alignment - 1) & ~(body_alignment - 1);
}

// Where a body of need bytes fits in the ring now, and the gap left at the
// ring's end to put it at the start; false when it must wait.
bool place(const BodyRing& ring, std::size_t need, std::size_t& at, std::size_t& gap)
{
    std::size_t size = aligned(need);
    gap = 0;
    at = 0;
    if (ring.alone)
        return false;
    if (ring.used == 0)
        return true;
    if (size > ring.size)
        return false;
    if (ring.head > ring.tail || ring.used < ring.size) {
        if (ring.head >= ring.tail && size <= ring.size - ring.head) {
            at = ring.head;
            return true;
        }
        if (ring.head >= ring.tail && size <= ring.tail) {
            gap = ring.size - ring.head;
            return true;
        }
        if (ring.head < ring.tail && size <= ring.tail - ring.head) {
            at = ring.head;
            return true;
        }
    }
    return false;
}

void* map(std::size_t size)
{
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return m == MAP_FAILED ? nullptr : m;
}

}  // namespace

bool body_fits(const BodyRing& ring, std::size_t need)
{
    std::size_t at, gap;
    return place(ring, need, at, gap);
}

void take_body(BodyRing& ring, BodyShare& share, std::size_t need)
{
    std::size_t at = 0, gap = 0;
    place(ring, need, at, gap);
    std::size_t size = aligned(need);
    share.data = nullptr;
    if (size > ring.size) {
        if (ring.base) {
            munmap(ring.base, ring.size);
            ring.base = nullptr;
            ring.touched = 0;
        }
        share.data = static_cast<std::uint8_t*>(map(need));
        if (!share.data)
            return;
        share.alone = true;
        share.footprint = need;
        ring.alone = true;
        return;
    }
    if (!ring.base) {
        void* m = map(ring.size);
        // Where the wide ring cannot be had, the one of a run of one thread
        // may still be: nothing is held when the ring is mapped, so it can
        // shrink now, and the reading thread then waits for room more often.
        if (!m && ring.size > one_thread_ring && size <= one_thread_ring) {
            ring.size = one_thread_ring;
            m = map(ring.size);
        }
        if (!m)
            return;
        ring.base = static_cast<std::uint8_t*>(m);
    }
    if (ring.used == 0)
        ring.tail = 0;
    share.footprint = gap + size;
    ring.used += share.footprint;
    ring.head = at + size;
    // Pages a body used before are in memory: faulting them in again in
    // one call would only walk the page tables.
    share.first_use = ring.head > ring.touched;
    if (share.first_use)
        ring.touched = ring.head;
    share.ring_end = ring.head;
    share.data = ring.base + at;
}

void give_back_body(BodyRing& ring, BodyShare& share)
{
    if (!share.data)
        return;
    if (share.alone) {
        munmap(share.data, share.footprint);
        ring.alone = false;
        return;
    }
    ring.used -= share.footprint;
    ring.tail = share.ring_end;
    if (ring.used == 0)
        ring.head = ring.tail = 0;
}

void release_ring(BodyRing& ring)
{
    if (ring.base)
        munmap(ring.base, ring.size);
    ring.base = nullptr;
    ring.touched = 0;
}

}  // namespace qxf::ordered
