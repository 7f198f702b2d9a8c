// How every stand-in takes its stop: SIGTERM and SIGINT are blocked in the
// calling thread (and so in every thread it starts later) and taken by one
// thread with sigwait(). SIGPIPE is ignored: a peer that goes away is a
// failed write like any other.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace orvane::standin {

inline sigset_t block_stop_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // A shell may start us with SIGINT ignored; a stop must still work.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_IGN);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

}  // namespace orvane::standin
