#pragma once

// SIGINT and SIGTERM for a program that stops on the first one and then shuts down in order. A
// second one may come during the shutdown: timeout(1), for one, sends SIGTERM to the program and
// then to its whole process group. Had it its default action by then, it would end the program
// half-way (status 143) instead of letting it finish with its own exit status.
//
// The pattern: BlockStopSignals() before the program starts any thread, so that every thread
// inherits the block; AcceptStopSignals() on the one thread that waits for them (with an
// asio::signal_set there), once the others run; BlockStopSignals() on that thread as soon as the
// first has been handled, so that no thread takes another; then, once the signal set is cleared
// (which gives the signals their default action back), IgnoreStopSignals(), which drops them from
// then on. A blocked signal would stay pending even when ignored, and LeakSanitizer's check at
// exit hangs on a pending one; an ignored one that is not blocked is dropped as it comes. So the
// program ends as it means to. On Windows, where no process group gets the signal twice, all three
// do nothing.

// Blocks SIGINT and SIGTERM in the calling thread (and in the threads it starts from now on).
void BlockStopSignals();

// Unblocks SIGINT and SIGTERM in the calling thread; a pending one is delivered at once.
void AcceptStopSignals();

// Ignores SIGINT and SIGTERM from now on and unblocks them in the calling thread, so that they
// are dropped as they come; one that is pending is discarded.
void IgnoreStopSignals();
