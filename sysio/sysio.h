// SPDX-License-Identifier: MIT
// System-call I/O shared by the two programs: what stdio would add (buffers
// to allocate and fault in, a copy per byte) costs more than the work on a
// font, so both programs read and write with plain system calls.
#ifndef QXF_SYSIO_H
#define QXF_SYSIO_H

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

namespace qxf::sysio {

// Puts a descriptor that every read and write refuses on each standard
// descriptor that is closed, so that no file the program opens later can
// take its place: a font must never receive the messages meant for a closed
// standard error, nor a record be read from a font. Reads and writes on it
// then fail as they do on a closed descriptor, with EBADF, so a run ends as
// it would without it. Call it first thing in main.
void fill_closed_standard_descriptors();

// Grows the process's table of descriptors to hold count of them, as far
// as the limit allows, while one thread runs. Growing it later, once
// threads share it, waits for an RCU grace period (tens of milliseconds),
// during which no thread can open a file: a run that holds hundreds of
// files open would stall several times.
void grow_descriptor_table(unsigned count);

// Populates the pages of a freshly allocated buffer in one call; only a hint.
void populate_pages(void* buffer, std::size_t size);

// One read, or pread at offset, tried again while a signal interrupts it:
// the count read, 0 at the end, -1 on a failure.
ssize_t read_some(int fd, void* into, std::size_t count);
ssize_t read_some_at(int fd, void* into, std::size_t count, off_t offset);

// Writes every part, resuming after short writes and interruptions.
bool write_all(int fd, iovec* parts, int count);

// The same for one run of bytes.
bool write_bytes(int fd, const void* data, std::size_t size);

}  // namespace qxf::sysio

#endif
