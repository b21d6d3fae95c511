// SPDX-License-Identifier: MIT
// The font I/O of font_io.h, in plain system calls: no stdio buffers to
// allocate and fault in on the way.
#include "font_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sysio.h"

namespace qxf::pack {

// A regular file's size, as seeking a stdio stream to the end reports it;
// the end position for anything else that seeks.
Failure measure_font(int in, const char* operand, std::size_t& size)
{
    struct stat st;
    bool known = fstat(in, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        size = std::size_t(st.st_size);
    } else if (known && S_ISDIR(st.st_mode)) {
        return operand ? Failure::cannot_open : Failure::unexpected_eof;
    } else {
        // A pipe cannot be measured, so it is refused before anything is read.
        off_t end = lseek(in, 0, SEEK_END);
        if (end < 0)
            return Failure::not_seekable;
        size = std::size_t(end);
    }
    if (lseek(in, 0, SEEK_SET) != 0)
        return Failure::cannot_seek_back;
    return Failure::none;
}

Failure open_font(const char* path, int& in, std::size_t& size)
{
    return open_font_in(AT_FDCWD, path, in, size);
}

Failure open_font_in(int folder, const char* path, int& in, std::size_t& size)
{
    // What stands at the path is looked at before it is opened for reading:
    // opening a device may act on it (a pseudo-terminal is made), and
    // opening a FIFO would wait for a writer, or let a waiting one go. An
    // O_PATH descriptor opens nothing; only a regular file is then opened
    // through that same descriptor (its /proc link), so nothing can be put
    // at the path in between. Without /proc, nothing is opened at all.
    in = -1;
    int at = openat(folder, path, O_PATH | O_CLOEXEC);
    if (at < 0)
        return Failure::cannot_open;
    struct stat st;
    Failure failure = Failure::none;
    if (fstat(at, &st) != 0)
        failure = Failure::cannot_open;
    else if (S_ISFIFO(st.st_mode))
        failure = Failure::not_seekable;  // as a pipe is, writer or not
    else if (!S_ISREG(st.st_mode))
        failure = Failure::cannot_open;  // a folder, a device or a socket
    if (failure == Failure::none) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
        in = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in < 0)
            failure = Failure::cannot_open;
    }
    close(at);
    return failure == Failure::none ? measure_font(in, path, size) : failure;
}

Failure read_font_head(int in, std::size_t size, FontHead& head)
{
    head.length = size < pfb_header_size ? size : pfb_header_size;
    Failure s = read_font(in, head.bytes, head.length);
    return s == Failure::none ? failure_of(check_block_header(head.bytes, size)) : s;
}

Failure read_font(int in, byte* font, std::size_t size)
{
    for (std::size_t got = 0; got < size;) {
        ssize_t n = sysio::read_some(in, font + got, size - got);
        if (n <= 0)
            return Failure::unexpected_eof;
        got += std::size_t(n);
    }
    return Failure::none;
}

Packed pack_opened_font(int in, const FontHead& head, byte* font, std::size_t size, bool fresh,
                        const char* name, bool compact)
{
    Packed p;
    if (fresh)
        sysio::populate_pages(font, size);
    std::memcpy(font, head.bytes, head.length);
    p.failure = read_font(in, font + head.length, size - head.length);
    close(in);
    if (p.failure == Failure::none)
        p.failure = failure_of(pack_font(font, size, p.body_length));
    if (p.failure == Failure::none)
        p.failure = failure_of(check_record_name(name));
    if (p.failure == Failure::none && compact)
        compact_body(font, p.body_length, p.token);
    return p;
}

void record_parts(RecordParts& r, const char* name, const byte* body, std::size_t length,
                  const CharstringToken& token)
{
    r.parts[0] = {r.header, write_header(r.header, name, length, token.view())};
    r.parts[1] = {const_cast<byte*>(body), length};
}

bool write_record(int out, RecordParts& r)
{
    return sysio::write_all(out, r.parts, 2);
}

}  // namespace qxf::pack
