// SPDX-License-Identifier: MIT
// The process policy of process.h, read from the process's limits and
// affinity.
#include "process.h"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>

#include <initializer_list>

namespace qxf::process {

bool memory_limited()
{
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit;
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            return true;
    }
    return false;
}

unsigned workers_allowed()
{
    if (memory_limited())
        return 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 0;
    unsigned cores = unsigned(CPU_COUNT(&set));
    if (cores <= 1)
        return 0;
    return cores < ordered::max_workers ? cores : ordered::max_workers;
}

unsigned spare_descriptors(unsigned most)
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t spare = limit.rlim_cur == RLIM_INFINITY ? most : limit.rlim_cur / 4;
    if (spare < 16)
        return 0;
    return spare < most ? unsigned(spare) : most;
}

ordered::Limits run_limits(unsigned workers)
{
    ordered::Limits limits;
    limits.workers = workers < ordered::max_workers ? workers : ordered::max_workers;
    if (limits.workers == 0) {
        // One thread fills the wide ring too: batches twice as long, each
        // waiting less on its longest chain. Under a limit on memory it
        // keeps to the small one, which needs less.
        if (memory_limited())
            limits.ring_bytes = ordered::one_thread_ring;
    } else {
        // Every thread allocates from one heap: an arena per thread would
        // reserve address space that a run of one thread never needs.
        mallopt(M_ARENA_MAX, 1);
    }
    return limits;
}

}  // namespace qxf::process
