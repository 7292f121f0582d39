#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// Minimal loopback HTTP client for tests that check the exact bytes on the wire.
namespace RawHttp {

// Connects to 127.0.0.1:port, writes request, and reads until the peer closes or until one
// response head ("\r\n\r\n") has arrived and nothing follows within a short pause. Returns what
// was read; empty when the connection failed.
std::string Exchange(std::uint16_t port, const std::string& request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A TCP socket connected to 127.0.0.1:port (close-on-exec, and non-blocking once connected when
// asked), or -1.
int Connect(std::uint16_t port, bool nonBlocking = false);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(std::uint16_t port);

// The same three on [::1].
std::string ExchangeV6(std::uint16_t port, const std::string& request,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
int ConnectV6(std::uint16_t port, bool nonBlocking = false);
bool CanConnectV6(std::uint16_t port);

// The errno of a connect to 127.0.0.1:port (or [::1]:port), 0 when it was accepted.
int ConnectError(std::uint16_t port, bool ipv6);

}  // namespace RawHttp
