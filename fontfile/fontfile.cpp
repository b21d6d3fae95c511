// SPDX-License-Identifier: MIT
// The font file of fontfile.h, in plain system calls: no stdio buffers to
// allocate and fault in on the way.
#include "fontfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sysio.h"

namespace qxf::fontfile {

namespace {

// Reads size bytes of the font into font.
Reason read_font(int in, byte* font, std::size_t size)
{
    for (std::size_t got = 0; got < size;) {
        ssize_t n = sysio::read_some(in, font + got, size - got);
        if (n <= 0)
            return Reason::unexpected_eof;
        got += std::size_t(n);
    }
    return Reason::none;
}

}  // namespace

std::string_view reason_text(Reason reason)
{
    using R = Reason;
    switch (reason) {
    case R::none:
        return "";
    case R::cannot_open:
        return "cannot fopen()";
    case R::not_seekable:
        return "fseek 1 failed -- input must be seekable";
    case R::cannot_seek_back:
        return "fseek 2 failed";
    case R::unexpected_eof:
        return "unexpected EOF";
    case R::out_of_memory:
        return "out of memory";
    case R::bad_block_header:
        return "bad block header -- maybe not a .pfb";
    case R::eof_within_block:
        return "EOF within block";
    case R::no_eexec_switch:
        return "`currentfile eexec' expected";
    case R::no_closefile:
    case R::no_definefont:
        return "`dup/FontName' expected";
    case R::eexec_too_short:
        return "eexeced data too short";
    case R::bad_charstring_lead:
        return "bad charstring lead";
    case R::name_too_long:
        return "filename too long";
    case R::newline_in_name:
        return "newline in filename";
    case R::unsafe_name:
        return "unsafe filename";
    }
    return "";
}

Reason reason_of(PackResult result)
{
    switch (result) {
    case PackResult::ok:
        return Reason::none;
    case PackResult::bad_block_header:
        return Reason::bad_block_header;
    case PackResult::eof_within_block:
        return Reason::eof_within_block;
    case PackResult::no_eexec_switch:
        return Reason::no_eexec_switch;
    case PackResult::no_closefile:
        return Reason::no_closefile;
    case PackResult::no_definefont:
        return Reason::no_definefont;
    case PackResult::eexec_too_short:
        return Reason::eexec_too_short;
    case PackResult::bad_charstring_lead:
        return Reason::bad_charstring_lead;
    }
    return Reason::none;
}

Reason reason_of(NameCheck check)
{
    switch (check) {
    case NameCheck::ok:
        return Reason::none;
    case NameCheck::too_long:
        return Reason::name_too_long;
    case NameCheck::newline:
        return Reason::newline_in_name;
    case NameCheck::unsafe:
        return Reason::unsafe_name;
    }
    return Reason::none;
}

// A regular file's size, as seeking a stdio stream to the end reports it;
// the end position for anything else that seeks.
Reason measure_font(int in, const char* operand, std::size_t& size)
{
    struct stat st;
    bool known = fstat(in, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        size = std::size_t(st.st_size);
    } else if (known && S_ISDIR(st.st_mode)) {
        return operand ? Reason::cannot_open : Reason::unexpected_eof;
    } else {
        // A pipe cannot be measured, so it is refused before anything is read.
        off_t end = lseek(in, 0, SEEK_END);
        if (end < 0)
            return Reason::not_seekable;
        size = std::size_t(end);
    }
    if (lseek(in, 0, SEEK_SET) != 0)
        return Reason::cannot_seek_back;
    return Reason::none;
}

Reason open_font(const char* path, int& in, std::size_t& size)
{
    return open_font_in(AT_FDCWD, path, in, size);
}

Reason open_font_in(int folder, const char* path, int& in, std::size_t& size)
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
        return Reason::cannot_open;
    struct stat st;
    Reason reason = Reason::none;
    if (fstat(at, &st) != 0)
        reason = Reason::cannot_open;
    else if (S_ISFIFO(st.st_mode))
        reason = Reason::not_seekable;  // as a pipe is, writer or not
    else if (!S_ISREG(st.st_mode))
        reason = Reason::cannot_open;  // a folder, a device or a socket
    if (reason == Reason::none) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
        in = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (in < 0)
            reason = Reason::cannot_open;
    }
    close(at);
    return reason == Reason::none ? measure_font(in, path, size) : reason;
}

Reason read_font_head(int in, std::size_t size, FontHead& head)
{
    head.length = size < pfb_header_size ? size : pfb_header_size;
    Reason r = read_font(in, head.bytes, head.length);
    return r == Reason::none ? reason_of(check_block_header(head.bytes, size)) : r;
}

Packed pack_opened_font(int in, const FontHead& head, byte* font, std::size_t size, bool fresh,
                        const char* name, bool compact)
{
    Packed p;
    if (fresh)
        sysio::populate_pages(font, size);
    std::memcpy(font, head.bytes, head.length);
    p.reason = read_font(in, font + head.length, size - head.length);
    close(in);
    if (p.reason == Reason::none)
        p.reason = reason_of(pack_font(font, size, p.body_length));
    if (p.reason == Reason::none)
        p.reason = reason_of(check_record_name(name));
    if (p.reason == Reason::none && compact)
        compact_body(font, p.body_length, p.token);
    return p;
}

}  // namespace qxf::fontfile
