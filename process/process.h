// SPDX-License-Identifier: MIT
// What a run may use of the machine and the process: worker threads, memory
// for the ordered unit's ring, spare descriptors. Both drivers ask here, once,
// before their run starts; the ordered unit itself asks nothing.
#ifndef QXF_PROCESS_H
#define QXF_PROCESS_H

#include "ordered.h"

namespace qxf::process {

// Whether a limit on the address space or the data size is set.
bool memory_limited();

// Worker threads a run may start here: one per core the process may use,
// at most ordered::max_workers, and none on one core. Threads, their stacks
// and a wider body ring cost address space that one thread does not need:
// under a limit on it a run keeps to one thread, so that it fails, if at
// all, where a run on one core fails, with the same files left.
unsigned workers_allowed();

// Descriptors a run may hold open for its items at once, at most most:
// few enough to stay well inside the descriptor limit, and none when it is
// low.
unsigned spare_descriptors(unsigned most);

// The unit's limits for a run here with workers threads beside the reading
// one (by default those allowed), and the ring for them. With workers,
// every thread allocates from one heap from now on.
ordered::Limits run_limits(unsigned workers);
inline ordered::Limits run_limits()
{
    return run_limits(workers_allowed());
}

}  // namespace qxf::process

#endif
