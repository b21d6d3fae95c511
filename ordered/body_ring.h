// SPDX-License-Identifier: MIT
// The body ring: the one buffer that the bodies of every item in flight are
// taken from, and the bound on the memory a run holds.
#ifndef QXF_BODY_RING_H
#define QXF_BODY_RING_H

#include <cstddef>
#include <cstdint>

namespace qxf::ordered {

// Body bytes that may be held by the items read after the one being
// committed. A run under a limit on memory, on its one thread, holds fewer:
// where memory may run out, it needs as little as batches long enough for
// the cipher's lanes allow. A body larger than the ring is taken only when
// it is the only one held, so memory stays within the larger of the ring
// and the largest body, plus a small constant per item in flight and per
// thread.
constexpr std::size_t wide_ring = std::size_t(8) << 20;
constexpr std::size_t one_thread_ring = std::size_t(2) << 20;

// One item's share of the ring.
struct BodyShare {
    std::uint8_t* data = nullptr;  // null: none asked for, or none to be had
    std::size_t footprint = 0;     // bytes of the ring held, or of a body mapped alone
    std::size_t ring_end = 0;      // where the body ends in the ring
    bool alone = false;            // a body larger than the ring, mapped by itself
    bool first_use = true;         // its pages have never been used
};

// Items are taken and given back in the same order, so the oldest body is
// always the next one freed, and a run reuses the same pages for every body
// without a system call, holding exactly what it counts. A body larger than
// the ring is mapped alone, once nothing else is held, and the ring is given
// back meanwhile, so a run holds at most the larger of the two.
struct BodyRing {
    std::uint8_t* base = nullptr;  // mapped on first use
    std::size_t head = 0;          // where the next body goes
    std::size_t tail = 0;          // where the oldest held body starts
    std::size_t used = 0;          // bytes from tail to head, gaps included
    std::size_t touched = 0;       // the ring's pages below this are in memory
    std::size_t size = wide_ring;
    bool alone = false;            // a body mapped alone is held
};

// Whether a body of need bytes can be taken now; false when it must wait
// for older bodies to be given back.
bool body_fits(const BodyRing& ring, std::size_t need);

// Takes a body of need bytes once body_fits says it fits; share.data is
// null when it cannot be mapped.
void take_body(BodyRing& ring, BodyShare& share, std::size_t need);

// Gives back the oldest body; a share with no data holds nothing.
void give_back_body(BodyRing& ring, BodyShare& share);

// Unmaps the ring once every body is given back.
void release_ring(BodyRing& ring);

}  // namespace qxf::ordered

#endif
