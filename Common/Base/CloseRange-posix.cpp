/*
 * Closes an inclusive span of descriptor numbers with one system call, or with a loop of close()
 * calls where that call fails.
 */
#include "Common/Base/CloseRange.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

void CloseDescriptorRange(int first, int last) {
    if (first > last) {
        return;
    }
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) ==
        0) {
        return;
    }
    rlimit limit{};
    // The limit is one past the highest number, so a soft limit of 1024 ends the loop at 1023.
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < INT_MAX
                        ? static_cast<int>(limit.rlim_cur) - 1
                        : 65535;
    for (int fd = first; fd <= std::min(last, top); ++fd) {
        ::close(fd);
    }
}
