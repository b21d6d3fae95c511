// The ordered unit: one thread reads items in order and hands them over;
// workers work on them side by side, several at a time, or the reading
// thread does it itself when no worker runs; and each item is committed
// (what the user sees of it) strictly in order, once every earlier item is
// committed. What a user sees is what one item after another gives.
//
// The unit is generic over the work: the driver gives it four steps, which
// the unit calls down into and which never call up into the unit but for
// release_ahead from a commit. A run on one core runs the same loop with no
// worker thread.
#ifndef QXF_ORDERED_H
#define QXF_ORDERED_H

#include <pthread.h>

#include <cstddef>

#include "body_ring.h"
#include "signals.h"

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
    // A file that the work wrote ahead, or -1. Set by the worker before the
    // item is ready; then changed only under the lock (release_ahead) or by
    // the commit, which owns the item.
    int ahead = -1;
    // The work queue's link, under the lock.
    Item* next = nullptr;
};

// The driver's steps. context is passed to each as it is.
struct Steps {
    void* context = nullptr;
    // Works on items[0, n) (in order, not always consecutive), on any thread,
    // without the lock. May write up to ahead_room files ahead, each in
    // its item's ahead; returns how many it wrote.
    unsigned (*work)(void* context, Item* const* items, unsigned n, unsigned ahead_room) = nullptr;
    // The item's line, once due. Called by the commit token holder, without
    // the lock, at most once per item and always before its commit.
    void (*show_line)(void* context, Item& item) = nullptr;
    // What the user sees of the item, in order: called by the commit token
    // holder without the lock. Returns false once the item that ends the run
    // is committed. An item whose commit ends the process need not return.
    bool (*commit)(void* context, Unit& unit, Item& item) = nullptr;
    // Frees an item after its commit; never called on the item that ends
    // the run, which stays the caller's.
    void (*discard)(void* context, Item* item) = nullptr;
};

struct Limits {
    unsigned workers = 0;      // threads at most beside the reading one; 0 for none
    unsigned batch = 32;       // items handed over at once, at most batch_size
    unsigned in_flight = 1024; // items admitted and not committed, at most reorder_size
    unsigned ahead_files = 0;  // files written ahead at most; 0 for none
    std::size_t ring_bytes = wide_ring;  // the body ring
    bool watch_signals = false;  // take the ending signals on a thread of their own
};

// Items worked on together at most: enough to keep every lane of the
// cipher kernel busy while lanes whose chain ends are refilled.
constexpr unsigned batch_size = 32;
// Items in flight at once, however small: the size of the reorder ring.
constexpr unsigned reorder_size = 1024;
// Worker threads at most.
constexpr unsigned max_workers = 8;

// The unit. Fields marked "lock" are read and written under lock; those
// marked "token" only by the thread that holds the commit token (committing
// set under the lock); those marked "reader" only by the reading thread.
struct Unit {
    Steps steps;   // set by start, then only read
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
    SignalWatch watch;  // stands until the process ends
    // &watch.exit_lock once its thread runs: set before the first worker
    // starts, so every commit reads it without the lock.
    pthread_mutex_t* exit_lock = nullptr;

    // Files written ahead, one descriptor each. lock.
    unsigned ahead_held = 0;     // descriptors held or reserved by workers
    unsigned writing_ahead = 0;  // batches between taking and joining the ring
    bool no_ahead = false;       // once the files ahead had to be released
    pthread_cond_t ahead_done = PTHREAD_COND_INITIALIZER;
};

// Worker threads a run may start here: one per core the process may use,
// at most max_workers, and none on one core. Threads, their stacks and a
// wider body ring cost address space that one thread does not need: under
// a limit on it a run keeps to one thread, so that it fails, if at all,
// where a run on one core fails, with the same files left.
unsigned workers_allowed();

// Whether a limit on the address space or the data size is set.
bool memory_limited();

// Descriptors a run may hold open for its items at once, at most most:
// few enough to stay well inside the descriptor limit, and none when it is
// low.
unsigned spare_descriptors(unsigned most);

// Sets the unit up for a run; the body ring is mapped on first use.
void start(Unit& unit, const Steps& steps, const Limits& limits);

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

// After finish: gives back the memory the unit holds, for a process that
// goes on after the run.
void release(Unit& unit);

// Closes the files written ahead by every item after the one being
// committed, which frees what they hold, and writes nothing ahead from then
// on. Called by a commit; true if there were any.
bool release_ahead(Unit& unit);

// The lock that the thread taking the ending signals holds before it ends
// the run, or null when no such thread runs. For a commit.
pthread_mutex_t* exit_lock(Unit& unit);

// Ends the process with status, not while an ending signal is being taken.
[[noreturn]] void exit_run(Unit& unit, int status);

}  // namespace qxf::ordered

#endif
