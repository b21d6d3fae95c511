// SPDX-License-Identifier: MIT
// Many independent encryption chains stepped together.
//
// Encryption feeds the state with the byte it writes, so one chain cannot be
// split; what can be shared is the loop. Every lane holds one run: a step
// takes 16 bytes from each lane, turns them so that each vector holds one
// byte position of all lanes in 16-bit lanes, walks the 16 positions with
// vector arithmetic (which wraps at 2^16 exactly as the cipher does), and
// turns the results back. The steps are pipelined: while one block walks
// its chain, the block before is turned back and stored and the block after
// is loaded and turned, so the turning costs little beyond the chain's
// latency. A lane whose run has fewer than 16 bytes left works on a copy of
// them and takes its state from the position where its run ended; a lane
// whose run is done takes the next waiting run at once. Each step is
// planned (where each lane's block is, which lanes start a run), except in
// a stretch of steps in which no run starts or ends: there the lanes step
// in one loop, with the states in registers.
//
// A chain costs the same few cycles per byte in a vector lane as in a
// register, so a lane never goes faster than a plain chain: width only pays
// while there are lanes to fill. When the waiting runs are gone and the
// lanes empty, the work moves to narrower steps, then to a few chains
// interleaved in registers and, for the last run, to the plain chain.
//
// The drivers and kernels are drivers.h and the headers it includes; this
// file tells which kind of kernel a call takes.
#include "drivers.h"

namespace qxf {

namespace {

// Runs that carry charstrings take kernels that step the charstring chain
// inside the eexec chain; others the plain ones, which do less a byte. Runs
// that ask for the watch take marked kernels that watch too, apart in
// runs_watched.cpp; the other runs of such a call report no hit.
enum class Kinds : byte { plain, marked, watched };

Kinds kinds_of(const CipherRun* runs, std::size_t n)
{
    Kinds kinds = Kinds::plain;
    for (std::size_t i = 0; i < n; ++i) {
        if (runs[i].count == 0)
            continue;
        if (runs[i].watch)
            return Kinds::watched;
        if (runs[i].marks)
            kinds = Kinds::marked;
    }
    return kinds;
}

void encrypt_runs(CipherRun* runs, std::size_t n, RunEnds* ends, CpuLevel level)
{
    // The lanes never take a run of no bytes: it is done before any work.
    for (std::size_t i = 0; i < n; ++i)
        if (runs[i].count == 0) {
            runs[i].hit = false;
            if (ends)
                ends->ended(runs[i]);
        }
    switch (kinds_of(runs, n)) {
    case Kinds::plain:
        return encrypt_runs_at<false, false>(runs, n, ends, level);
    case Kinds::marked:
        return encrypt_runs_at<true, false>(runs, n, ends, level);
    case Kinds::watched:
        return encrypt_watched_runs(runs, n, ends, level);
    }
}

}  // namespace

void type1_encrypt_runs(CipherRun* runs, std::size_t n, CpuLevel level)
{
    encrypt_runs(runs, n, nullptr, level);
}

void type1_encrypt_runs(CipherRun* runs, std::size_t n, RunEnds& ends, CpuLevel level)
{
    encrypt_runs(runs, n, &ends, level);
}

}  // namespace qxf
