#include "platform/FreeMemory.h"

#include <malloc.h>

void ReleaseFreeMemory() {
    ::_heapmin();
}
