#pragma once

// The operating-system side of the log (AppLog-posix.cpp, AppLog-win32.cpp), the library's own
// logging shorthand and what the library's own tests reach of it. Not part of the interface the
// helper imports (the helper's layers have theirs in Common/Log/LogCalls.h).

#include <cstddef>

#include "Common/Base/PathText.h"
#include "platform/AppLog.h"

// An 'E' line of the library's own, with the caller's file and line; the function argument is a
// literal that names the operation.
#define LOG_ERROR(function, ...) \
    CAppLog::LogDebugMessage(function, __FILE__, __LINE__, Logging::kError, __VA_ARGS__)

namespace platform_os {

// The ids a log line carries, asked of the system at each call (AppLog.cpp keeps them).
long ProcessId();
long ThreadId();
// Writes the whole buffer to standard error, in as few calls as the system allows; a missing or
// broken sink is ignored.
void WriteToStandardError(const char* data, std::size_t size);
// Has the three functions run around every fork (before it, then in the parent and in the child);
// whether they were registered. Where processes are not forked, nothing to do: true.
bool HandleFork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace platform_os
