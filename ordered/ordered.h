// SPDX-License-Identifier: MIT
// The ordered unit: one thread reads items in order and hands them over;
// workers work on them side by side, several at a time, or the reading
// thread does it itself when no worker runs; and each item is committed
// (what the user sees of it) strictly in order, once every earlier item is
// committed. What a user sees is what one item after another gives.
//
// The unit is generic over the work: the driver gives it its steps, typed
// over its own item type, which the unit calls down into and which never
// call up into the unit, but for handing an item of a batch back early
// through the batch itself. It knows nothing of files or of the process: a
// run on one core runs the same loop with no worker thread.
#ifndef QXF_ORDERED_H
#define QXF_ORDERED_H

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>

#include "body_ring.h"

namespace qxf::ordered {

class Unit;

// What the unit keeps of one item; the driver's item type derives from it.
struct Item {
    // Set by admit on the reading thread, under the lock; read by all after.
    unsigned serial = 0;
    // Set by the driver before admit: the item has a line that is due as
    // soon as every earlier item is committed, even before its work is done.
    bool has_line = false;
    // Only the thread that holds the commit token writes or reads it.
    bool line_shown = false;
    // Set by admit under the lock; given back by the commit token holder
    // under the lock.
    BodyShare body;
    // Set by the driver before hand_over: what working on it weighs (its
    // bytes), against Limits::batch_weight.
    std::size_t weight = 0;
    // The work queue's link, under the lock.
    Item* next = nullptr;
};

// What a commit tells the unit: go on, or the item ended the run.
enum class Verdict { go_on, end };

// Items worked on together at most: enough to keep every lane of the
// cipher kernel busy while lanes whose chain ends are refilled. A worker
// takes fewer at once (worker_batch), so that the others get a share; a run
// of one thread may hand over all of them.
constexpr unsigned batch_size = 128;
constexpr unsigned worker_batch = 32;
// Items in flight at once, however small: the size of the reorder ring.
constexpr unsigned reorder_size = 1024;
// Worker threads at most. More were measured slower on 15 cores: beyond
// about 8 the commit in order and the file system's own locks are the
// limit, and each thread more only adds to the waiting.
constexpr unsigned max_workers = 8;

template <class T>
class StepsOf;

// One bit per item of a batch: those handed back early.
struct DoneBits {
    std::uint64_t word[(batch_size + 63) / 64] = {};
    bool test(unsigned i) const { return word[i / 64] >> (i % 64) & 1; }
    void set(unsigned i) { word[i / 64] |= std::uint64_t(1) << (i % 64); }
};

// The items handed to the work step at once, as the driver's type T. The
// unit makes it for one call of the work step; only that call uses it.
template <class T>
class Batch {
public:
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    unsigned size() const { return n_; }
    T& operator[](unsigned i) const { return static_cast<T&>(*items_[i]); }
    // Item i's work is done before the rest's: it goes back to the unit at
    // once, and another thread may commit it while the rest is worked on.
    // The work step must not touch it after. A second call for the same
    // item does nothing, since the item may be committed and freed by then.
    // Items not handed back so are done when the work step returns.
    void done(unsigned i);
    bool is_done(unsigned i) const { return done_.test(i); }

private:
    friend class StepsOf<T>;
    Batch(Unit& unit, Item* const* items, unsigned n) : unit_(unit), items_(items), n_(n) {}
    Unit& unit_;
    Item* const* items_;
    unsigned n_;
    DoneBits done_;  // bit i: items_[i] was handed back early
};

// The steps as the unit calls them, on its own items. A driver derives from
// StepsOf, over its item type, rather than from this.
class Steps {
public:
    // Called on the reading thread before the unit starts its first thread;
    // false keeps the run on the reading thread alone.
    virtual bool before_threads() = 0;
    // Works on items[0, n); returns the bits of those handed back early.
    virtual DoneBits work_on(Unit& unit, Item* const* items, unsigned n) = 0;
    virtual void show(Item& item) = 0;
    virtual Verdict commit_item(Item& item) = 0;
    virtual void discard_item(Item* item) = 0;

protected:
    ~Steps() = default;
};

// The driver's steps over its item type T, which derives from Item: the
// one place where the unit's items become the driver's.
template <class T>
class StepsOf : public Steps {
    static_assert(std::is_base_of_v<Item, T>);

public:
    bool before_threads() override { return true; }
    // Works on items (in order, not always consecutive), on any thread,
    // without the lock: on a worker, while earlier items may be committed
    // meanwhile, or on the reading thread when no worker runs.
    virtual void work(Batch<T>& items) = 0;
    // The item's line, once due. Called by the commit token holder, without
    // the lock, at most once per item and always before its commit.
    virtual void show_line(T&) {}
    // What the user sees of the item, in order: called by the commit token
    // holder without the lock. An item whose commit ends the process does
    // not return. A commit may wait for work in progress, on other items of
    // a batch at work (what that work holds, such as room or descriptors,
    // is given back when it returns): so the unit never commits on a
    // thread that holds a batch at work, and a work step never waits for a
    // commit.
    virtual Verdict commit(T& item) = 0;
    // Frees an item after its commit; never called on the item that ends
    // the run, which stays the caller's.
    virtual void discard(T* item) { delete item; }

protected:
    ~StepsOf() = default;

private:
    DoneBits work_on(Unit& unit, Item* const* items, unsigned n) final
    {
        Batch<T> batch(unit, items, n);
        work(batch);
        return batch.done_;
    }
    void show(Item& item) final { show_line(static_cast<T&>(item)); }
    Verdict commit_item(Item& item) final { return commit(static_cast<T&>(item)); }
    void discard_item(Item* item) final { discard(static_cast<T*>(item)); }
};

struct Limits {
    unsigned workers = 0;                // threads at most beside the reading one; 0 for none
    unsigned batch = worker_batch;       // items handed over at once, at most batch_size
    unsigned in_flight = 1024;           // items admitted and not committed, at most reorder_size
    std::size_t ring_bytes = wide_ring;  // the body ring
    // The weight of the items a worker takes at once, unless the first
    // alone weighs more; 0 for no bound.
    std::size_t batch_weight = 0;
};

// The unit. A driver makes one, and touches it only through the calls
// below. Fields marked "lock" are read and written under lock; those
// marked "token" only by the thread that holds the commit token
// (committing set under the lock); those marked "reader" only by the
// reading thread.
class Unit {
public:
    Unit() = default;
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

private:
    friend void start(Unit&, Steps&, const Limits&);
    friend void admit(Unit&, Item&, std::size_t);
    friend void hand_over(Unit&, Item&);
    friend void dispatch(Unit&);
    friend void finish(Unit&, Item&);
    friend void release(Unit&);
    template <class>
    friend class Batch;
    struct Core;  // the unit's own steps, in ordered.cpp

