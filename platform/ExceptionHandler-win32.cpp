#include <windows.h>

#include "platform/AppLog.h"
#include "platform/PlatformOs.h"

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// A structured exception that no handler takes (an access violation, a stack overflow, an
// exception of the C++ runtime that escaped everything): one 'E' line with its code and address,
// then the system's own handling, which ends the process. The line is written at once, as the
// process ends before the log's thread would write a queued one. Windows has no SIGPIPE: a write to
// a closed connection is already an error for the writer.
LONG WINAPI LogUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
    if (record != nullptr) {
        LogLastResortMessage(
            "CExceptionHandlerEx", __FILE__, __LINE__, "Unhandled exception 0x%08X at address %p",
            static_cast<unsigned>(record->ExceptionCode), record->ExceptionAddress);
    } else {
        LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__,
                             "Unhandled exception without a record");
    }
    return g_previousFilter != nullptr ? g_previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace platform_os {

void InstallFaultHandlers() {
    g_previousFilter = ::SetUnhandledExceptionFilter(LogUnhandledException);
}

void RemoveFaultHandlers() {
    ::SetUnhandledExceptionFilter(g_previousFilter);
    g_previousFilter = nullptr;
}

}  // namespace platform_os
