// SPDX-License-Identifier: MIT
// The thread start of thread.h.
#include "thread.h"

#include <cstddef>

namespace qxf::sysio {

namespace {

// What a thread holds: an item's state, a path or two, stdio's formatting.
constexpr std::size_t thread_stack = std::size_t(256) << 10;

}  // namespace

bool start_thread(pthread_t& thread, void* (*run)(void*), void* arg)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
        return false;
    pthread_attr_setstacksize(&attr, thread_stack);
    bool started = pthread_create(&thread, &attr, run, arg) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

}  // namespace qxf::sysio
