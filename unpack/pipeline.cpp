// The loop of several threads: the main thread reads and hands records on in
// batches, workers rebuild them side by side, and whichever thread finds
// the next record in stream order ready commits it. Also the thread that
// takes the ending signals, so that they end the run only between files.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <new>

#include "records.h"
#include "replace.h"

namespace driver {

namespace {

// Records in flight at once, however small: the size of the reorder ring.
constexpr unsigned ring_size = 1024;
// Records a worker takes at once when that many wait.
constexpr unsigned least_taken = 4;
// What a thread holds: a record's state, a path or two, stdio's formatting.
constexpr std::size_t thread_stack = std::size_t(256) << 10;

// The ending signals are blocked in every thread and taken by this one,
// which ends the run by them only once no font stands under a temporary
// name: as if they had arrived a moment later.
struct SignalWatch {
    sigset_t set;
    pthread_mutex_t* window;
};

void* watch_signals(void* arg)
{
    const SignalWatch& w = *static_cast<const SignalWatch*>(arg);
    int sig = 0;
    while (sigwait(&w.set, &sig) != 0) {
    }
    pthread_mutex_lock(w.window);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal's default action ends the run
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

// Blocks the ending signals that would end the run in this thread and every
// thread it starts, and starts the thread that takes them. Not those the
// caller ignores (a blocked signal is kept even when ignored), nor those it
// blocked: they must stay pending, as in a run of one thread.
bool start_signal_watch(SignalWatch& w)
{
    sigset_t ending, saved;
    ending_signals(ending);
    pthread_sigmask(SIG_BLOCK, nullptr, &saved);
    sigemptyset(&w.set);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction old;
        if (sigismember(&ending, s) == 1 && sigismember(&saved, s) == 0 &&
            sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            sigaddset(&w.set, s);
    }
    pthread_sigmask(SIG_BLOCK, &w.set, nullptr);
    pthread_t thread;
    if (!start_thread(thread, watch_signals, &w)) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return false;
    }
    pthread_detach(thread);
    return true;
}

// Records are rebuilt in any order and committed in stream order. A record
// whose rebuild is done waits in the ring, and whichever thread finds the
// next record to commit ready commits it and every ready one after it:
// no thread ever sleeps waiting for its turn, and a commit is never delayed
// by a thread wake-up.
//
// Workers start one at a time, when a record is queued and none is idle, so
// a short stream starts few threads or none: starting one costs about what
// rebuilding a small font does.
struct Pipeline {
    Session* session = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // a record was queued
    pthread_cond_t progress = PTHREAD_COND_INITIALIZER;  // for the main thread
    Record* head = nullptr;  // queued for rebuilding, oldest first
    Record* tail = nullptr;
    unsigned queued = 0;
    bool closed = false;      // no more records will be queued
    Record* ready[ring_size] = {};
    unsigned committed = 0;   // serial of the next record to commit
    bool committing = false;  // a thread is committing records
    bool finished = false;    // the end of input is committed
    unsigned read = 0;        // records read so far
    BodyRing ring;            // the bodies of records read and not yet committed
    // The record whose body the main thread is reading: its line is due as
    // soon as every earlier record is committed, before its body is in.
    Record* arriving = nullptr;
    unsigned idle = 0;        // workers waiting for a record

    // Only the main thread starts threads.
    unsigned max_started = 0;
    unsigned started = 0;
    bool cannot_start = false;
    pthread_t threads[max_workers];
    pthread_mutex_t window = PTHREAD_MUTEX_INITIALIZER;  // see replace_file
    SignalWatch watch{{}, &window};
    pthread_mutex_t* guard = nullptr;  // &window once the signal thread runs

