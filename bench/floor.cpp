// SPDX-License-Identifier: MIT
// floor: the yardstick for qxfunpack. It writes every record's font of a qxf
// stream below the working directory with the system calls that qxfunpack
// makes for it, in as many threads, but spends nothing on the cipher: the
// finished files come from an image that --image rebuilt once, beforehand.
// What qxfunpack takes beyond the floor is its cipher and its pipeline.
//
//   floor --image STREAM IMAGE   rebuild every record of STREAM into IMAGE
//   floor STREAM IMAGE           write every record's font, as qxfunpack STREAM
//
// Per record, as qxfunpack does with a regular file: the reader walks the
// stream from header to header, reading 16 KiB at each header's offset;
// the finished font is read with one pread at its offset in the image, where
// qxfunpack reads the body from the stream; it is written with one writev
// into an unnamed file (O_TMPFILE) in its folder, which openat2 resolves
// through no symbolic link as qxfunpack resolves it; in stream order the
// file is linked into its folder, opened the same way, its missing folders
// made first, and closed, and
// the record's line goes to standard error. On one core (sched_getaffinity)
// one thread does it all, making the folders before it creates a file. On
// more, up to 8 workers write the files ahead, into the nearest folder
// above that stands when a folder does not stand yet, and whichever thread
// finds the next record in stream order written links it and those ready
// after it.
//
// Left out, as a floor should: the reorder window's memory bound (a
// worker's buffer is free again once its file is written, and records in
// flight are bounded by the descriptors held, as qxfunpack bounds its files
// written ahead), the thread that takes the ending signals, the offset left
// at exit, and every recovery qxfunpack makes: a name that stands already,
// a file system without unnamed files, a full disk. The floor fails there.
//
// The image: the finished files back to back in stream order, then for
// each record its body length and file size (32 bits each), then the
// number of records (64 bits), all little-endian, then image_tag.
#include <fcntl.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli.h"
#include "sysio.h"
#include "unpack.h"

