// SPDX-License-Identifier: MIT
// The programs' system-call I/O: the page populate hint, the standard
// descriptors' guard, the reads that resume after interruptions, and the
// gathered and plain writes that resume after short writes.
#include "sysio.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qxf::sysio {

namespace {

// A descriptor at target that refuses reads and writes. /dev/null opened
// only as a path can be neither read, written nor seeked; where it is
// missing (a bare chroot), a pipe's end of the wrong direction does, once
// its other end is closed: the write end for standard input, the read end
// for the other two.
bool fill_descriptor(int target)
{
    int fd = open("/dev/null", O_PATH);
    if (fd < 0) {
        int ends[2];
        if (pipe(ends) != 0)
            return false;
        int keep = target == 0 ? ends[1] : ends[0];
        int drop = target == 0 ? ends[0] : ends[1];
        if (drop != target)
            close(drop);
        fd = keep;
    }
    if (fd == target)
        return true;
    bool moved = dup2(fd, target) == target;
    close(fd);
    return moved;
}

}  // namespace

void fill_closed_standard_descriptors()
{
    // Where nothing can be opened, nothing the program opens can take the
    // place either.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            fill_descriptor(fd);
}

void grow_descriptor_table(unsigned count)
{
    rlimit limit;
    if (count == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t top = count;
    if (limit.rlim_cur != RLIM_INFINITY && top >= limit.rlim_cur)
        top = limit.rlim_cur - 1;
    // A descriptor at top or above makes the table that large; closing it
    // leaves the table as it is.
    int fd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, int(top));
    if (fd >= 0)
        close(fd);
}

// Faulting in a fresh page at a time costs more than the copy that fills
// it, so the pages of a buffer of plausible font size are populated in one
// call. Only a hint: a kernel without MADV_POPULATE_WRITE (before 5.14)
// refuses it, and the pages then come as they are read.
constexpr std::size_t populate_limit = std::size_t(64) << 20;

void populate_pages(void* buffer, std::size_t size)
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

ssize_t read_some(int fd, void* into, std::size_t count)
{
    ssize_t n;
    do
        n = read(fd, into, count);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t read_some_at(int fd, void* into, std::size_t count, off_t offset)
{
    ssize_t n;
    do
        n = pread(fd, into, count, offset);
    while (n < 0 && errno == EINTR);
    return n;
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

bool write_bytes(int fd, const void* data, std::size_t size)
{
    iovec part = {const_cast<void*>(data), size};
    return write_all(fd, &part, 1);
}

}  // namespace qxf::sysio
