// SPDX-License-Identifier: MIT
// The reader of input.h: headers byte by byte through the core's header
// parser, bodies in one go.
#include "input.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sysio.h"

namespace qxf::unpack {

namespace {

// Enough for the header of a record with a name of the longest kind.
constexpr std::size_t header_read = 256;

// Lets the records already read be written before a read that would wait.
void before_read(Input& in)
{
    if (!in.dispatch)
        return;
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
        in.dispatch->dispatch();
}

int next_byte(Input& in)
{
    if (!in.at_offsets) {
        if (in.at == in.chunk_length) {
            before_read(in);
            ssize_t n = sysio::read_some(STDIN_FILENO, in.chunk, sizeof in.chunk);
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
        std::size_t want = in.header_only ? header_read : sizeof in.chunk;
        in.header_only = false;
        ssize_t n = sysio::read_some_at(STDIN_FILENO, in.chunk, want, in.pos);
        if (n <= 0) {
            in.failed = in.failed || n < 0;
            return qxf::end_of_input;
        }
        in.chunk_start = in.pos;
        in.chunk_length = std::size_t(n);
    }
    return in.chunk[in.pos++ - in.chunk_start];
}

// Whether the file read at offsets reaches end, as it stands now: it may
// have grown since it was last looked at.
bool within_file(Input& in, off_t end)
{
    struct stat st;
    if (end > in.size && fstat(STDIN_FILENO, &st) == 0)
        in.size = st.st_size;
    return end <= in.size;
}

// Moves up to count bytes of a pipe on standard input to /dev/null in the
// kernel; -1 with no_splice set when that cannot be done here (no pipe, or
// an old kernel), and the bytes must be read instead.
ssize_t splice_away(Input& in, std::size_t count)
{
    if (in.no_splice)
        return -1;
    if (in.discard < 0)
        in.discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ssize_t n = in.discard < 0 ? -1 : splice(STDIN_FILENO, nullptr, in.discard, nullptr, count, 0);
    if (n < 0 && errno != EINTR)
        in.no_splice = true;
    return n;
}

// Passes over a body of length bytes; false when the input ends inside it,
// with r's status and resume as reading the body would leave them.
bool skip_body(Record& r, Input& in, unsigned long length)
{
    if (in.at_offsets) {
        off_t end = in.pos + off_t(length);
        if (!within_file(in, end)) {
            r.status = Failure::truncated_body;
            r.resume = in.size > in.pos ? in.size : in.pos;  // the end of the input
            return false;
        }
        in.pos = end;
        r.resume = end;
        in.header_only = true;
        return true;
    }
    std::size_t left = length;
    for (;;) {
        std::size_t got = in.chunk_length - in.at;
        if (got > left)
            got = left;
        in.at += got;
        left -= got;
        if (left == 0)
            return true;
        before_read(in);
        ssize_t n = splice_away(in, left);
        if (n > 0) {
            left -= std::size_t(n);
            continue;
        }
        if (n < 0 && !in.no_splice)
            continue;  // a signal: try again
        if (n < 0)
            n = sysio::read_some(STDIN_FILENO, in.chunk, sizeof in.chunk);
        if (n <= 0) {
            in.failed = in.failed || n < 0;
            in.chunk_length = in.at = 0;
            r.status = Failure::truncated_body;
            return false;
        }
        in.chunk_length = std::size_t(n);
        in.at = 0;
    }
}

}  // namespace

void open_input(Input& in)
{
    struct stat st;
    if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    in.pos = lseek(STDIN_FILENO, 0, SEEK_CUR);
    in.size = st.st_size;
    in.at_offsets = in.pos >= 0;
    if (!in.at_offsets)
        in.pos = 0;
}

bool read_header(Record& r, Input& in)
{
    qxf::HeaderParse parse;
    qxf::HeaderStep step;
    for (;;) {
        qxf::header_begin(parse);
        do
            step = qxf::header_feed(parse, next_byte(in));
        while (step == qxf::HeaderStep::more);
        if (in.at_offsets)
            r.resume = in.pos;
        if (step != qxf::HeaderStep::done || !in.only ||
            takes(*in.only, qxf::output_path(parse.header.name)))
            break;
        if (!skip_body(r, in, parse.header.length))
            return false;
    }
    if (step == qxf::HeaderStep::end_of_stream) {
        r.end = !in.failed;
        r.status = r.end ? Failure::none : Failure::error_reading;
        return false;
    }
    if (step != qxf::HeaderStep::done) {
        r.status = failure_of(step);
        return false;
    }
    r.has_line = true;
    r.length = parse.header.length;
    r.token = parse.header.token;
    std::strcpy(r.path, qxf::output_path(parse.header.name));
    // Refused before anything is allocated or read for it.
    if (!qxf::path_is_safe(r.path)) {
        r.status = Failure::unsafe_name;
        return false;
    }
    // Nor is room taken for more than the file holds: the body would be
    // cut short, as reading it would find.
    if (in.at_offsets && !within_file(in, in.pos + off_t(r.length))) {
        r.status = Failure::truncated_body;
        r.resume = in.size > in.pos ? in.size : in.pos;  // the end of the input
        return false;
    }
    return true;
}

bool pass_over_body(Record& r, Input& in)
{
    return skip_body(r, in, r.length);
}

bool read_body(Record& r, Input& in)
{
    qxf::byte* body = r.body.data;
    if (!body && !in.in_place) {
        r.status = Failure::out_of_memory;
        return false;
    }
    if (in.at_offsets) {
        r.body_pending = true;
        r.offset = in.pos;
        in.pos += off_t(r.length);
        r.resume = in.pos;
        // The thread that rebuilds it reads the body: past a body longer
        // than the chunk, the reader needs no more than the next header.
        in.header_only = r.length >= sizeof in.chunk;
        return true;
    }
    if (r.body.first_use)
        sysio::populate_pages(body, r.length);
    std::size_t got = in.chunk_length - in.at;
    if (got > r.length)
        got = r.length;
    std::memcpy(body, in.chunk + in.at, got);
    in.at += got;
    while (got < r.length) {
        before_read(in);
        ssize_t n = sysio::read_some(STDIN_FILENO, body + got, r.length - got);
        if (n <= 0) {
            in.failed = in.failed || n < 0;
            r.status = Failure::truncated_body;
            return false;
        }
        got += std::size_t(n);
    }
    return true;
}

// A body cut short by the end of the file, or by a read error, fails as
// it does when read in order.
void read_pending_body(Record& r)
{
    r.body_pending = false;
    if (r.body.first_use)
        sysio::populate_pages(r.body.data, r.length);
    std::size_t got = 0;
    while (got < r.length) {
        ssize_t n = sysio::read_some_at(STDIN_FILENO, r.body.data + got, r.length - got,
                                        r.offset + off_t(got));
        if (n <= 0) {
            r.status = Failure::truncated_body;
            r.resume = r.offset + off_t(got);  // the end of the input
            return;
        }
        got += std::size_t(n);
    }
}

void finish_input(const Input& in)
{
    if (in.at_offsets)
        lseek(STDIN_FILENO, in.pos, SEEK_SET);
}

}  // namespace qxf::unpack
