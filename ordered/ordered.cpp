// SPDX-License-Identifier: MIT
// The ordered unit of ordered.h: the work queue and its workers, the
// reorder ring and the commit in order, and the line that is due.
#include "ordered.h"

#include "thread.h"

namespace qxf::ordered {

namespace {

// Items a worker takes at once when that many wait.
constexpr unsigned least_taken = 4;

}  // namespace

// The unit's own steps, with the lock held where they say so.
struct Unit::Core {
    static void commit_in_order(Unit& u);
    static void join_ring(Unit& u, Item* const* items, unsigned n, const DoneBits& done);
    static void commit_or_wait(Unit& u);
    static void* worker(void* arg);
    static bool start_worker(Unit& u);
    static void dispatch(Unit& u);
};

// Commits every ready item in order, and shows the line of the item being
// read once it is due. Whichever thread finds the next item ready takes the
// commit token and commits it and every ready one after it: no thread ever
// sleeps waiting for its turn, and a commit is never delayed by a thread
// wake-up. What the user sees is written without the lock, so a slow
// terminal or disk stalls no worker, and in order all the same, since only
// the token's holder writes. Called with the lock held; returns with it
// held.
void Unit::Core::commit_in_order(Unit& u)
{
    if (u.committing)
        return;
    u.committing = true;
    for (;;) {
        Item*& slot = u.ready[u.committed % reorder_size];
        Item* ready = slot;
        // An item's line is due once every earlier item is committed.
        Item* due = ready                                             ? ready
                    : u.arriving && u.arriving->serial == u.committed ? u.arriving
                                                                      : nullptr;
        if (!due)
            break;
        bool line = due->has_line && !due->line_shown;
        if (!line && !ready)
            break;
        slot = nullptr;
        pthread_mutex_unlock(&u.lock);
        if (line) {
            u.steps->show(*due);
            due->line_shown = true;
        }
        bool more = !ready || u.steps->commit_item(*ready) == Verdict::go_on;
        pthread_mutex_lock(&u.lock);
        if (!ready)
            continue;
        give_back_body(u.ring, ready->body);
        ++u.committed;
        // The reading thread may wait for room: once half the ring is free
        // it reads on while the rest is committed, or the ring would drain
        // and refill in turns, never both at once (a tenth off a list run
        // on 8 cores, where the output is the limit).
        if (2 * u.ring.used <= u.ring.size)
            pthread_cond_signal(&u.progress);
        if (u.arriving == ready)
            u.arriving = nullptr;
        if (!more) {
            u.finished = true;
            break;
        }
        u.steps->discard_item(ready);
    }
    u.committing = false;
    pthread_cond_signal(&u.progress);
}

// All the items of a batch not handed back already join the ring before any
// is committed. Called with the lock held; returns with it held.
void Unit::Core::join_ring(Unit& u, Item* const* items, unsigned n, const DoneBits& done)
{
    for (unsigned i = 0; i < n; ++i)
        if (!done.test(i))
            u.ready[items[i]->serial % reorder_size] = items[i];
    commit_in_order(u);
}

// The reading thread waits for progress: when the next item to commit is
// ready and nobody commits, it commits rather than sleep, since a worker
// that handed that item back early works on. Called with the lock held;
// returns with it held.
void Unit::Core::commit_or_wait(Unit& u)
{
    if (!u.committing && u.ready[u.committed % reorder_size])
        commit_in_order(u);
    else
        pthread_cond_wait(&u.progress, &u.lock);
}

void* Unit::Core::worker(void* arg)
{
    Unit& u = *static_cast<Unit*>(arg);
    pthread_mutex_lock(&u.lock);
    for (;;) {
        while (!u.head && !u.closed) {
            ++u.idle;
            pthread_cond_wait(&u.work, &u.lock);
            --u.idle;
        }
        if (!u.head)
            break;
        // Several waiting items are worked on together, leaving a share for
        // each idle worker; but no fewer than a few, since the cipher kernel
        // steps one chain hardly faster than the plain loop does.
        unsigned take = (u.queued + u.idle) / (u.idle + 1);
        if (take < least_taken)
            take = u.queued < least_taken ? u.queued : least_taken;
        if (take > worker_batch)
            take = worker_batch;
        Item* items[worker_batch];
        // A batch as heavy as a worker can take through its lanes at once:
        // what waits behind a heavier one waits for all of it.
        std::size_t weight = 0;
        for (unsigned i = 0; i < take; ++i) {
            if (i > 0 && u.limits.batch_weight != 0 &&
                weight + u.head->weight > u.limits.batch_weight) {
                take = i;
                break;
            }
            weight += u.head->weight;
            items[i] = u.head;
            u.head = u.head->next;
        }
        if (!u.head)
            u.tail = nullptr;
        u.queued -= take;
        pthread_mutex_unlock(&u.lock);
        DoneBits done = u.steps->work_on(u, items, take);
        pthread_mutex_lock(&u.lock);
        join_ring(u, items, take, done);
    }
    pthread_mutex_unlock(&u.lock);
    return nullptr;
}

// Starts one more worker, once the driver has made ready for threads
// before the first. False when no thread can be started.
bool Unit::Core::start_worker(Unit& u)
{
    if (u.cannot_start)
        return false;
    if (u.started == 0 && !u.steps->before_threads()) {
        u.cannot_start = true;
        return false;
    }
    if (!sysio::start_thread(u.threads[u.started], worker, &u)) {
        u.cannot_start = true;
        return false;
    }
    ++u.started;
    return true;
}

// Hands the items read whole to the workers, starting one if none is idle.
// Workers start one at a time, so a short run starts few threads or none:
// starting one costs about what working on a small item does. A first item
// alone, and every item when no thread runs, is worked on right here.
void Unit::Core::dispatch(Unit& u)
{
    unsigned n = u.held;
    if (n == 0)
        return;
    u.held = 0;
    Item* const* items = u.pending;
    pthread_mutex_lock(&u.lock);
    bool want = (n > 1 || items[0]->serial > 0) && u.idle == 0 && u.started < u.limits.workers;
    pthread_mutex_unlock(&u.lock);
    if (want)
        start_worker(u);
    if (u.started == 0) {
        DoneBits done = u.steps->work_on(u, items, n);
        pthread_mutex_lock(&u.lock);
        join_ring(u, items, n, done);
        pthread_mutex_unlock(&u.lock);
        return;
    }
    pthread_mutex_lock(&u.lock);
    for (unsigned i = 0; i < n; ++i) {
        items[i]->next = nullptr;
        if (u.tail)
            u.tail->next = items[i];
        else
            u.head = items[i];
        u.tail = items[i];
    }
    u.queued += n;
    if (n > 1)
        pthread_cond_broadcast(&u.work);
    else
        pthread_cond_signal(&u.work);
    pthread_mutex_unlock(&u.lock);
}

void Unit::hand_back(Item& item)
{
    pthread_mutex_lock(&lock);
    ready[item.serial % reorder_size] = &item;
    // The worker goes on with its batch and only wakes the reading thread,
    // which commits the item if it is next and the reading thread waits: a
    // commit may wait for work in progress, this batch's among it.
    if (item.serial == committed)
        pthread_cond_signal(&progress);
    pthread_mutex_unlock(&lock);
}

void start(Unit& u, Steps& steps, const Limits& limits)
{
    u.steps = &steps;
    u.limits = limits;
    if (u.limits.workers > max_workers)
        u.limits.workers = max_workers;
    if (u.limits.batch == 0)
        u.limits.batch = worker_batch;
    if (u.limits.batch > batch_size)
        u.limits.batch = batch_size;
    if (u.limits.in_flight == 0 || u.limits.in_flight > reorder_size)
        u.limits.in_flight = reorder_size;
    u.ring.size = u.limits.ring_bytes;
}

void admit(Unit& u, Item& item, std::size_t need)
{
    pthread_mutex_lock(&u.lock);
    while (u.admitted - u.committed >= u.limits.in_flight ||
           (need > 0 && !body_fits(u.ring, need))) {
        // Room comes only from items committed: those read must be on
        // their way first.
        if (u.held > 0) {
            pthread_mutex_unlock(&u.lock);
            Unit::Core::dispatch(u);
            pthread_mutex_lock(&u.lock);
            continue;
        }
        Unit::Core::commit_or_wait(u);
    }
    item.serial = u.admitted++;
    if (need > 0)
        take_body(u.ring, item.body, need);
    if (item.has_line) {
        u.arriving = &item;
        Unit::Core::commit_in_order(u);
    }
    pthread_mutex_unlock(&u.lock);
}

void hand_over(Unit& u, Item& item)
{
    u.pending[u.held++] = &item;
    if (u.held == u.limits.batch)
        Unit::Core::dispatch(u);
}

void dispatch(Unit& u)
{
    Unit::Core::dispatch(u);
}

void finish(Unit& u, Item& item)
{
    Unit::Core::dispatch(u);
    pthread_mutex_lock(&u.lock);
    Item* last = &item;
    Unit::Core::join_ring(u, &last, 1, DoneBits{});
    while (!u.finished)
        Unit::Core::commit_or_wait(u);
    u.closed = true;
    pthread_cond_broadcast(&u.work);
    pthread_mutex_unlock(&u.lock);
    for (unsigned i = 0; i < u.started; ++i)
        pthread_join(u.threads[i], nullptr);
}

void release(Unit& u)
{
    release_ring(u.ring);
}

}  // namespace qxf::ordered
