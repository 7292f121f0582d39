#include <csignal>

#include "platform/PlatformOs.h"

namespace platform_os {

// A write to a connection that the peer has closed is an error for the writer (EPIPE), not a
// signal that ends the process.
void InstallFaultHandlers() {
    std::signal(SIGPIPE, SIG_IGN);
}

// SIGPIPE stays ignored: sockets may still be written while the process ends.
void RemoveFaultHandlers() {}

}  // namespace platform_os
