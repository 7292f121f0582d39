/*
 * Backs the log with direct system calls for ids, fork hooks and unbuffered standard error output.
 */
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/AppLogInternal.h"

namespace platform_os {

long ProcessId() {
    return static_cast<long>(::getpid());
}

long ThreadId() {
    return static_cast<long>(::syscall(SYS_gettid));
}

// On false, the log asks for its ids anew on every line.
bool HandleFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    return ::pthread_atfork(prepare, parent, child) == 0;
}

void WriteToStandardError(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // a missing log sink changes no behaviour
        }
        // A pipe may take only part: 4096 of 16384 bytes written leaves 12288 for the next pass.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform_os
