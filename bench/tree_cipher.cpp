// SPDX-License-Identifier: MIT
// tree_cipher STREAM — the unpacker's in-memory work on every record of a
// stream, on one core, without any I/O: how much of a run the rebuild
// itself takes, and how much of it keeping the vector lanes full could save.
//
// Each record's body has its own buffer; every pass copies the bodies back
// in from the mapped stream, outside the timing, and rebuilds them:
//   walk        rebuild_begin alone (checks, layout, charstrings marked)
//   walk warm   the same, each body copied in just before its walk, as the
//               unpacker reads a body just before it walks it: the walk
//               from the cache, not from memory
//   alone       rebuild_pfb on each record, one chain at a time
//   batches G   rebuild_begin on G records, then their runs together, as
//               qxfunpack does with batches of G
//   all         rebuild_begin on every record, then all runs at once: the
//               lanes full from the first run to the last
// Prints the median of QXF_TREE_ROUNDS (default 5) passes, in ms;
// QXF_TREE_ONLY=NAME runs that case alone (for a profile of it, say).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxfcore.h"
#include "unpack.h"

namespace {

struct Body {
    const qxf::byte* from;
    std::size_t length;
    qxf::byte* buffer;
};

double now_ms()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double, std::milli>(clock::now().time_since_epoch()).count();
}

// The records of a stream mapped whole, read with the unpacker's own header
// reader.
bool parse(const qxf::byte* s, std::size_t size, std::vector<Body>& bodies)
{
    std::size_t i = 0;
    for (;;) {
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
            return false;
        bodies.push_back({s + i, length, nullptr});
        i += length;
    }
}

void refill(std::vector<Body>& bodies)
{
    for (Body& b : bodies)
        std::memcpy(b.buffer, b.from, b.length);
}

// The walk of each body right after its copy; ms of the walks alone.
double warm_walks(std::vector<Body>& bodies)
{
    qxf::CipherRun run;
    qxf::RebuiltPfb pfb;
    double total = 0;
    for (Body& b : bodies) {
        std::memcpy(b.buffer, b.from, b.length);
        double t = now_ms();
        if (qxf::rebuild_begin(b.buffer, b.length, pfb, run) != qxf::UnpackStatus::ok)
            std::abort();
        total += now_ms() - t;
    }
    return total;
}

// One pass; ms of the rebuild, the refill not counted. group 0: each record
// alone; SIZE_MAX: all at once; walk_only: rebuild_begin alone.
double pass(std::vector<Body>& bodies, std::size_t group, bool walk_only)
{
    if (walk_only && group == 0)
        return warm_walks(bodies);
    refill(bodies);
    double t1 = now_ms();
    std::vector<qxf::CipherRun> runs(bodies.size());
    qxf::RebuiltPfb pfb;
    std::size_t n = 0;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        Body& b = bodies[i];
        if (group == 0 && !walk_only) {
            if (qxf::rebuild_pfb(b.buffer, b.length, pfb) != qxf::UnpackStatus::ok)
                std::abort();
            continue;
        }
        if (qxf::rebuild_begin(b.buffer, b.length, pfb, runs[n]) != qxf::UnpackStatus::ok)
            std::abort();
        ++n;
        if (!walk_only && n == group) {
            qxf::type1_encrypt_runs(runs.data(), n);
            n = 0;
        }
    }
    if (!walk_only && n > 0)
        qxf::type1_encrypt_runs(runs.data(), n);
    double t2 = now_ms();
    return t2 - t1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tree_cipher STREAM\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    std::size_t size = std::size_t(st.st_size);
    auto* s = static_cast<const qxf::byte*>(mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    std::vector<Body> bodies;
    if (s == MAP_FAILED || !parse(s, size, bodies)) {
        std::fprintf(stderr, "tree_cipher: %s: not a stream of records\n", argv[1]);
        return 1;
    }
    std::size_t total = 0;
    for (Body& b : bodies) {
        b.buffer = static_cast<qxf::byte*>(std::malloc(b.length + qxf::body_spare));
        total += b.length;
    }
    int rounds = std::getenv("QXF_TREE_ROUNDS") ? std::atoi(std::getenv("QXF_TREE_ROUNDS")) : 5;
    if (rounds < 1)
        rounds = 1;  // a median needs a pass
    struct Case {
        const char* name;
        std::size_t group;
        bool walk;
    } cases[] = {{"walk", 1, true},         {"walk warm", 0, true},    {"alone", 0, false},
                 {"batches 4", 4, false},   {"batches 16", 16, false}, {"batches 32", 32, false},
                 {"batches 80", 80, false}, {"all", SIZE_MAX, false}};
    std::printf("tree_cipher: %zu records, %zu bytes of bodies\n", bodies.size(), total);
    const char* only = std::getenv("QXF_TREE_ONLY");
    auto taken = [&](std::size_t c) { return !only || std::strcmp(only, cases[c].name) == 0; };
    std::vector<std::vector<double>> times(std::size(cases));
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < std::size(cases); ++c)
            if (taken(c))
                times[c].push_back(pass(bodies, cases[c].group, cases[c].walk));
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        if (!taken(c))
            continue;
        std::vector<double>& t = times[c];
        std::sort(t.begin(), t.end());
        std::printf("%-12s %8.1f ms\n", cases[c].name, t[t.size() / 2]);
    }
    return 0;
}
