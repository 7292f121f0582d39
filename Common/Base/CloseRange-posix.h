#pragma once

// Closing descriptors in a child between fork (or vfork) and exec, where only system calls are
// safe. POSIX only.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace platform_posix {

// Closes every descriptor from first to last. close_range(2) is called directly: glibc's
// closefrom may fall back to reading /proc, which is not safe there. Where the kernel has no
// close_range (before Linux 5.9), each descriptor below the soft limit is closed one by one.
inline void CloseRange(int first, int last) {
    if (first > last) {
        return;
    }
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) ==
        0) {
        return;
    }
    rlimit limit{};
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < INT_MAX
                        ? static_cast<int>(limit.rlim_cur) - 1
                        : 65535;
    for (int fd = first; fd <= std::min(last, top); ++fd) {
        ::close(fd);
    }
}

}  // namespace platform_posix