    // Fonts written ahead: each in an unnamed file that only its commit
    // links, one descriptor each, at most ahead_limit at once.
    unsigned ahead_limit = 0;
    unsigned ahead_held = 0;  // descriptors held or reserved by workers
    unsigned writing_ahead = 0;  // batches between taking and marking ready
    bool no_ahead = false;       // once later files had to be released
    pthread_cond_t ahead_done = PTHREAD_COND_INITIALIZER;
};

// Unnamed files held open at most: few enough to stay well inside the
// descriptor limit, and none when it is low. Each record in flight holds
// at most one.
unsigned ahead_files_allowed()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t spare = limit.rlim_cur == RLIM_INFINITY ? ring_size : limit.rlim_cur / 4;
    if (spare < 16)
        return 0;
    return spare < 256 ? unsigned(spare) : 256;
}

// Called with the lock held; returns with it held. All the records of a
// batch join the ring before any is committed: a commit that has to let go
// of the files written ahead finds every one of them there.
void mark_ready(Pipeline& p, Record* const* records, unsigned n)
{
    for (unsigned i = 0; i < n; ++i)
        p.ready[records[i]->serial % ring_size] = records[i];
    if (p.committing || !p.ready[p.committed % ring_size])
        return;
    p.committing = true;
    pthread_mutex_t* guard = p.guard;
    while (Record* next = p.ready[p.committed % ring_size]) {
        p.ready[p.committed % ring_size] = nullptr;
        bool held = next->ahead >= 0;
        pthread_mutex_unlock(&p.lock);
        // The informational line, the file and any failure, which ends the
        // run from this thread.
        bool more = commit(*p.session, *next, guard);
        pthread_mutex_lock(&p.lock);
        p.ahead_held -= held;
        if (next->body)
            release_body(p.ring, *next);
        ++p.committed;
        delete next;
        if (!more) {
            p.finished = true;
            break;
        }
    }
    if (Record* a = p.arriving; a && a->serial == p.committed && a->has_header && !a->shown)
        show(*p.session, *a);
    p.committing = false;
    pthread_cond_signal(&p.progress);
}

// Writes the fonts of rebuilt records into unnamed files, at most limit of
// them; returns how many.
unsigned write_batch_ahead(Record* const* records, unsigned n, unsigned limit)
{
    unsigned used = 0;
    for (unsigned i = 0; i < n && used < limit; ++i) {
        Record& r = *records[i];
        if (r.status != qxf::UnpackStatus::ok || !r.body)
            continue;
        r.ahead = write_ahead(r.path, r.pfb);
        used += r.ahead >= 0;
    }
    return used;
}

// Closes the unnamed files of every record after the one being committed,
// which frees their space, and writes nothing ahead from then on. Called by
// the committing thread, without the lock; true if there were any.
bool release_ahead(void* arg)
{
    Pipeline& p = *static_cast<Pipeline*>(arg);
    pthread_mutex_lock(&p.lock);
    p.no_ahead = true;
    while (p.writing_ahead > 0)
        pthread_cond_wait(&p.ahead_done, &p.lock);
    // Every file written ahead is now held by a record that waits in the
    // reorder ring.
    bool any = false;
    for (unsigned serial = p.committed + 1; serial != p.committed + ring_size; ++serial) {
        Record* r = p.ready[serial % ring_size];
        if (r && r->ahead >= 0) {
            close(r->ahead);
            r->ahead = -1;
            --p.ahead_held;
            any = true;
        }
    }
    pthread_mutex_unlock(&p.lock);
    return any;
}

void* worker(void* arg)
{
    Pipeline& p = *static_cast<Pipeline*>(arg);
    pthread_mutex_lock(&p.lock);
    for (;;) {
        while (!p.head && !p.closed) {
            ++p.idle;
            pthread_cond_wait(&p.work, &p.lock);
            --p.idle;
        }
        if (!p.head)
            break;
        // Several waiting records are rebuilt together, leaving a share
        // for each idle worker; but no fewer than a few, since the cipher
        // kernel steps one chain hardly faster than the plain loop does.
        unsigned take = (p.queued + p.idle) / (p.idle + 1);
        if (take < least_taken)
            take = p.queued < least_taken ? p.queued : least_taken;
        if (take > batch_size)
            take = batch_size;
        Record* records[batch_size];
        for (unsigned i = 0; i < take; ++i) {
            records[i] = p.head;
            p.head = p.head->next;
        }
        if (!p.head)
            p.tail = nullptr;
        p.queued -= take;
        // Descriptors for the fonts of this batch, reserved now so that no
        // other lock is taken for them.
        unsigned reserved = 0;
        if (!p.no_ahead && p.ahead_held < p.ahead_limit) {
            reserved = p.ahead_limit - p.ahead_held;
            if (reserved > take)
                reserved = take;
            p.ahead_held += reserved;
            ++p.writing_ahead;
        }
        pthread_mutex_unlock(&p.lock);
        prepare(*p.session, records, take);
        unsigned used = write_batch_ahead(records, take, reserved);
        pthread_mutex_lock(&p.lock);
        if (reserved > 0) {
            p.ahead_held -= reserved - used;
            if (--p.writing_ahead == 0 && p.no_ahead)
                pthread_cond_broadcast(&p.ahead_done);
        }
        mark_ready(p, records, take);
    }
    pthread_mutex_unlock(&p.lock);
    return nullptr;
}

// Starts one more worker, and before the first the signal thread. False
// when no thread can be started.
bool start_worker(Pipeline& p)
{
    if (p.cannot_start)
        return false;
    if (p.started == 0) {
        if (!start_signal_watch(p.watch)) {
            p.cannot_start = true;
            return false;
        }
        pthread_mutex_lock(&p.lock);
        p.guard = &p.window;
        pthread_mutex_unlock(&p.lock);
    }
    if (!start_thread(p.threads[p.started], worker, &p)) {
        p.cannot_start = true;
        return false;
    }
    ++p.started;
    return true;
}

// Hands records whose bodies are in to the workers, starting one if none is
// idle. A first record alone, and every record when no thread can be
// started, is rebuilt right here.
void dispatch(Pipeline& p, Record** records, unsigned n)
{
    if (n == 0)
        return;
    pthread_mutex_lock(&p.lock);
    for (unsigned i = 0; i < n; ++i)
        if (p.arriving == records[i])
            p.arriving = nullptr;
    bool want = (n > 1 || records[0]->serial > 0) && p.idle == 0 && p.started < p.max_started;
    pthread_mutex_unlock(&p.lock);
    if (want)
        start_worker(p);
    if (p.started == 0) {
        prepare(*p.session, records, n);
        pthread_mutex_lock(&p.lock);
        mark_ready(p, records, n);
        pthread_mutex_unlock(&p.lock);
        return;
    }
    pthread_mutex_lock(&p.lock);
    for (unsigned i = 0; i < n; ++i) {
        if (p.tail)
            p.tail->next = records[i];
        else
            p.head = records[i];
        p.tail = records[i];
    }
    p.queued += n;
    if (n > 1)
        pthread_cond_broadcast(&p.work);
    else
        pthread_cond_signal(&p.work);
    pthread_mutex_unlock(&p.lock);
}

// Waits until the reorder ring has a place and the record's body fits in
// the body ring, both freed from the oldest record not yet committed, then
// gives it a buffer (none when it cannot be had) and shows its line if
// every earlier record is committed. Returns with the lock held, or, when
// it would have to wait and may not, false with the lock released.
bool reserve(Pipeline& p, Record& r, bool header, bool may_wait)
{
    pthread_mutex_lock(&p.lock);
    std::size_t at = 0, gap = 0;
    while (p.read - p.committed >= ring_size ||
           (header && !ring_place(p.ring, body_need(r), at, gap))) {
        if (!may_wait) {
            pthread_mutex_unlock(&p.lock);
            return false;
        }
        pthread_cond_wait(&p.progress, &p.lock);
    }
    ++p.read;
    if (header)
        r.body = acquire_body(p.ring, r, body_need(r));
    // As one record at a time shows it: before the body is read.
    if (r.has_header && p.committed == r.serial)
        show(*p.session, r);
    else if (r.has_header)
        p.arriving = &r;
    return true;
}

// The records the main thread has read whole and not yet handed on.
struct Pending {
    Pipeline* pipeline;
    Record* records[batch_size] = {};
    unsigned held = 0;
};

// Before a read that would wait for the stream's writer.
void hand_on_pending(void* arg)
{
    Pending& pending = *static_cast<Pending*>(arg);
    dispatch(*pending.pipeline, pending.records, pending.held);
    pending.held = 0;
}

}  // namespace

