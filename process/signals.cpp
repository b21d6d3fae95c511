// SPDX-License-Identifier: MIT
// The thread that takes the ending signals, and the hold on them while a
// file stands under a temporary name.
#include "signals.h"

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

#include "thread.h"

namespace qxf::process {

namespace {

void* watch_signals(void* arg)
{
    SignalWatch& w = *static_cast<SignalWatch*>(arg);
    int sig = 0;
    while (sigwait(&w.set, &sig) != 0) {
    }
    pthread_mutex_lock(&w.exit_lock);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);  // not reached: the signal's default action ends the run
}

}  // namespace

void ending_signals(sigset_t& set)
{
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, s);
}

// Not the signals the caller ignores (a blocked signal is kept even when
// ignored), nor those it blocked: they must stay pending, as in a run of
// one thread.
bool start_signal_watch(SignalWatch& w)
{
    sigset_t ending, saved;
    ending_signals(ending);
    pthread_sigmask(SIG_BLOCK, nullptr, &saved);
    sigemptyset(&w.set);
    for (int s = 1; s < NSIG; ++s) {
        struct sigaction old;
        if (sigismember(&ending, s) == 1 && sigismember(&saved, s) == 0 &&
            sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            sigaddset(&w.set, s);
    }
    pthread_sigmask(SIG_BLOCK, &w.set, nullptr);
    pthread_t thread;
    if (!sysio::start_thread(thread, watch_signals, &w)) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return false;
    }
    pthread_detach(thread);
    w.running = true;
    return true;
}

void exit_run(SignalWatch& w, int status)
{
    // The signal thread refers to the watch: the process ends while it
    // stands, and the signals cannot end it differently meanwhile.
    if (pthread_mutex_t* lock = exit_lock(w))
        pthread_mutex_lock(lock);
    std::exit(status);
}

SignalHold::SignalHold(pthread_mutex_t* lock) : exit_lock(lock)
{
    if (exit_lock) {
        pthread_mutex_lock(exit_lock);
        return;
    }
    sigset_t ending;
    ending_signals(ending);
    pthread_sigmask(SIG_BLOCK, &ending, &saved);
}

SignalHold::~SignalHold()
{
    if (exit_lock)
        pthread_mutex_unlock(exit_lock);
    else
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace qxf::process
