// SPDX-License-Identifier: MIT
// tree_cipher STREAM — the unpacker's in-memory work on every record of a
// stream, on one core, without any I/O: how much of a run the rebuild
// itself takes, and how much of it keeping the vector lanes full could save.
//
// Each record's body has its own buffer; every pass copies the bodies back
// in from the mapped stream, outside the timing, and rebuilds them:
//   walk        rebuild_begin alone (checks, layout, charstrings marked)
//   warm        the same, each body copied in just before its walk, as the
//               unpacker reads a body just before it walks it: the walk
//               from the cache, not from memory
//   alone       rebuild_pfb on each record, one chain at a time
//   batches G   rebuild_begin on G records, then their runs together, as
//               qxfunpack does with batches of G
//   all         rebuild_begin on every record, then all runs at once: the
//               lanes full from the first run to the last
// Prints the median of QXF_TREE_ROUNDS (default 5) passes, in ms, and for
// the batched cases the cipher's own share (the calls of
// type1_encrypt_runs) and its rate over the bodies. Cases may be named
// after the stream: walk, warm, alone, all or a batch size; by default
// walk, warm, alone, batches of 4, 16, 32, 64, 80 and 128, and all.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qxfcore.h"
#include "stream_bodies.h"
#include "unpack.h"

namespace {

using Body = qxf::bench::StreamBody;
using qxf::bench::now_ms;

void refill(std::vector<Body>& bodies)
{
    for (Body& b : bodies)
        std::memcpy(b.buffer, b.from, b.length);
}

struct Timing {
    double total, cipher;
};

// The walk of each body right after its copy; ms of the walks alone.
Timing warm_walks(std::vector<Body>& bodies)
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
    return {total, 0};
}

// One pass; ms of the rebuild, the refill not counted. group 0: each record
// alone; SIZE_MAX: all at once; walk_only: rebuild_begin alone.
Timing pass(std::vector<Body>& bodies, std::size_t group, bool walk_only)
{
    if (walk_only && group == 0)
        return warm_walks(bodies);
    refill(bodies);
    double cipher = 0;
    auto encrypt = [&](qxf::CipherRun* runs, std::size_t n) {
        double t = now_ms();
        qxf::type1_encrypt_runs(runs, n);
        cipher += now_ms() - t;
    };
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
            encrypt(runs.data(), n);
            n = 0;
        }
    }
    if (!walk_only && n > 0)
        encrypt(runs.data(), n);
    double t2 = now_ms();
    return {t2 - t1, cipher};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tree_cipher STREAM [walk|alone|all|BATCH]...\n");
        return 2;
    }
    std::vector<Body> bodies;
    if (!qxf::bench::map_stream_bodies("tree_cipher", argv[1], bodies))
        return 1;
    std::size_t total_bytes = 0;
    for (Body& b : bodies) {
        b.buffer = static_cast<qxf::byte*>(std::malloc(b.length + qxf::body_spare));
        total_bytes += b.length;
    }
    int rounds = std::getenv("QXF_TREE_ROUNDS") ? std::atoi(std::getenv("QXF_TREE_ROUNDS")) : 5;
    if (rounds < 1)
        rounds = 1;  // a median needs a pass
    struct Case {
        std::string name;
        std::size_t group;
        bool walk;
    };
    std::vector<Case> cases;
    auto add = [&](const char* arg) {
        std::string a = arg;
        if (a == "walk")
            cases.push_back({a, 1, true});
        else if (a == "warm")
            cases.push_back({"walk warm", 0, true});
        else if (a == "alone")
            cases.push_back({a, 0, false});
        else if (a == "all")
            cases.push_back({a, SIZE_MAX, false});
        else if (std::size_t g = std::strtoul(arg, nullptr, 10); g > 0)
            cases.push_back({"batches " + a, g, false});
        else
            return false;
        return true;
    };
    for (int i = 2; i < argc; ++i)
        if (!add(argv[i])) {
            std::fprintf(stderr, "tree_cipher: %s: not a case\n", argv[i]);
            return 2;
        }
    if (cases.empty())
        for (const char* a : {"walk", "warm", "alone", "4", "16", "32", "64", "80", "128", "all"})
            add(a);
    std::printf("tree_cipher: %zu records, %zu bytes of bodies\n", bodies.size(), total_bytes);
    std::vector<std::vector<double>> totals(cases.size()), ciphers(cases.size());
    for (int r = 0; r < rounds; ++r)
        for (std::size_t c = 0; c < cases.size(); ++c) {
            Timing t = pass(bodies, cases[c].group, cases[c].walk);
            totals[c].push_back(t.total);
            ciphers[c].push_back(t.cipher);
        }
    auto median = [](std::vector<double>& t) {
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        double total = median(totals[c]), cipher = median(ciphers[c]);
        if (cases[c].walk || cases[c].group == 0)
            std::printf("%-12s %8.1f ms\n", cases[c].name.c_str(), total);
        else
            std::printf("%-12s %8.1f ms   cipher %6.1f ms %6.2f GB/s\n", cases[c].name.c_str(),
                        total, cipher, double(total_bytes) / cipher / 1e6);
    }
    return 0;
}