// The main thread reads and hands the records on in batches, which the
// workers share out: a batch is handed on when it is full, when the next
// record does not fit until earlier ones are committed, and when reading on
// could wait for a slow stream, so a pipe never holds back a font that has
// arrived. The record that ends the run, the end of input or a failure,
// needs no rebuild: it joins the ring at once and is shown in its turn, and
// nothing after it is read.
int run_pipelined(Session& s, unsigned workers)
{
    Pipeline p;
    p.session = &s;
    p.max_started = workers;
    // Workers write each font into an unnamed file as soon as it is
    // rebuilt, side by side; the commit in stream order then only names it.
    if (!s.listing) {
        p.ahead_limit = ahead_files_allowed();
        s.release_ahead = release_ahead;
        s.release_arg = &p;
    }
    // Every thread allocates from one heap: an arena per thread would
    // reserve address space that a run of one thread never needs.
    mallopt(M_ARENA_MAX, 1);
    // Batches small enough that every worker gets a share of a window.
    const unsigned batch = workers > 4 ? batch_size / 2 : batch_size;
    Pending pending{&p};
    Input in;
    open_input(in);
    in.stall = hand_on_pending;
    in.stall_arg = &pending;
    for (unsigned serial = 0;; ++serial) {
        if (pending.held == batch)
            hand_on_pending(&pending);
        auto* r = new (std::nothrow) Record;
        if (!r) {
            hand_on_pending(&pending);
            pthread_mutex_lock(&p.lock);
            while (p.committed != serial || p.committing)
                pthread_cond_wait(&p.progress, &p.lock);
            fail(qxf::UnpackStatus::out_of_memory);
        }
        r->serial = serial;
        bool header = read_header(*r, in);
        if (!reserve(p, *r, header, pending.held == 0)) {
            hand_on_pending(&pending);
            reserve(p, *r, header, true);
        }
        pthread_mutex_unlock(&p.lock);
        if (header && read_body(*r, in)) {
            pending.records[pending.held++] = r;
            continue;
        }
        hand_on_pending(&pending);
        pthread_mutex_lock(&p.lock);
        p.arriving = nullptr;
        mark_ready(p, &r, 1);
        while (!p.finished)
            pthread_cond_wait(&p.progress, &p.lock);
        p.closed = true;
        pthread_cond_broadcast(&p.work);
        pthread_mutex_unlock(&p.lock);
        break;
    }
    for (unsigned i = 0; i < p.started; ++i)
        pthread_join(p.threads[i], nullptr);
    finish_input(in);
    // The signal thread still refers to this frame: end the run while it
    // stands, and keep the signals from ending it differently meanwhile.
    pthread_mutex_lock(&p.window);
    std::exit(0);
    return 0;
}

}  // namespace driver