namespace {

using qxf::byte;

constexpr char image_tag[8] = {'q', 'x', 'f', 'l', 'o', 'o', 'r', '\n'};
constexpr unsigned max_workers = 8;             // as qxfunpack
constexpr std::size_t header_chunk = 16384;     // as qxfunpack's reader
constexpr std::size_t thread_stack = std::size_t(256) << 10;
constexpr unsigned in_flight_limit = 256;       // qxfunpack's files written ahead

[[noreturn]] void die(const char* format, ...)
{
    std::fputs("floor: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    _exit(1);
}

void put_u32(byte* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = byte(v >> 8 * i);
}

// ---- Making the image ------------------------------------------------------

bool write_out(std::FILE* out, const void* data, std::size_t size)
{
    return std::fwrite(data, 1, size, out) == size;
}

// Reads STREAM in order and rebuilds every record with qxfunpack's own
// transform. A stream that qxfunpack would not unpack whole is refused.
int make_image(const char* stream, const char* image)
{
    std::FILE* in = std::fopen(stream, "rb");
    if (!in)
        die("%s: %s", stream, std::strerror(errno));
    std::FILE* out = std::fopen(image, "wb");
    if (!out)
        die("%s: %s", image, std::strerror(errno));
    std::vector<byte> index;
    std::vector<byte> body;
    std::uint64_t count = 0;
    for (;; ++count) {
        qxf::HeaderParse parse;
        qxf::header_begin(parse);
        qxf::HeaderStep step;
        do
            step = qxf::header_feed(parse, std::getc(in));
        while (step == qxf::HeaderStep::more);
        if (step == qxf::HeaderStep::end_of_stream)
            break;
        const char* path = qxf::output_path(parse.header.name);
        if (step != qxf::HeaderStep::done || !*path || !qxf::path_is_safe(path))
            die("%s: record %llu: not one qxfunpack writes", stream, (unsigned long long)count);
        std::uint32_t length = parse.header.length;
        body.resize(std::size_t(length) + qxf::body_spare);
        if (std::fread(body.data(), 1, length, in) != length)
            die("%s: record %llu: cut short", stream, (unsigned long long)count);
        qxf::RebuiltPfb pfb;
        if (qxf::rebuild_pfb(body.data(), length, pfb) != qxf::UnpackStatus::ok)
            die("%s: record %llu: does not rebuild", stream, (unsigned long long)count);
        std::span<const byte> parts[qxf::rebuilt_parts];
        qxf::rebuilt_pfb_parts(pfb, parts);
        std::uint64_t size = 0;
        for (const auto& part : parts) {
            if (!write_out(out, part.data(), part.size()))
                die("%s: %s", image, std::strerror(errno));
            size += part.size();
        }
        byte entry[8];
        put_u32(entry, length);
        put_u32(entry + 4, std::uint32_t(size));  // a PFB's blocks fit 32 bits
        index.insert(index.end(), entry, entry + 8);
    }
    byte tail[8];
    put_u32(tail, std::uint32_t(count));
    put_u32(tail + 4, std::uint32_t(count >> 32));
    if (!write_out(out, index.data(), index.size()) || !write_out(out, tail, 8) ||
        !write_out(out, image_tag, 8) || std::fclose(out) != 0)
        die("%s: %s", image, std::strerror(errno));
    std::fclose(in);
    return 0;
}

// ---- The run: reading -----------------------------------------------------

struct Entry {
    std::uint32_t length;  // of the body in the stream
    std::uint32_t size;    // of the file
};

struct Image {
    int fd = -1;
    Entry* entries = nullptr;
    std::uint64_t count = 0;
    std::size_t largest = 0;
};

bool read_at(int fd, void* into, std::size_t count, off_t offset)
{
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = pread(fd, static_cast<byte*>(into) + got, count - got, offset + off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += std::size_t(n);
    }
    return true;
}

void open_image(Image& image, const char* path)
{
    image.fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (image.fd < 0 || fstat(image.fd, &st) != 0)
        die("%s: %s", path, std::strerror(errno));
    byte tail[16];
    if (st.st_size < 16 || !read_at(image.fd, tail, 16, st.st_size - 16) ||
        std::memcmp(tail + 8, image_tag, 8) != 0)
        die("%s: not an image that floor --image made", path);
    image.count = qxf::read_u32_le(tail) | std::uint64_t(qxf::read_u32_le(tail + 4)) << 32;
    std::uint64_t index_size = image.count * 8;
    if (index_size > std::uint64_t(st.st_size) - 16)
        die("%s: not an image that floor --image made", path);
    std::vector<byte> raw(index_size);
    if (!read_at(image.fd, raw.data(), raw.size(), st.st_size - 16 - off_t(index_size)))
        die("%s: %s", path, std::strerror(errno));
    image.entries = new Entry[image.count];
    for (std::uint64_t i = 0; i < image.count; ++i) {
        image.entries[i] = {qxf::read_u32_le(&raw[i * 8]), qxf::read_u32_le(&raw[i * 8 + 4])};
        if (image.entries[i].size > image.largest)
            image.largest = image.entries[i].size;
    }
}

// The stream, walked from header to header as qxfunpack walks a regular
// file: a chunk read at the header's offset, the body skipped.
struct Reader {
    int fd = -1;
    off_t pos = 0;
    off_t chunk_start = 0;
    std::size_t chunk_length = 0;
    byte chunk[header_chunk];
};

int next_byte(Reader& in)
{
    if (in.pos >= in.chunk_start + off_t(in.chunk_length)) {
        ssize_t n;
        do
            n = pread(in.fd, in.chunk, sizeof in.chunk, in.pos);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return qxf::end_of_input;
        in.chunk_start = in.pos;
        in.chunk_length = std::size_t(n);
    }
    return in.chunk[in.pos++ - in.chunk_start];
}

struct Record {
    unsigned serial = 0;
    std::uint32_t length = 0;  // the body's, for the line
    std::uint32_t size = 0;    // the file's
    off_t at = 0;              // where the file starts in the image
    char path[qxf::name_capacity] = {};
    int fd = -1;               // the unnamed file, once written
    bool ready = false;        // written, waiting for its turn; under the lock
    Record* next = nullptr;
};

// Where the records come from: the stream's headers and the image's index.
struct Source {
    Reader reader;
    Image image;
    off_t image_at = 0;  // where the next record's file starts
    unsigned serial = 0;
};

// The next record's header; false at the end of the stream.
bool next_record(Source& s, Record& r)
{
    qxf::HeaderParse parse;
    qxf::header_begin(parse);
    qxf::HeaderStep step;
    do
        step = qxf::header_feed(parse, next_byte(s.reader));
    while (step == qxf::HeaderStep::more);
    if (step == qxf::HeaderStep::end_of_stream && s.serial == s.image.count)
        return false;
    if (step != qxf::HeaderStep::done || s.serial >= s.image.count ||
        s.image.entries[s.serial].length != parse.header.length)
        die("the image was not made from this stream (record %u)", s.serial);
    const Entry& e = s.image.entries[s.serial];
    r.serial = s.serial++;
    r.length = e.length;
    r.size = e.size;
    r.at = s.image_at;
    s.image_at += off_t(e.size);
    s.reader.pos += off_t(e.length);
    std::strcpy(r.path, qxf::output_path(parse.header.name));
    r.fd = -1;
    r.next = nullptr;
    return true;
}

// ---- The run: writing -----------------------------------------------------

// A worker's buffer, reused for every file it reads; its pages are
// populated once, when it grows.
struct Buffer {
    byte* data = nullptr;
    std::size_t capacity = 0;
};

void fill(Buffer& b, const Image& image, const Record& r)
{
    if (r.size > b.capacity) {
        if (b.data)
            munmap(b.data, b.capacity);
        void* m = mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED)
            die("out of memory");
        b.data = static_cast<byte*>(m);
        b.capacity = r.size;
        qxf::sysio::populate_pages(b.data, b.capacity);
    }
    if (!read_at(image.fd, b.data, r.size, r.at))
        die("the image was cut short");
}

int directory_length(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    return slash ? int(slash - name + 1) : 0;
}

void folder_at(const char* name, int length, char (&dir)[qxf::name_capacity + 2])
{
    if (length == 0)
        std::strcpy(dir, ".");
    else
        std::snprintf(dir, sizeof dir, "%.*s", length, name);
}

// Every prefix of name that ends before a "/", as tar makes them.
void make_folders(const char* name)
{
    char prefix[qxf::name_capacity];
    for (std::size_t i = 1; name[i] != 0; ++i) {
        if (name[i] != '/')
            continue;
        std::memcpy(prefix, name, i);
        prefix[i] = 0;
        mkdir(prefix, 0777);
    }
}

constexpr int unnamed_flags = O_TMPFILE | O_WRONLY | O_CLOEXEC;

// As qxfunpack resolves a folder: in one call, through no symbolic link.
int open_beneath(const char* dir, int flags)
{
    open_how how{};
    how.flags = std::uint64_t(flags);
    how.mode = (flags & O_TMPFILE) == O_TMPFILE ? 0666 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return int(syscall(SYS_openat2, AT_FDCWD, dir, &how, sizeof how));
}

// In a record's turn: in its folder, made first when it is missing.
int create_in_turn(const char* name)
{
    char dir[qxf::name_capacity + 2];
    folder_at(name, directory_length(name), dir);
    int fd = open_beneath(dir, unnamed_flags);
    if (fd < 0 && errno == ENOENT && std::strchr(name, '/')) {
        make_folders(name);
        fd = open_beneath(dir, unnamed_flags);
    }
    return fd;
}

// Ahead of its turn: in its folder, or the nearest one above that stands.
int create_ahead(const char* name)
{
    char dir[qxf::name_capacity + 2];
    int length = directory_length(name);
    for (;;) {
        folder_at(name, length, dir);
        int fd = open_beneath(dir, unnamed_flags);
        if (fd >= 0 || errno != ENOENT || length == 0)
            return fd;
        do
            --length;
        while (length > 0 && name[length - 1] != '/');
    }
}

void write_file(Record& r, const Buffer& b, bool ahead)
{
    r.fd = ahead ? create_ahead(r.path) : create_in_turn(r.path);
    if (r.fd < 0)
        die("%s: cannot create an unnamed file: %s", r.path, std::strerror(errno));
    if (!qxf::sysio::write_bytes(r.fd, b.data, r.size))
        die("%s: %s", r.path, std::strerror(errno));
}

// As qxfunpack links: into the folder resolved through no symbolic link
// (the working directory itself for a name at the top), by the descriptor
// itself while the process may, else through /proc, which a refusal for
// want of privilege switches to.
bool link_unnamed(int fd, const char* path, bool& by_descriptor)
{
    int length = directory_length(path);
    int dir = AT_FDCWD;
    if (length > 0) {
        char folder[qxf::name_capacity + 2];
        folder_at(path, length, folder);
        dir = open_beneath(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0)
            return false;
    }
    const char* leaf = path + length;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    bool linked;
    if (by_descriptor) {
        linked = linkat(fd, "", dir, leaf, AT_EMPTY_PATH) == 0;
        if (!linked && errno == ENOENT &&
            linkat(AT_FDCWD, self, dir, leaf, AT_SYMLINK_FOLLOW) == 0) {
            by_descriptor = false;
            linked = true;
        }
    } else {
        linked = linkat(AT_FDCWD, self, dir, leaf, AT_SYMLINK_FOLLOW) == 0;
    }
    int error = errno;
    if (dir != AT_FDCWD)
        close(dir);
    errno = error;
    return linked;
}

void show(const Record& r)
{
    char shown[qxf::cli::shown_name_capacity];
    qxf::cli::show_name(r.path, shown);
    std::fprintf(stderr, "extracting filename=(%s) from_len=%lu\n", shown,
                 (unsigned long)r.length);
}

// Names the record's file, its missing folders made first, and closes it.
void link_and_close(Record& r, bool& by_descriptor)
{
    bool linked = link_unnamed(r.fd, r.path, by_descriptor);
    if (!linked && errno == ENOENT && std::strchr(r.path, '/')) {
        make_folders(r.path);
        linked = link_unnamed(r.fd, r.path, by_descriptor);
    }
    if (!linked)
        die("%s: cannot link: %s (the floor writes where its names do not stand)", r.path,
            std::strerror(errno));
    if (close(r.fd) != 0)
        die("%s: %s", r.path, std::strerror(errno));
}

int run_serial(Source& s)
{
    Buffer buffer;
    bool by_descriptor = true;
    Record r;
    while (next_record(s, r)) {
        show(r);
        fill(buffer, s.image, r);
        write_file(r, buffer, false);
        link_and_close(r, by_descriptor);
    }
    return 0;
}

// ---- The run on several threads -------------------------------------------

struct Pipeline {
    Source* source = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;      // a record was queued
    pthread_cond_t progress = PTHREAD_COND_INITIALIZER;  // records were committed
    Record* slots = nullptr;  // record serial is slots[serial % in_flight]
    unsigned in_flight = 1;
    Record* head = nullptr;   // queued, oldest first
    Record* tail = nullptr;
    bool closed = false;      // every record is queued
    unsigned committed = 0;   // serial of the next record to commit
    bool committing = false;
    bool by_descriptor = true;  // only the committing thread uses it
    unsigned idle = 0;
    unsigned started = 0;
    unsigned max_started = 0;
    pthread_t threads[max_workers];
};

// With the lock held: the record is written; commits it and every record
// ready after it, unless another thread is doing so.
void mark_ready(Pipeline& p, Record& r)
{
    r.ready = true;
    if (p.committing)
        return;
    p.committing = true;
    for (;;) {
        Record& next = p.slots[p.committed % p.in_flight];
        if (!next.ready || next.serial != p.committed)
            break;
        next.ready = false;
        pthread_mutex_unlock(&p.lock);
        show(next);
        link_and_close(next, p.by_descriptor);
        pthread_mutex_lock(&p.lock);
        ++p.committed;
    }
    p.committing = false;
    pthread_cond_signal(&p.progress);
}

void* worker(void* arg)
{
    Pipeline& p = *static_cast<Pipeline*>(arg);
    Buffer buffer;
    pthread_mutex_lock(&p.lock);
    for (;;) {
        while (!p.head && !p.closed) {
            ++p.idle;
            pthread_cond_wait(&p.work, &p.lock);
            --p.idle;
        }
        Record* r = p.head;
        if (!r)
            break;
        p.head = r->next;
        if (!p.head)
            p.tail = nullptr;
        pthread_mutex_unlock(&p.lock);
        fill(buffer, p.source->image, *r);
        write_file(*r, buffer, true);
        pthread_mutex_lock(&p.lock);
        mark_ready(p, *r);
    }
    pthread_mutex_unlock(&p.lock);
    return nullptr;
}

void start_worker(Pipeline& p)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        die("cannot start a thread");
    pthread_attr_setstacksize(&attr, thread_stack);
    if (pthread_create(&p.threads[p.started], &attr, worker, &p) != 0)
        die("cannot start a thread");
    pthread_attr_destroy(&attr);
    ++p.started;
}

