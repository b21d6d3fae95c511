// SPDX-License-Identifier: MIT
// The thread start of thread.h.
#include "thread.h"

#include <cstddef>

namespace qxf::sysio {

namespace {

// What a thread holds: an item's state, a path or two, stdio's formatting,
// the cipher's lanes. A plain build needs under 64 KiB of it. AddressSanitizer
// puts a redzone around every local and its unoptimised build inlines
// nothing, which takes several times the stack: the watched kernels of a
// compact record overran 256 KiB there, and need under 1 MiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t thread_stack = std::size_t(2) << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t thread_stack = std::size_t(2) << 20;
#else
constexpr std::size_t thread_stack = std::size_t(256) << 10;
#endif
#else
constexpr std::size_t thread_stack = std::size_t(256) << 10;
#endif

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
