// SPDX-License-Identifier: MIT
// The ending signals of a run: SIGINT, SIGTERM, SIGHUP, SIGQUIT, which end
// it from a terminal or a supervisor. They may end a run only between two
// files, never while a complete file stands under a temporary name.
#ifndef QXF_SIGNALS_H
#define QXF_SIGNALS_H

#include <pthread.h>
#include <signal.h>

namespace qxf::process {

void ending_signals(sigset_t& set);

// With worker threads, the ending signals are blocked in every thread and
// taken by one thread of their own, which holds exit_lock before it ends
// the run by them: as if they had arrived a moment later.
struct SignalWatch {
    sigset_t set;               // set before the thread starts, then only read by it
    pthread_mutex_t exit_lock = PTHREAD_MUTEX_INITIALIZER;
    bool running = false;       // set on the thread that starts it, before any other starts
};

// Blocks the ending signals that would end the run in this thread and every
// thread it starts, and starts the thread that takes them; false when it
// cannot start, with the mask as it was. The watch must stand until the
// process ends.
bool start_signal_watch(SignalWatch& watch);

// The lock that the thread taking the ending signals holds before it ends
// the run, or null when no such thread runs.
inline pthread_mutex_t* exit_lock(SignalWatch& watch)
{
    return watch.running ? &watch.exit_lock : nullptr;
}

// Ends the process with status, not while an ending signal is being taken.
[[noreturn]] void exit_run(SignalWatch& watch, int status);

// Holds back the ending signals while it stands: by exit_lock when the
// watch thread runs (exit_lock is then not null), or else by blocking them
// in this, the only, thread.
struct SignalHold {
    pthread_mutex_t* exit_lock;
    sigset_t saved;
    explicit SignalHold(pthread_mutex_t* lock);
    ~SignalHold();
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;
};

}  // namespace qxf::process

#endif