    // Hands item back before the rest of its batch (Batch::done).
    void hand_back(Item& item);

    Steps* steps = nullptr;  // set by start, then only read
    Limits limits;           // set by start, then only read
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // lock: an item was queued
    pthread_cond_t progress = PTHREAD_COND_INITIALIZER;  // lock: for the reading thread

    // The work queue, oldest first. lock.
    Item* head = nullptr;
    Item* tail = nullptr;
    unsigned queued = 0;
    unsigned idle = 0;    // workers waiting for an item
    bool closed = false;  // no more items will be queued

    // The reorder ring: items whose work is done, by serial. lock.
    Item* ready[reorder_size] = {};
    unsigned admitted = 0;    // items admitted so far
    unsigned committed = 0;   // serial of the next item to commit
    bool committing = false;  // the commit token: a thread commits or shows
    bool finished = false;    // the item that ends the run is committed
    BodyRing ring;            // the bodies of items admitted and not committed
    // The item the reading thread is reading: its line is due once every
    // earlier item is committed, before it is read whole.
    Item* arriving = nullptr;

    // Read whole and not yet handed to the workers. reader.
    Item* pending[batch_size] = {};
    unsigned held = 0;

    // Threads: started and joined by the reading thread only. reader.
    unsigned started = 0;
    bool cannot_start = false;
    pthread_t threads[max_workers];
};

template <class T>
void Batch<T>::done(unsigned i)
{
    if (is_done(i))
        return;
    done_.set(i);
    unit_.hand_back(*items_[i]);
}

// Sets the unit up for a run; the body ring is mapped on first use.
void start(Unit& unit, Steps& steps, const Limits& limits);

// Admits the next item read: waits until it has a place in the reorder
// ring and need body bytes (0 for none) fit in the body ring, both freed
// as older items are committed; then gives it its body (item.body.data is
// null when need bytes cannot be had) and shows its line if it is due.
void admit(Unit& unit, Item& item, std::size_t need);

// The item is read whole: it joins the batch to be worked on.
void hand_over(Unit& unit, Item& item);

// Dispatches what is pending: the items read whole so far go to be worked
// on now, not once a batch is full. The reading thread calls it before it
// waits for its input, so that what it has read is worked on and committed
// meanwhile, and a line that becomes due shows.
void dispatch(Unit& unit);

// The item that ends the run (end of input, or a failure that needs no
// work) is committed in its turn; returns once it is, with every worker
// joined. item stays the caller's.
void finish(Unit& unit, Item& item);

// The item that ends the run by a failure found while reading, which needs
// no work: committed in its turn, and its commit ends the process.
template <class T>
[[noreturn]] void fail_in_turn(Unit& unit, T& item)
{
    finish(unit, item);
    std::abort();  // a commit that was to end the process returned
}

// After finish: gives back the memory the unit holds, for a process that
// goes on after the run.
void release(Unit& unit);

// A fresh item for the next one read, or, when there is no memory for one,
// the end of the run in no_memory's turn, whose commit ends the process.
template <class T>
T& next_item(Unit& unit, T& no_memory)
{
    T* item = new (std::nothrow) T;
    if (!item) {
        admit(unit, no_memory, 0);
        fail_in_turn(unit, no_memory);
    }
    return *item;
}

}  // namespace qxf::ordered

#endif
