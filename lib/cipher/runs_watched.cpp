// SPDX-License-Identifier: MIT
// The many-run encryption of calls with watched runs (see CipherRun): the
// marked kernels that also watch, in a unit of their own (see drivers.h).
#include "drivers.h"

namespace qxf {

void encrypt_watched_runs(CipherRun* runs, std::size_t n, RunEnds* ends, CpuLevel level)
{
    encrypt_runs_at<true, true>(runs, n, ends, level);
}

}  // namespace qxf
