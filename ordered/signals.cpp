// The thread that takes the ending signals, and the hold on them while a
// file stands under a temporary name.
#include "signals.h"

#include <unistd.h>

#include <cstddef>
#include <initializer_list>

namespace qxf::ordered {

namespace {

// What a thread holds: an item's state, a path or two, stdio's formatting.
constexpr std::size_t thread_stack = std::size_t(256) << 10;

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
    if (!start_thread(thread, watch_signals, &w)) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return false;
    }
    pthread_detach(thread);
    return true;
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

}  // namespace qxf::ordered
