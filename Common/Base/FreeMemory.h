#pragma once

// Gives the heap's free memory back to the system. The allocator keeps what a burst of work
// freed, so without this a process stays at the largest size it ever had. Costs a walk over the
// heap (about a millisecond for tens of MiB): for after a burst, not for every free.
//
// Linux (glibc): malloc_trim(0), which also returns free pages in the middle of the heap, not
// only at its top. Windows: _heapmin(), which returns the C runtime heap's unused regions.
void ReleaseFreeMemory();
