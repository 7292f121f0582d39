/*
 * The empty body lets callers prepare TLS without a platform check.
 */
#include "Common/Base/TlsLibrary.h"

void PrepareTlsLibrary() {}
