#pragma once

#include <cstdint>

// The process's limit on open descriptors. A server raises its soft limit to the hard limit at
// start (a desktop session often starts programs with 1024), while the programs it launches get
// the soft limit it was started with: programs that use select() break above 1024.

// Raises the soft limit to the hard limit and remembers the soft limit the process had before.
// Returns false when the limit cannot be read or set (the process keeps what it had).
bool RaiseDescriptorLimit();

// The soft limit the process was started with, as remembered by RaiseDescriptorLimit(); 0 when it
// was never raised (a launched program then simply inherits the current limit).
std::uint64_t InheritedDescriptorSoftLimit();
