// qxfunpack: a stream of qxf records in, one PFB file per record out.
//
// Each font's eexec portion is one serial encryption chain, but the chains
// of different records are independent. So records are read ahead and
// rebuilt several at a time, their chains stepped side by side in one loop,
// and on a machine with more than one core worker threads do that side by
// side too. Each record is committed (the informational line, the file, or
// the failure) only when every earlier record is committed. What a user sees
// is what a run one record at a time shows: the same lines and messages in
// stream order, the same files, nothing of a later record on disk when an
// earlier one fails.
#include <malloc.h>
#include <pthread.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "replace.h"
#include "sysio.h"
#include "unpack.h"

namespace {

[[noreturn]] void fail(qxf::UnpackStatus status, const char* operand = "")
{
    const qxf::Failure& f = qxf::unpack_failure(status);
    std::fprintf(stderr, f.message, operand);
    // Other threads may be inside stdio or waiting for work: end at once,
    // without the exit handlers. Standard error is unbuffered, and nothing
    // else is written through stdio.
    _exit(f.status);
}

// One record from its header to its committed file.
struct Record {
    unsigned serial = 0;
    bool end = false;         // end of input at a record boundary
    bool has_header = false;  // the informational line is due
    bool shown = false;       // and has been printed
    qxf::UnpackStatus status = qxf::UnpackStatus::ok;
    unsigned long length = 0;
    char path[qxf::name_capacity] = {};
    qxf::byte* body = nullptr;
    std::size_t footprint = 0;  // bytes of the body ring held, or of a body mapped alone
    bool body_pending = false;  // to be read at offset by whoever rebuilds it
    off_t offset = 0;
    std::size_t ring_end = 0;   // where its body ends in the body ring
    bool mapped_alone = false;  // a body larger than the ring
    bool fresh = true;          // its pages have never been used
    // Where a reader that read the stream in order would stand once done
    // with this record; -1 when the input has no offset.
    off_t resume = -1;
    qxf::RebuiltPfb pfb{};
    Record* next = nullptr;
};

// Where the records come from: standard input read in order, or, when it is
// a regular file, read with pread at known offsets. Then the reader only
// walks from header to header, and each body is copied in by the thread that
// rebuilds it, side by side with the others. Both read the same bytes and
// meet the end of input, or a read error, at the same place.
struct Input {
    bool positioned = false;
    off_t pos = 0;  // of the next header byte
    qxf::byte chunk[16384];
    off_t chunk_start = 0;       // at offsets: where the chunk was read
    std::size_t chunk_length = 0;
    std::size_t at = 0;          // in order: the next byte of the chunk
    bool failed = false;  // a read failed, which ends the input there
    // Called before a read of a stream that would wait for its writer: the
    // records read so far are then rebuilt and written meanwhile.
    void (*stall)(void*) = nullptr;
    void* stall_arg = nullptr;
};

// Lets the records already read be written before a read that would wait.
void before_read(Input& in)
{
    if (!in.stall)
        return;
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
        in.stall(in.stall_arg);
}

ssize_t read_some(void* into, std::size_t count)
{
    ssize_t n;
    do
        n = read(STDIN_FILENO, into, count);
    while (n < 0 && errno == EINTR);
    return n;
}

int next_byte(Input& in)
{
    if (!in.positioned) {
        if (in.at == in.chunk_length) {
            before_read(in);
            ssize_t n = read_some(in.chunk, sizeof in.chunk);
            if (n <= 0) {
                in.failed = in.failed || n < 0;
                return qxf::end_of_input;
            }
            in.chunk_length = std::size_t(n);
            in.at = 0;
        }
        return in.chunk[in.at++];
    }
    if (in.pos >= in.chunk_start + off_t(in.chunk_length)) {
        ssize_t n;
        do
            n = pread(STDIN_FILENO, in.chunk, sizeof in.chunk, in.pos);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            in.failed = in.failed || n < 0;
            return qxf::end_of_input;
        }
        in.chunk_start = in.pos;
        in.chunk_length = std::size_t(n);
    }
    return in.chunk[in.pos++ - in.chunk_start];
}

