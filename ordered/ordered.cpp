// SPDX-License-Identifier: MIT
// The ordered unit of ordered.h: the work queue and its workers, the
// reorder ring and the commit in order, and the line that is due.
#include "ordered.h"

namespace qxf::ordered {

namespace {

// What a thread holds: an item's state, a path or two, stdio's formatting.
constexpr std::size_t thread_stack = std::size_t(256) << 10;

// Items a worker takes at once when that many wait.
constexpr unsigned least_taken = 4;

// Commits every ready item in order, and shows the line of the item being
// read once it is due. Whichever thread finds the next item ready takes the
// commit token and commits it and every ready one after it: no thread ever
// sleeps waiting for its turn, and a commit is never delayed by a thread
// wake-up. What the user sees is written without the lock, so a slow
// terminal or disk stalls no worker, and in order all the same, since only
// the token's holder writes. Called with the lock held; returns with it
// held.
void commit_in_order(Unit& u)
{
    if (u.committing)
        return;
    u.committing = true;
    for (;;) {
        Item*& slot = u.ready[u.committed % reorder_size];
        Item* ready = slot;
        // An item's line is due once every earlier item is committed.
        Item* due = ready ? ready : u.arriving && u.arriving->serial == u.committed ? u.arriving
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
void join_ring(Unit& u, const Handed& h)
{
    for (unsigned i = 0; i < h.n; ++i)
        if (!(h.done >> i & 1))
            u.ready[h.items[i]->serial % reorder_size] = h.items[i];
    commit_in_order(u);
}

// The reading thread waits for progress: when the next item to commit is
// ready and nobody commits, it commits rather than sleep, since a worker
// that handed that item back early works on. Called with the lock held;
// returns with it held.
void commit_or_wait(Unit& u)
{
    if (!u.committing && u.ready[u.committed % reorder_size])
        commit_in_order(u);
    else
        pthread_cond_wait(&u.progress, &u.lock);
}

void* worker(void* arg)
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
        if (take > batch_size)
            take = batch_size;
        Item* items[batch_size];
        for (unsigned i = 0; i < take; ++i) {
            items[i] = u.head;
            u.head = u.head->next;
        }
        if (!u.head)
            u.tail = nullptr;
        u.queued -= take;
        pthread_mutex_unlock(&u.lock);
        Handed handed{items, take, &u};
        u.steps->work_on(handed, true);
        pthread_mutex_lock(&u.lock);
        join_ring(u, handed);
    }
    pthread_mutex_unlock(&u.lock);
    return nullptr;
}

// Starts one more worker, once the driver has made ready for threads
// before the first. False when no thread can be started.
bool start_worker(Unit& u)
{
    if (u.cannot_start)
        return false;
    if (u.started == 0 && !u.steps->before_threads()) {
        u.cannot_start = true;
        return false;
    }
    if (!start_thread(u.threads[u.started], worker, &u)) {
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
void dispatch(Unit& u)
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
        Handed handed{items, n, &u};
        u.steps->work_on(handed, false);
        pthread_mutex_lock(&u.lock);
        join_ring(u, handed);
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

}  // namespace

void hand_back(Handed& h, unsigned i)
{
    Unit& u = *h.unit;
    Item* item = h.items[i];
    h.done |= std::uint32_t(1) << i;
    pthread_mutex_lock(&u.lock);
    u.ready[item->serial % reorder_size] = item;
    // The worker goes on with its batch and wakes the reading thread, which
    // commits the item if it is next and the reading thread waits. Nobody
    // commits while holding a batch at work, whose steps may still hold
    // what a commit must wait for.
    if (item->serial == u.committed)
        pthread_cond_signal(&u.progress);
    pthread_mutex_unlock(&u.lock);
}

bool start_thread(pthread_t& thread, void* (*run)(void*), void* arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, thread_stack);
    bool started = pthread_create(&thread, &attr, run, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

void start(Unit& u, Steps& steps, const Limits& limits)
{
    u.steps = &steps;
    u.limits = limits;
    if (u.limits.workers > max_workers)
        u.limits.workers = max_workers;
    if (u.limits.batch == 0 || u.limits.batch > batch_size)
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
            dispatch(u);
            pthread_mutex_lock(&u.lock);
            continue;
        }
        commit_or_wait(u);
    }
    item.serial = u.admitted++;
    if (need > 0)
        take_body(u.ring, item.body, need);
    if (item.has_line) {
        u.arriving = &item;
        commit_in_order(u);
    }
    pthread_mutex_unlock(&u.lock);
}

void hand_over(Unit& u, Item& item)
{
    u.pending[u.held++] = &item;
    if (u.held == u.limits.batch)
        dispatch(u);
}

void stall(Unit& u)
{
    dispatch(u);
}

void finish(Unit& u, Item& item)
{
    dispatch(u);
    pthread_mutex_lock(&u.lock);
    Item* last = &item;
    join_ring(u, Handed{&last, 1, &u});
    while (!u.finished)
        commit_or_wait(u);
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