// Files written ahead hold a descriptor each until their turn, so records in
// flight are as many as qxfunpack writes ahead: at most a quarter of the
// descriptor limit, and at most in_flight_limit.
unsigned records_in_flight()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1;
    rlim_t spare = limit.rlim_cur == RLIM_INFINITY ? in_flight_limit : limit.rlim_cur / 4;
    if (spare < 1)
        return 1;
    return spare < in_flight_limit ? unsigned(spare) : in_flight_limit;
}

int run_pipelined(Source& s, unsigned workers)
{
    Pipeline p;
    p.source = &s;
    p.max_started = workers;
    p.in_flight = records_in_flight();
    p.slots = new Record[p.in_flight];
    for (unsigned serial = 0;; ++serial) {
        pthread_mutex_lock(&p.lock);
        while (serial - p.committed >= p.in_flight)
            pthread_cond_wait(&p.progress, &p.lock);
        pthread_mutex_unlock(&p.lock);
        // The slot's record is committed: no other thread looks at it now.
        Record& r = p.slots[serial % p.in_flight];
        bool more = next_record(s, r);
        pthread_mutex_lock(&p.lock);
        if (!more) {
            p.closed = true;
            pthread_cond_broadcast(&p.work);
            pthread_mutex_unlock(&p.lock);
            break;
        }
        if (p.tail)
            p.tail->next = &r;
        else
            p.head = &r;
        p.tail = &r;
        bool start = p.idle == 0 && p.started < p.max_started;
        if (!start)
            pthread_cond_signal(&p.work);
        pthread_mutex_unlock(&p.lock);
        if (start)
            start_worker(p);
    }
    for (unsigned i = 0; i < p.started; ++i)
        pthread_join(p.threads[i], nullptr);
    if (p.committed != s.serial)
        die("records left uncommitted");
    return 0;
}

unsigned available_cores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return unsigned(CPU_COUNT(&set));
}

const char usage[] =
    "usage: floor --image STREAM IMAGE   rebuild every record of STREAM into IMAGE\n"
    "       floor STREAM IMAGE           write every record's font below this folder\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--image") == 0)
        return make_image(argv[2], argv[3]);
    if (argc != 3) {
        std::fputs(usage, stderr);
        return 2;
    }
    Source s;
    s.reader.fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (s.reader.fd < 0)
        die("%s: %s", argv[1], std::strerror(errno));
    open_image(s.image, argv[2]);
    unsigned cores = available_cores();
    if (cores <= 1)
        return run_serial(s);
    return run_pipelined(s, cores < max_workers ? cores : max_workers);
}
