// The font I/O of font_io.h, in plain system calls: no stdio buffers to
// allocate and fault in on the way.
#include "font_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sysio.h"

namespace qxf {

// A regular file's size, as seeking a stdio stream to the end reports it;
// the end position for anything else that seeks.
PackStatus measure_font(int in, const char* operand, std::size_t& size)
{
    struct stat st;
    bool known = fstat(in, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        size = std::size_t(st.st_size);
    } else if (known && S_ISDIR(st.st_mode)) {
        return operand ? PackStatus::cannot_open : PackStatus::unexpected_eof;
    } else {
        // A pipe cannot be measured, so it is refused before anything is read.
        off_t end = lseek(in, 0, SEEK_END);
        if (end < 0)
            return PackStatus::not_seekable;
        size = std::size_t(end);
    }
    if (lseek(in, 0, SEEK_SET) != 0)
        return PackStatus::cannot_seek_back;
    return PackStatus::ok;
}

PackStatus open_font(const char* path, int& in, std::size_t& size)
{
    return open_font_in(AT_FDCWD, path, in, size);
}

PackStatus open_font_in(int folder, const char* path, int& in, std::size_t& size)
{
    // A FIFO would wait in open() for a writer, maybe forever: opened
    // without waiting, it is refused as unseekable, as it is with a writer.
    // Reads then wait again, as on any font.
    in = openat(folder, path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return PackStatus::cannot_open;
    if (fcntl(in, F_SETFL, 0) != 0)
        return PackStatus::cannot_open;
    return measure_font(in, path, size);
}

PackStatus read_font_head(int in, std::size_t size, FontHead& head)
{
    head.length = size < pfb_header_size ? size : pfb_header_size;
    PackStatus s = read_font(in, head.bytes, head.length);
    return s == PackStatus::ok ? check_block_header(head.bytes, size) : s;
}

PackStatus read_font(int in, byte* font, std::size_t size)
{
    for (std::size_t got = 0; got < size;) {
        ssize_t n = sysio::read_some(in, font + got, size - got);
        if (n <= 0)
            return PackStatus::unexpected_eof;
        got += std::size_t(n);
    }
    return PackStatus::ok;
}

void record_parts(RecordParts& r, const char* name, const byte* body, std::size_t length)
{
    char* digits = r.head + sizeof r.head;
    *--digits = ' ';
    std::size_t v = length;
    do
        *--digits = char('0' + v % 10);
    while ((v /= 10) != 0);
    digits -= record_magic.size();
    std::memcpy(digits, record_magic.data(), record_magic.size());
    r.parts[0] = {digits, std::size_t(r.head + sizeof r.head - digits)};
    r.parts[1] = {const_cast<char*>(name), std::strlen(name)};
    r.parts[2] = {&r.line_end, 1};
    r.parts[3] = {const_cast<byte*>(body), length};
}

}  // namespace qxf
