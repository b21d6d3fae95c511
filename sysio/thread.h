// SPDX-License-Identifier: MIT
// The threads both programs start: the ordered unit's workers and the
// thread that takes the ending signals.
#ifndef QXF_THREAD_H
#define QXF_THREAD_H

#include <pthread.h>

namespace qxf::sysio {

// Starts run(arg) on a thread of its own, with a stack of the size these
// threads need rather than the default's 8 MiB of address space each;
// false when it cannot be started.
bool start_thread(pthread_t& thread, void* (*run)(void*), void* arg);

}  // namespace qxf::sysio

#endif
