// SPDX-License-Identifier: MIT
// few_runs STREAM [K...] — the many-run encryption of the records' own eexec
// runs (charstrings marked, as qxfunpack hands them on), K records at a time,
// at every instruction-set level this machine runs: the pace where only a
// few runs are open, which is how every batch of the unpacker ends.
//
// The records are taken K at a time in stream order; each group is rebuilt
// with rebuild_begin outside the timing, then its runs encrypted once. The
// figure is the bytes of all runs over the median of QXF_FEW_ROUNDS
// (default 5) passes' summed times, in MB/s. Equal-length groups of K
// copies of one record ("same") show the kernel's own pace, with no tail
// where one chain runs on alone.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qxfcore.h"
#include "stream_bodies.h"
#include "unpack.h"

namespace {

using Body = qxf::bench::StreamBody;
using qxf::bench::now_ms;

// One pass over groups of k: the time of the encryption alone, and the
// bytes it encrypted. same: each group is k copies of its first record.
double pass(const std::vector<Body>& bodies, std::size_t k, bool same, qxf::CpuLevel level,
            std::vector<std::vector<qxf::byte>>& buffers, std::size_t& bytes)
{
    double total = 0;
    bytes = 0;
    std::vector<qxf::CipherRun> runs(k);
    qxf::RebuiltPfb pfb;
    for (std::size_t first = 0; first + k <= bodies.size(); first += k) {
        for (std::size_t j = 0; j < k; ++j) {
            const Body& b = bodies[same ? first : first + j];
            std::memcpy(buffers[j].data(), b.from, b.length);
            if (qxf::rebuild_begin(buffers[j].data(), b.length, pfb, runs[j]) !=
                qxf::UnpackStatus::ok)
                std::abort();
            bytes += runs[j].count;
        }
        double t = now_ms();
        qxf::type1_encrypt_runs(runs.data(), k, level);
        total += now_ms() - t;
    }
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: few_runs STREAM [K...]\n");
        return 2;
    }
    std::vector<Body> bodies;
    if (!qxf::bench::map_stream_bodies("few_runs", argv[1], bodies))
        return 1;
    std::vector<std::size_t> ks;
    for (int i = 2; i < argc; ++i)
        ks.push_back(std::size_t(std::atoi(argv[i])));
    if (ks.empty())
        ks = {1, 2, 3, 4, 5, 6, 8};
    std::size_t longest = 0;
    for (const Body& b : bodies)
        longest = std::max(longest, b.length);
    std::vector<std::vector<qxf::byte>> buffers(*std::max_element(ks.begin(), ks.end()));
    for (auto& b : buffers)
        b.resize(longest + qxf::body_spare);
    int rounds = std::getenv("QXF_FEW_ROUNDS") ? std::atoi(std::getenv("QXF_FEW_ROUNDS")) : 5;
    rounds = std::max(rounds, 1);
    const qxf::CpuLevel top = qxf::cpu_level();
    struct Level {
        const char* name;
        qxf::CpuLevel level;
    } levels[] = {{"scalar", qxf::CpuLevel::scalar},
                  {"sse2", qxf::CpuLevel::sse2},
                  {"avx2", qxf::CpuLevel::avx2}};
    std::printf("%-6s %4s", "runs", "kind");
    for (const Level& l : levels)
        if (l.level <= top)
            std::printf(" %8s", l.name);
    std::printf("   MB/s\n");
    for (std::size_t k : ks)
        for (bool same : {false, true}) {
            std::printf("%-6zu %4s", k, same ? "same" : "tree");
            for (const Level& l : levels) {
                if (l.level > top)
                    continue;
                std::vector<double> t;
                std::size_t bytes = 0;
                for (int r = 0; r < rounds; ++r)
                    t.push_back(pass(bodies, k, same, l.level, buffers, bytes));
                std::sort(t.begin(), t.end());
                std::printf(" %8.0f", double(bytes) / 1e3 / t[t.size() / 2]);
            }
            std::printf("\n");
        }
    return 0;
}
