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

struct Unit;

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
    // The work queue's link, under the lock.
    Item* next = nullptr;
};

// What a commit tells the unit: go on, or the item ended the run.
enum class Verdict { go_on, end };

// Items handed to the work step at once, and those of them whose work is
// done before the rest's.
struct Handed {
    Item* const* items;
    unsigned n;
    Unit* unit;
    std::uint32_t done = 0;  // bit i: items[i] was handed back early
};

// Hands items[i] of a batch back to the unit before the rest of its batch:
// its work is done, and another thread may commit it while the rest is
// worked on. The work step must not touch it after.
void hand_back(Handed& handed, unsigned i);

// The steps as the unit calls them, on its own items. A driver derives from
// StepsOf, over its item type, rather than from this.
class Steps {
public:
    // Called on the reading thread before the unit starts its first thread;
    // false keeps the run on the reading thread alone.
    virtual bool before_threads() = 0;
    virtual void work_on(Handed& handed, bool beside) = 0;
    virtual void show(Item& item) = 0;
    virtual Verdict commit_item(Item& item) = 0;
    virtual void discard_item(Item* item) = 0;

protected:
    ~Steps() = default;
};

// Items worked on together, as the driver's type.
template <class T>
class Batch {
public:
    explicit Batch(Handed& handed) : handed_(handed) {}
    unsigned size() const { return handed_.n; }
    T& operator[](unsigned i) const { return static_cast<T&>(*handed_.items[i]); }
    // Item i is done: see hand_back. Items not handed back are done when
    // work returns.
    void done(unsigned i) const { hand_back(handed_, i); }
    bool is_done(unsigned i) const { return handed_.done >> i & 1; }

private:
    Handed& handed_;
};

// The driver's steps over its item type T, which derives from Item: the
// one place where the unit's items become the driver's.
template <class T>
class StepsOf : public Steps {
    static_assert(std::is_base_of_v<Item, T>);

public:
    bool before_threads() override { return true; }
    // Works on items (in order, not always consecutive), on any thread,
    // without the lock. beside: on a worker thread, beside the reading one,
    // while earlier items may still be committed; not when the reading
    // thread works on them itself, their commits next.
    virtual void work(Batch<T> items, bool beside) = 0;
    // The item's line, once due. Called by the commit token holder, without
    // the lock, at most once per item and always before its commit.
    virtual void show_line(T&) {}
    // What the user sees of the item, in order: called by the commit token
    // holder without the lock. An item whose commit ends the process does
    // not return.
    virtual Verdict commit(T& item) = 0;
    // Frees an item after its commit; never called on the item that ends
    // the run, which stays the caller's.
    virtual void discard(T* item) { delete item; }

protected:
    ~StepsOf() = default;

private:
    void work_on(Handed& handed, bool beside) final { work(Batch<T>(handed), beside); }
    void show(Item& item) final { show_line(static_cast<T&>(item)); }
    Verdict commit_item(Item& item) final { return commit(static_cast<T&>(item)); }
    void discard_item(Item* item) final { discard(static_cast<T*>(item)); }
};

struct Limits {
    unsigned workers = 0;      // threads at most beside the reading one; 0 for none
    unsigned batch = 32;       // items handed over at once, at most batch_size
    unsigned in_flight = 1024; // items admitted and not committed, at most reorder_size
    std::size_t ring_bytes = wide_ring;  // the body ring
};

// Items worked on together at most: enough to keep every lane of the
// cipher kernel busy while lanes whose chain ends are refilled.
constexpr unsigned batch_size = 32;
static_assert(batch_size <= 32, "Handed::done holds a bit per item of a batch");
// Items in flight at once, however small: the size of the reorder ring.
constexpr unsigned reorder_size = 1024;
// Worker threads at most.
constexpr unsigned max_workers = 8;

// The unit. Fields marked "lock" are read and written under lock; those
// marked "token" only by the thread that holds the commit token (committing
// set under the lock); those marked "reader" only by the reading thread.
struct Unit {
    Steps* steps = nullptr;  // set by start, then only read
    Limits limits; // set by start, then only read
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // lock: an item was queued
    pthread_cond_t progress = PTHREAD_COND_INITIALIZER;  // lock: for the reading thread

    // The work queue, oldest first. lock.
    Item* head = nullptr;
    Item* tail = nullptr;
    unsigned queued = 0;
    unsigned idle = 0;       // workers waiting for an item
    bool closed = false;     // no more items will be queued

    // The reorder ring: items whose work is done, by serial. lock.
    Item* ready[reorder_size] = {};
    unsigned admitted = 0;   // items admitted so far
    unsigned committed = 0;  // serial of the next item to commit
    bool committing = false; // the commit token: a thread commits or shows
    bool finished = false;   // the item that ends the run is committed
    BodyRing ring;           // the bodies of items admitted and not committed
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

// A thread with a stack of the size the unit's threads need.
bool start_thread(pthread_t& thread, void* (*run)(void*), void* arg);

// Sets the unit up for a run; the body ring is mapped on first use.
void start(Unit& unit, Steps& steps, const Limits& limits);

// Admits the next item read: waits until it has a place in the reorder
// ring and need body bytes (0 for none) fit in the body ring, both freed
// as older items are committed; then gives it its body (item.body.data is
// null when need bytes cannot be had) and shows its line if it is due.
void admit(Unit& unit, Item& item, std::size_t need);

// The item is read whole: it joins the batch to be worked on.
void hand_over(Unit& unit, Item& item);

// The reading thread is about to wait for its input: what it has read is
// worked on and committed meanwhile, and a line that becomes due shows.
void stall(Unit& unit);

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