// A regular file is read at offsets, whatever the number of threads, so
// that every run leaves a shared offset exactly where reading in order up to
// its last record, or its failure, leaves it.
void open_input(Input& in)
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    in.pos = lseek(STDIN_FILENO, 0, SEEK_CUR);
    in.positioned = in.pos >= 0;
    if (!in.positioned)
        in.pos = 0;
}

bool input_failed(const Input& in)
{
    return in.failed;
}

// Reads the header of the next record; false when no body follows (end of
// input, or a failure that ends the run once its turn comes).
bool read_header(Record& r, Input& in)
{
    qxf::HeaderParse parse;
    qxf::header_begin(parse);
    qxf::HeaderStep step;
    do
        step = qxf::header_feed(parse, next_byte(in));
    while (step == qxf::HeaderStep::more);
    if (in.positioned)
        r.resume = in.pos;
    if (step == qxf::HeaderStep::end_of_stream) {
        r.end = !input_failed(in);
        r.status = r.end ? qxf::UnpackStatus::ok : qxf::UnpackStatus::error_reading;
        return false;
    }
    if (step != qxf::HeaderStep::done) {
        r.status = qxf::header_status(step);
        return false;
    }
    r.has_header = true;
    r.length = parse.header.length;
    std::strcpy(r.path, qxf::output_path(parse.header.name));
    // Refused before anything is allocated or read for it.
    if (!qxf::path_is_safe(r.path)) {
        r.status = qxf::UnpackStatus::unsafe_name;
        return false;
    }
    return true;
}

// The body buffer a record needs: its body and the spare bytes after it.
std::size_t body_need(const Record& r)
{
    return std::size_t(r.length) + qxf::body_spare;  // 64 bits: cannot wrap
}

// Reads the body the header announced into r.body, or from a positioned
// input leaves it to be read by prepare; false on a failure.
bool read_body(Record& r, Input& in)
{
    if (!r.body) {
        r.status = qxf::UnpackStatus::out_of_memory;
        return false;
    }
    if (in.positioned) {
        r.body_pending = true;
        r.offset = in.pos;
        in.pos += off_t(r.length);
        r.resume = in.pos;
        return true;
    }
    if (r.fresh)
        qxf::populate_pages(r.body, r.length);
    std::size_t got = in.chunk_length - in.at;
    if (got > r.length)
        got = r.length;
    std::memcpy(r.body, in.chunk + in.at, got);
    in.at += got;
    while (got < r.length) {
        before_read(in);
        ssize_t n = read_some(r.body + got, r.length - got);
        if (n <= 0) {
            in.failed = in.failed || n < 0;
            r.status = qxf::UnpackStatus::truncated_body;
            return false;
        }
        got += std::size_t(n);
    }
    return true;
}

// A body cut short by the end of the file, or by a read error, fails as
// it does when read in order.
void read_body_at(Record& r)
{
    if (r.fresh)
        qxf::populate_pages(r.body, r.length);
    std::size_t got = 0;
    while (got < r.length) {
        ssize_t n = pread(STDIN_FILENO, r.body + got, r.length - got, r.offset + off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.status = qxf::UnpackStatus::truncated_body;
            r.resume = r.offset + off_t(got);  // the end of the input
            return;
        }
        got += std::size_t(n);
    }
}

// What every record of a run shares. With --list, each record is checked
// as its rebuild checks it, but not rebuilt, and its path goes to standard
// output where its line would go; nothing is written, and paths are booked
// to fail as unpacking into an empty folder would. A path is written at
// once, with no buffer that a failure could lose.
struct Session {
    bool listing = false;
    qxf::PathBook paths;
};

// Records rebuilt together at most: enough to keep every lane of the
// cipher kernel busy while lanes whose chain ends are refilled.
constexpr unsigned batch_size = 32;

