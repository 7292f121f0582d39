#include "Common/Base/DescriptorLimit.h"

// Windows sockets are kernel handles, not C runtime descriptors, and have no per-process soft
// limit to raise; a launched program inherits no limit from this process either.

bool RaiseDescriptorLimit() {
    return true;
}

std::uint64_t InheritedDescriptorSoftLimit() {
    return 0;
}
