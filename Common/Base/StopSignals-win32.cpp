#include "Common/Base/StopSignals.h"

// Windows sends a console's Ctrl-C to each program once; there is no process group to get a
// second SIGTERM from.
void BlockStopSignals() {}

void AcceptStopSignals() {}

void IgnoreStopSignals() {}
