/*
 * Raises the process's soft descriptor limit to the hard one, keeping the earlier value in an
 * atomic that the getter reads.
 */
#include "Common/Base/DescriptorLimit.h"

#include <sys/resource.h>

#include <atomic>

namespace {
std::atomic<std::uint64_t> g_inheritedSoftLimit{0};
}  // namespace

bool RaiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    // Stored before the limit changes; a second call would overwrite it with the raised value.
    g_inheritedSoftLimit.store(static_cast<std::uint64_t>(limit.rlim_cur));
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::uint64_t InheritedDescriptorSoftLimit() {
    return g_inheritedSoftLimit.load();
}
