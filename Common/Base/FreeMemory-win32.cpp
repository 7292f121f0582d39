/*
 * Asks the C runtime to shrink its heap; the result is ignored, so a failure goes unreported.
 */
#include "Common/Base/FreeMemory.h"

#include <malloc.h>

void ReleaseFreeMemory() {
    ::_heapmin();
}
