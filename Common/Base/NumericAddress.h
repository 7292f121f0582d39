#pragma once

#include <cstdint>
#include <string>

// Numeric address text to network-order bytes, the strict forms only: four-part dotted decimal
// for IPv4 (no octal, hex or short forms); IPv6 without brackets or zone. Implemented by the
// system's inet_pton (NumericAddress-posix.cpp, NumericAddress-win32.cpp).
namespace numeric_address {

bool ParseIPv4Text(const char* text, std::uint8_t (&bytes)[4]);
bool ParseIPv6Text(const char* text, std::uint8_t (&bytes)[16]);

// True when text, as a URL's host serialises an address (dotted IPv4, IPv6 in brackets; brackets
// are optional here), is an unspecified address, which a client connects to this machine with:
// 0.0.0.0, ::, and the IPv4-mapped ::ffff:0.0.0.0 ("::" is also the IPv4-compatible form of
// 0.0.0.0). A name, or text in any other form, is not.
bool IsUnspecifiedAddressText(const std::string& text);

}  // namespace numeric_address
