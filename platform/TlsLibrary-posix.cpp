/*
 * Defines the preparation step as an empty call, so callers need no platform check.
 */
#include "platform/TlsLibrary.h"

void PrepareTlsLibrary() {}
