#include <dlfcn.h>

#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/ExceptionHandlerInternal.h"

namespace platform_os {

// A write to a connection that the peer has closed is an error for the writer (EPIPE), not a
// signal that ends the process.
void InstallFaultHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
}

// SIGPIPE stays ignored: sockets may still be written while the process ends.
void RemoveFaultHandlers() {}

std::string DescribeCodeAddress(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fbase == nullptr) {
        return {};
    }
    const char* name = info.dli_fname != nullptr ? info.dli_fname : "?";
    if (const char* slash = std::strrchr(name, '/')) {
        name = slash + 1;
    }
    const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(address) -
                                  reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    char text[64];
    std::snprintf(text, sizeof text, "+0x%" PRIxPTR, offset);
    return name + std::string(text);
}

}  // namespace platform_os
