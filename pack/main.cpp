// qxfpack: one PFB font in, one qxf record out on standard output.
//
// The I/O is plain system calls: the font is measured, read into one buffer
// in one go and the record leaves in one gathered write, with no stdio
// buffers to allocate and fault in on the way.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pack.h"

namespace {

[[noreturn]] void fail(qxf::PackStatus status, const char* operand = "")
{
    const qxf::Failure& f = qxf::pack_failure(status);
    std::fprintf(stderr, f.message, operand);
    std::exit(f.status);
}

// The size of the font behind in, or false when in cannot be measured. This
// is what seeking a stdio stream to the end reports: the file size for a
// regular file, the end position for anything else.
bool measure(int in, std::size_t& size)
{
    struct stat st;
    if (fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        size = std::size_t(st.st_size);
        return true;
    }
    off_t end = lseek(in, 0, SEEK_END);
    if (end < 0)
        return false;
    size = std::size_t(end);
    return true;
}

// Faulting in a fresh page at a time costs more than the copy that fills
// it, so the pages of a buffer of plausible font size are populated in one
// call. Only a hint: a kernel without MADV_POPULATE_WRITE (before 5.14)
// refuses it, and the pages then come as they are read.
constexpr std::size_t populate_limit = std::size_t(64) << 20;

void populate(void* buffer, std::size_t size)
{
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    std::uintptr_t begin = (std::uintptr_t(buffer) + page - 1) & ~(page - 1);
    std::uintptr_t end = (std::uintptr_t(buffer) + size) & ~(page - 1);
    if (size <= populate_limit && end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)buffer;
    (void)size;
#endif
}

// Writes every part, resuming after short writes.
bool write_all(int out, iovec* parts, int count)
{
    while (count > 0) {
        ssize_t n = writev(out, parts, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        std::size_t done = std::size_t(n);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count == 0)
            break;
        if (n == 0)
            return false;
        parts->iov_base = static_cast<char*>(parts->iov_base) + done;
        parts->iov_len -= done;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = "(stdin).pfb";
    int in = STDIN_FILENO;
    if (argc == 2) {
        name = argv[1];
        in = open(name, O_RDONLY);
        if (in < 0)
            fail(qxf::PackStatus::cannot_open, name);
    }

    // The whole font is held in one buffer; a pipe cannot be measured, so
    // it is refused before anything is read.
    std::size_t size = 0;
    if (!measure(in, size))
        fail(qxf::PackStatus::not_seekable);
    if (lseek(in, 0, SEEK_SET) != 0)
        fail(qxf::PackStatus::cannot_seek_back);
    auto* font = static_cast<qxf::byte*>(std::malloc(size ? size : 1));
    if (!font)
        fail(qxf::PackStatus::out_of_memory);
    populate(font, size);
    for (std::size_t got = 0; got < size;) {
        ssize_t n = read(in, font + got, size - got);
        if (n <= 0)
            fail(qxf::PackStatus::unexpected_eof);
        got += std::size_t(n);
    }

    std::size_t body_length = 0;
    qxf::PackStatus status = qxf::pack_font(font, size, body_length);
    if (status != qxf::PackStatus::ok)
        fail(status);

    // "%!qxf <length> <name>\n", then the body.
    char head[32];
    char* digits = head + sizeof head;
    *--digits = ' ';
    std::size_t v = body_length;
    do
        *--digits = char('0' + v % 10);
    while ((v /= 10) != 0);
    digits -= qxf::record_magic.size();
    std::memcpy(digits, qxf::record_magic.data(), qxf::record_magic.size());
    char line_end = '\n';
    iovec parts[] = {
        {digits, std::size_t(head + sizeof head - digits)},
        {const_cast<char*>(name), std::strlen(name)},
        {&line_end, 1},
        {font, body_length},
    };
    if (!write_all(STDOUT_FILENO, parts, 4))
        fail(qxf::PackStatus::error_writing);
    std::free(font);
    return 0;
}
