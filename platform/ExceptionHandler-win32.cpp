#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "platform/AppLog.h"
#include "platform/ExceptionHandlerInternal.h"

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// A structured exception that no handler takes (an access violation, a stack overflow, an
// exception of the C++ runtime that escaped everything): one 'E' line with its code and where it
// happened (module and offset, which a symboliser turns into a source line; the absolute address
// changes with every run), then the system's own handling, which ends the process. The line is
// written at once, as the process ends before the log's thread would write a queued one. Windows
// has no SIGPIPE: a write to a closed connection is already an error for the writer.
LONG WINAPI LogUnhandledException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
    if (record != nullptr) {
        const std::string where = platform_os::DescribeCodeAddress(record->ExceptionAddress);
        LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__,
                             "Unhandled exception 0x%08X at %s (address %p)",
                             static_cast<unsigned>(record->ExceptionCode),
                             where.empty() ? "no module" : where.c_str(), record->ExceptionAddress);
    } else {
        LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__,
                             "Unhandled exception without a record");
    }
    return g_previousFilter != nullptr ? g_previousFilter(info) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace platform_os {

std::string DescribeCodeAddress(const void* address) {
    HMODULE module = nullptr;
    if (address == nullptr ||
        !::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &module)) {
        return {};
    }
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetModuleFileNameW(module, path, MAX_PATH);
    const wchar_t* name = path;
    for (DWORD i = 0; i < length; ++i) {
        if (path[i] == L'\\' || path[i] == L'/') {
            name = path + i + 1;
        }
    }
    // The name as UTF-8 whatever the ANSI code page; a fixed buffer, as the process may be
    // short of memory when this runs.
    char narrow[MAX_PATH * 3] = "?";
    const int nameLength = static_cast<int>(length) - static_cast<int>(name - path);
    if (nameLength > 0) {
        const int written =
            ::WideCharToMultiByte(CP_UTF8, 0, name, nameLength, narrow,
                                  static_cast<int>(sizeof narrow) - 1, nullptr, nullptr);
        narrow[written > 0 ? static_cast<std::size_t>(written) : 0] = '\0';
    }
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(module);
    char text[sizeof narrow + 32];
    std::snprintf(text, sizeof text, "%s+0x%" PRIxPTR, narrow, offset);
    return text;
}

void InstallFaultHandlers() {
    g_previousFilter = ::SetUnhandledExceptionFilter(LogUnhandledException);
}

void RemoveFaultHandlers() {
    ::SetUnhandledExceptionFilter(g_previousFilter);
    g_previousFilter = nullptr;
}

}  // namespace platform_os
