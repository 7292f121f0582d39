#pragma once

// Closing descriptors in a child between fork (or vfork) and exec, where only system calls are
// safe. POSIX only: Windows starts programs without forking, and has no CloseRange-win32.cpp.

// Closes every descriptor from first to last. close_range(2) is called directly: glibc's
// closefrom may fall back to reading /proc, which is not safe there. Where the kernel has no
// close_range (before Linux 5.9), each descriptor below the soft limit is closed one by one.
void CloseDescriptorRange(int first, int last);
