#include <winsock2.h>
#include <ws2tcpip.h>

#include "Common/Base/NumericAddress.h"

namespace {

// inet_pton belongs to Windows Sockets, which must be started in the process first. Started once
// here and kept for the process's life (WSAStartup counts its callers).
bool SocketsStarted() {
    static const bool kStarted = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return kStarted;
}

}  // namespace

namespace numeric_address {

// Windows' inet_pton accepts the same strict forms as the POSIX one: four-part dotted decimal
// for IPv4 (no octal, hex or short forms), no zone for IPv6.
bool ParseIPv4Text(const char* text, std::uint8_t (&bytes)[4]) {
    return SocketsStarted() && ::inet_pton(AF_INET, text, bytes) == 1;
}

bool ParseIPv6Text(const char* text, std::uint8_t (&bytes)[16]) {
    return SocketsStarted() && ::inet_pton(AF_INET6, text, bytes) == 1;
}

}  // namespace numeric_address