// Reads the pending bodies of records and rebuilds them, or only checks
// them. Several records are rebuilt in two steps so that their eexec chains
// run side by side; one alone in the single pass that suits it.
void prepare(const Session& s, Record* const* records, unsigned n)
{
    unsigned due = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = *records[i];
        if (r.body_pending) {
            read_body_at(r);
            r.body_pending = false;
        }
        due += r.status == qxf::UnpackStatus::ok && r.body;
    }
    qxf::CipherRun runs[batch_size];
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
        Record& r = *records[i];
        if (r.status != qxf::UnpackStatus::ok || !r.body)
            continue;
        if (s.listing)
            r.status = qxf::check_pfb(r.body, r.length);
        else if (due == 1)
            r.status = qxf::rebuild_pfb(r.body, r.length, r.pfb);
        else if ((r.status = qxf::rebuild_begin(r.body, r.length, r.pfb, runs[k])) ==
                 qxf::UnpackStatus::ok)
            ++k;
    }
    qxf::type1_encrypt_runs(runs, k);
}

// The informational line, or the listed path.
void show(const Session& s, Record& r)
{
    char shown[qxf::shown_name_capacity];
    qxf::show_name(r.path, shown);
    if (s.listing) {
        std::size_t n = std::strlen(shown);
        shown[n] = '\n';  // the NUL's place; the capacity leaves room
        if (!qxf::write_bytes(STDOUT_FILENO, shown, n + 1))
            fail(qxf::UnpackStatus::error_writing_stdout);
    } else {
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown, r.length);
    }
    r.shown = true;
}

// A failure ends the run where reading in order would have left the input.
[[noreturn]] void fail_record(const Record& r)
{
    if (r.resume >= 0)
        lseek(STDIN_FILENO, r.resume, SEEK_SET);
    fail(r.status);
}

// What the user sees of a record, once every earlier record is committed:
// its line unless shown already, then its failure or its file. Returns
// false at the end of input.
bool commit(Session& s, Record& r, pthread_mutex_t* window)
{
    if (r.has_header && !r.shown)
        show(s, r);
    if (r.end)
        return false;
    if (r.status == qxf::UnpackStatus::ok)
        r.status = s.listing ? qxf::book_path(s.paths, r.path)
                             : replace_file(r.path, r.serial, r.pfb, window);
    if (r.status != qxf::UnpackStatus::ok)
        fail_record(r);
    return true;
}

// Reading at offsets moved nothing: leave a shared offset at the end of the
// stream, as reading in order does.
void finish_input(const Input& in)
{
    if (in.positioned)
        lseek(STDIN_FILENO, in.pos, SEEK_SET);
}

// Body bytes that may be held by records read ahead of the one being
// committed. A record larger than this is read only when it is the only
// one held, so memory stays within the larger of this and the largest
// record, plus a small constant per record in flight and per thread.
constexpr std::size_t read_ahead_window = std::size_t(8) << 20;
constexpr std::size_t one_thread_ring = std::size_t(2) << 20;
// Records in flight at once, however small: the size of the reorder ring.
constexpr unsigned ring_size = 1024;
constexpr unsigned max_workers = 8;
// What a thread holds: a record's state, a path or two, stdio's formatting.
constexpr std::size_t thread_stack = std::size_t(256) << 10;

// Bodies are taken from one ring of window bytes, mapped once: records are
// read and committed in the same order, so the oldest body is always the
// next one freed, and a run reuses the same pages for every body without a
// system call, holding exactly what it counts. A body larger than the ring
// is mapped alone, once nothing else is held, and the ring is given back
// meanwhile, so a run holds at most the larger of the two.
struct BodyRing {
    qxf::byte* base = nullptr;  // mapped on first use
    std::size_t head = 0;       // where the next body goes
    std::size_t tail = 0;       // where the oldest held body starts
    std::size_t used = 0;       // bytes from tail to head, gaps included
    std::size_t touched = 0;    // the ring's pages below this are in memory
    std::size_t size = read_ahead_window;
    bool alone = false;         // a body mapped alone is held
};

constexpr std::size_t body_alignment = 64;

std::size_t aligned(std::size_t n)
{
    return n > SIZE_MAX - body_alignment ? SIZE_MAX : (n + body_alignment - 1) & ~(body_alignment - 1);
}

