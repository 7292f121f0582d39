/*
 * Changes the calling thread's mask for SIGINT and SIGTERM through one helper; ignoring them also
 * sets their process-wide action.
 */
#include "Common/Base/StopSignals.h"

#include <pthread.h>
#include <signal.h>

namespace {

void MaskStopSignals(int how) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(how, &stop, nullptr);
}

}  // namespace

void BlockStopSignals() {
    MaskStopSignals(SIG_BLOCK);
}

void AcceptStopSignals() {
    MaskStopSignals(SIG_UNBLOCK);
}

void IgnoreStopSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, nullptr);
    sigaction(SIGTERM, &ignore, nullptr);
    // Must come last: unblocked before SIG_IGN is set, a pending signal would still meet its
    // earlier action.
    MaskStopSignals(SIG_UNBLOCK);
}
