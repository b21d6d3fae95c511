// SPDX-License-Identifier: MIT
// The queue of the many-run encryption: the runs waiting for a lane, longest
// first. Private to runs.cpp, through lanes.h: internal linkage, as there.
#ifndef QXF_CIPHER_QUEUE_H
#define QXF_CIPHER_QUEUE_H

#include <bit>
#include <cstddef>
#include <cstdint>

#include "cipher.h"

namespace qxf {

namespace {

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

    // lanes: the most that step at once, whose share of the work sets
    // which runs are long.
    Queue(CipherRun* runs, std::size_t n, std::size_t lanes) : runs_(runs), n_(n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            total_ += runs[i].count;
            waiting_ += runs[i].count != 0;
        }
        floor_ = total_ / (8 * lanes) + 1;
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
        return count < floor_ ? 0
                              : unsigned(std::bit_width(count) < 63 ? std::bit_width(count) : 63);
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

}  // namespace

}  // namespace qxf

#endif