// Where a body of need bytes fits in the ring now, and the gap left at the
// ring's end to put it at the start; false when it must wait.
bool ring_place(const BodyRing& ring, std::size_t need, std::size_t& at, std::size_t& gap)
{
    std::size_t size = aligned(need);
    gap = 0;
    if (ring.alone)
        return false;
    if (ring.used == 0) {
        at = 0;
        return true;
    }
    if (size > ring.size)
        return false;
    if (ring.head > ring.tail || ring.used < ring.size) {
        if (ring.head >= ring.tail && size <= ring.size - ring.head) {
            at = ring.head;
            return true;
        }
        if (ring.head >= ring.tail && size <= ring.tail) {
            at = 0;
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

// A body of need bytes once ring_place has found room for it; null when it
// cannot be mapped. Sets the record's share of the ring, or marks the body
// as mapped alone.
qxf::byte* acquire_body(BodyRing& ring, Record& r, std::size_t need)
{
    std::size_t at = 0, gap = 0;
    ring_place(ring, need, at, gap);
    std::size_t size = aligned(need);
    if (size > ring.size) {
        if (ring.base) {
            munmap(ring.base, ring.size);
            ring.base = nullptr;
            ring.touched = 0;
        }
        void* m = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        r.mapped_alone = true;
        r.footprint = need;
        ring.alone = true;
        return static_cast<qxf::byte*>(m);
    }
    if (!ring.base) {
        void* m = mmap(nullptr, ring.size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            return nullptr;
        ring.base = static_cast<qxf::byte*>(m);
    }
    if (ring.used == 0)
        ring.tail = 0;
    r.footprint = gap + size;
    ring.used += r.footprint;
    ring.head = at + size;
    // Pages a body used before are in memory: faulting them in again in
    // one call would only walk the page tables.
    r.fresh = ring.head > ring.touched;
    if (r.fresh)
        ring.touched = ring.head;
    r.ring_end = ring.head;
    return ring.base + at;
}

// Frees the oldest body.
void release_body(BodyRing& ring, Record& r)
{
    if (r.mapped_alone) {
        munmap(r.body, r.footprint);
        ring.alone = false;
        return;
    }
    ring.used -= r.footprint;
    ring.tail = r.ring_end;
    if (ring.used == 0)
        ring.head = ring.tail = 0;
}

// Rebuilds the records of a batch together and commits them in order,
// giving back each body. False once the end of input is committed.
bool commit_batch(Session& s, BodyRing& ring, Record* batch, unsigned n)
{
    Record* records[batch_size] = {};
    for (unsigned i = 0; i < n; ++i)
        records[i] = &batch[i];
    prepare(s, records, n);
    for (unsigned i = 0; i < n; ++i) {
        bool more = commit(s, batch[i], nullptr);
        if (batch[i].body)
            release_body(ring, batch[i]);
        if (!more)
            return false;
    }
    return true;
}

// One thread's records read ahead: batch[first, n) are read whole and wait
// to be rebuilt; batch[n] may be being read.
struct SerialBatch {
    Session* session;
    BodyRing ring;
    Record batch[batch_size];
    unsigned first = 0;
    unsigned n = 0;
};

// Rebuilds and commits the records that are read whole.
void commit_waiting(SerialBatch& b)
{
    if (b.n > b.first)
        commit_batch(*b.session, b.ring, b.batch + b.first, b.n - b.first);
    b.first = b.n;
}

void serial_stall(void* arg)
{
    SerialBatch& b = *static_cast<SerialBatch*>(arg);
    commit_waiting(b);
    // Every earlier record is committed now: the line of the record being
    // read is due.
    Record& r = b.batch[b.n];
    if (r.has_header && !r.shown)
        show(*b.session, r);
}

// One thread: records are read ahead up to a batch while they fit the body
// ring, then rebuilt together and committed. A read of a stream that would
// wait for its writer first lets the records read so far be written, so a
// slow pipe gets each font as soon as its record is in; and the first record
// of each batch shows its line before its body is read, as one record at a
// time would.
int run_serial(Session& s)
{
    Input in;
    open_input(in);
    // With one thread, nothing is read ahead for others: a smaller ring has
    // fewer fresh pages for the kernel to clear, which costs more than the
    // wider batches a larger one allows.
    SerialBatch b;
    b.session = &s;
    b.ring.size = one_thread_ring;
    in.stall = serial_stall;
    in.stall_arg = &b;
    for (unsigned serial = 0;; ++serial) {
        if (b.n == batch_size)
            commit_waiting(b);
        if (b.first == b.n)
            b.first = b.n = 0;
        Record& r = b.batch[b.n];
        r = Record{};
        r.serial = serial;
        bool header = read_header(r, in);
        std::size_t at = 0, gap = 0;
        if (header && b.n > b.first && !ring_place(b.ring, body_need(r), at, gap))
            commit_waiting(b);
        if (b.first == b.n && r.has_header && !r.shown)
            show(s, r);
        bool more = header;
        if (header) {
            r.body = acquire_body(b.ring, r, body_need(r));
            more = read_body(r, in);
        }
        ++b.n;
        if (!more) {
            // The end of input or a failure, committed in its turn.
            commit_waiting(b);
            finish_input(in);
            return 0;
        }
    }
}

// ---- Several records at a time -------------------------------------------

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
};

// Called with the lock held; returns with it held.
void mark_ready(Pipeline& p, Record* r)
{
    p.ready[r->serial % ring_size] = r;
    if (p.committing || p.committed != r->serial)
        return;
    p.committing = true;
    pthread_mutex_t* guard = p.guard;
    while (Record* next = p.ready[p.committed % ring_size]) {
        p.ready[p.committed % ring_size] = nullptr;
        pthread_mutex_unlock(&p.lock);
        // The informational line, the file and any failure, which ends the
        // run from this thread.
        bool more = commit(*p.session, *next, guard);
        pthread_mutex_lock(&p.lock);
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
        // for each idle worker.
        unsigned take = (p.queued + p.idle) / (p.idle + 1);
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
        pthread_mutex_unlock(&p.lock);
        prepare(*p.session, records, take);
        pthread_mutex_lock(&p.lock);
        for (unsigned i = 0; i < take; ++i)
            mark_ready(p, records[i]);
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
        for (unsigned i = 0; i < n; ++i)
            mark_ready(p, records[i]);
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

unsigned available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return unsigned(CPU_COUNT(&set));
}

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
        mark_ready(p, r);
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

const char usage[] =
    "Usage: qxfunpack [STREAM]         rebuild every record's font below this folder\n"
    "       qxfunpack --list [STREAM]  check every record, print the path each would write\n"
    "       qxfunpack OPERAND OPERAND  do nothing\n"
    "       qxfunpack --help           show this text\n"
    "       qxfunpack --version        show the version\n"
    "Without STREAM, the records are read from standard input.\n"
    "The manual: man qxfunpack\n";

const char version[] = "qxfunpack " QXF_VERSION "\n";

// Prints text on standard output and ends the run.
[[noreturn]] void answer(const char* text)
{
    if (!qxf::write_bytes(STDOUT_FILENO, text, std::strlen(text)))
        fail(qxf::UnpackStatus::error_writing_stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    // Alone, these two answer and read nothing; "./--help" names a file.
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0)
        answer(usage);
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
        answer(version);
    Session s;
    s.listing = argc >= 2 && std::strcmp(argv[1], "--list") == 0;
    if (s.listing) {
        if (argc > 3)
            fail(qxf::UnpackStatus::list_usage);
        --argc;
        ++argv;
    } else if (argc == 3) {
        return 0;
    }
    // Under a file size limit a write must fail and be cleaned up like any
    // other write error, not kill the process and strand its temporary.
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc == 2 && !std::freopen(argv[1], "rb", stdin))
        fail(qxf::UnpackStatus::cannot_open, argv[1]);

    unsigned cores = available_cores();
    if (cores <= 1)
        return run_serial(s);
    return run_pipelined(s, cores < max_workers ? cores : max_workers);
}
