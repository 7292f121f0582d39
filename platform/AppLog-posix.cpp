#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformOs.h"

namespace {

// The process and thread ids are asked of the kernel once per process and thread; a child made
// by fork asks again.
long g_processId = 0;
thread_local long t_threadId = 0;

void ForgetIds() {
    g_processId = 0;
    t_threadId = 0;
}

}  // namespace

namespace platform_os {

long ProcessId() {
    static const bool kRegistered = [] {
        return ::pthread_atfork(nullptr, nullptr, ForgetIds) == 0;
    }();
    static_cast<void>(kRegistered);
    long id = __atomic_load_n(&g_processId, __ATOMIC_RELAXED);
    if (id == 0) {
        id = static_cast<long>(::getpid());
        __atomic_store_n(&g_processId, id, __ATOMIC_RELAXED);
    }
    return id;
}

long ThreadId() {
    if (t_threadId == 0) {
        t_threadId = static_cast<long>(::syscall(SYS_gettid));
    }
    return t_threadId;
}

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
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace platform_os
