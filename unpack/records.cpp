// The record steps: the input reader, the body ring, and each record's
// rebuild and commit. See records.h.
#include "records.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "replace.h"
#include "sysio.h"

namespace driver {

[[noreturn]] void fail(qxf::UnpackStatus status, const char* operand)
{
    const qxf::Failure& f = qxf::unpack_failure(status);
    std::fprintf(stderr, f.message, operand);
    // Other threads may be inside stdio or waiting for work: end at once,
    // without the exit handlers. Standard error is unbuffered, and nothing
    // else is written through stdio.
    _exit(f.status);
}

namespace {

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

ssize_t read_some_at(void* into, std::size_t count, off_t offset)
{
    ssize_t n;
    do
        n = pread(STDIN_FILENO, into, count, offset);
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
        ssize_t n = read_some_at(in.chunk, sizeof in.chunk, in.pos);
        if (n <= 0) {
            in.failed = in.failed || n < 0;
            return qxf::end_of_input;
        }
        in.chunk_start = in.pos;
        in.chunk_length = std::size_t(n);
    }
    return in.chunk[in.pos++ - in.chunk_start];
}

}  // namespace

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
        r.end = !in.failed;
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

std::size_t body_need(const Record& r)
{
    return std::size_t(r.length) + qxf::body_spare;  // 64 bits: cannot wrap
}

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

namespace {

// A body cut short by the end of the file, or by a read error, fails as
// it does when read in order.
void read_body_at(Record& r)
{
    if (r.fresh)
        qxf::populate_pages(r.body, r.length);
    std::size_t got = 0;
    while (got < r.length) {
        ssize_t n = read_some_at(r.body + got, r.length - got, r.offset + off_t(got));
        if (n <= 0) {
            r.status = qxf::UnpackStatus::truncated_body;
            r.resume = r.offset + off_t(got);  // the end of the input
            return;
        }
        got += std::size_t(n);
    }
}

// A failure ends the run where reading in order would have left the input.
[[noreturn]] void fail_record(const Record& r)
{
    if (r.resume >= 0)
        lseek(STDIN_FILENO, r.resume, SEEK_SET);
    fail(r.status);
}

}  // namespace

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

void show(const Session& s, Record& r)
{
    char shown[qxf::shown_name_capacity];
    qxf::show_name(r.path, shown);
    if (s.listing) {
        std::size_t n = std::strlen(shown);
        shown[n] = '\n';  // the NUL's place; the capacity leaves room
        if (!qxf::write_bytes(STDOUT_FILENO, shown, n + 1))
            fail(qxf::UnpackStatus::error_writing_stdout);
    } else if (!s.quiet) {
        std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown, r.length);
    }
    r.shown = true;
}

bool commit(Session& s, Record& r, pthread_mutex_t* window)
{
    if (r.has_header && !r.shown)
        show(s, r);
    if (r.end)
        return false;
    if (r.status == qxf::UnpackStatus::ok && s.listing) {
        r.status = qxf::book_path(s.paths, r.path);
    } else if (r.status == qxf::UnpackStatus::ok) {
        bool stranded = false;
        r.status = replace_file(r.path, r.serial, r.pfb, window, r.ahead, s.link_by_descriptor,
                                stranded);
        r.ahead = -1;
        // Tried once more alone, as a run that wrote nothing ahead would
        // have tried it, unless the try left a file behind: a second try
        // would leave another.
        if (r.status != qxf::UnpackStatus::ok && !stranded && s.release_ahead &&
            s.release_ahead(s.release_arg))
            r.status = replace_file(r.path, r.serial, r.pfb, window, -1, s.link_by_descriptor,
                                    stranded);
    }
    if (r.status != qxf::UnpackStatus::ok)
        fail_record(r);
    return true;
}

void finish_input(const Input& in)
{
    if (in.positioned)
        lseek(STDIN_FILENO, in.pos, SEEK_SET);
}

namespace {

constexpr std::size_t body_alignment = 64;

std::size_t aligned(std::size_t n)
{
    return n > SIZE_MAX - body_alignment ? SIZE_MAX : (n + body_alignment - 1) & ~(body_alignment - 1);
}

}  // namespace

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
        // Where the wide ring cannot be had, the one of a run of one thread
        // may still be: nothing is held when the ring is mapped, so it can
        // shrink now, and reading ahead then waits for room more often.
        if (m == MAP_FAILED && ring.size > one_thread_ring && size <= one_thread_ring) {
            ring.size = one_thread_ring;
            m = mmap(nullptr, ring.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
        }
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

}  // namespace driver
