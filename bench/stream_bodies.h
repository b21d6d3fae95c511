// SPDX-License-Identifier: MIT
// What the in-memory benchmarks share: a stream mapped whole and split into
// its records' bodies by the unpacker's own header reader, and a clock.
#ifndef QXF_BENCH_STREAM_BODIES_H
#define QXF_BENCH_STREAM_BODIES_H

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "qxfcore.h"

namespace qxf::bench {

struct StreamBody {
    const qxf::byte* from;  // in the mapped stream
    std::size_t length;
    qxf::byte* buffer = nullptr;  // the caller's copy, if it makes one
};

inline double now_ms()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// The bodies of the stream at path, mapped whole and never unmapped; false,
// with a message that names program, when the file cannot be read or is not
// a stream of records.
inline bool map_stream_bodies(const char* program, const char* path,
                              std::vector<StreamBody>& bodies)
{
    int fd = open(path, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(path);
        return false;
    }
    const std::size_t size = std::size_t(st.st_size);
    void* m = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    const auto* s = static_cast<const qxf::byte*>(m);
    for (std::size_t i = 0; m != MAP_FAILED;) {
        qxf::HeaderParse parse;
        qxf::header_begin(parse);
        qxf::HeaderStep step;
        do
            step = qxf::header_feed(parse, i < size ? s[i++] : qxf::end_of_input);
        while (step == qxf::HeaderStep::more);
        if (step == qxf::HeaderStep::end_of_stream)
            return true;
        std::size_t length = parse.header.length;
        if (step != qxf::HeaderStep::done || size - i < length)
            break;
        bodies.push_back({s + i, length});
        i += length;
    }
    std::fprintf(stderr, "%s: %s: not a stream of records\n", program, path);
    return false;
}

}  // namespace qxf::bench

#endif
