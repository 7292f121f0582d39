#pragma once

#include <cstdint>

// Numeric address text to network-order bytes, the strict forms only: four-part dotted decimal
// for IPv4 (no octal, hex or short forms); IPv6 without brackets or zone. Implemented by the
// system's inet_pton (NumericAddress-posix.cpp, NumericAddress-win32.cpp).
namespace numeric_address {

bool ParseIPv4Text(const char* text, std::uint8_t (&bytes)[4]);
bool ParseIPv6Text(const char* text, std::uint8_t (&bytes)[16]);

}  // namespace numeric_address
