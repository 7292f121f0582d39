#include <windows.h>

#include <algorithm>

#include "platform/AppLogInternal.h"

namespace platform_os {

long ProcessId() {
    return static_cast<long>(::GetCurrentProcessId());
}

long ThreadId() {
    return static_cast<long>(::GetCurrentThreadId());
}

bool HandleFork(void (* /*prepare*/)(), void (* /*parent*/)(), void (* /*child*/)()) {
    return true;
}

// WriteFile on the standard error handle itself, not the C runtime's descriptor 2: no text-mode
// translation of "\n", and no buffering that a crash would lose.
void WriteToStandardError(const char* data, std::size_t size) {
    const HANDLE sink = ::GetStdHandle(STD_ERROR_HANDLE);
    if (sink == nullptr || sink == INVALID_HANDLE_VALUE) {
        return;  // a missing log sink changes no behaviour
    }
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30));
        DWORD written = 0;
        if (!::WriteFile(sink, data, chunk, &written, nullptr) || written == 0) {
            return;
        }
        data += written;
        size -= written;
    }
}

}  // namespace platform_os
