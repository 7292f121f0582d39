#include <arpa/inet.h>

#include "Common/Base/NumericAddress.h"

namespace numeric_address {

// inet_pton takes the four-part dotted decimal form only (no octal, hex or short forms).
bool ParseIPv4Text(const char* text, std::uint8_t (&bytes)[4]) {
    return ::inet_pton(AF_INET, text, bytes) == 1;
}

bool ParseIPv6Text(const char* text, std::uint8_t (&bytes)[16]) {
    return ::inet_pton(AF_INET6, text, bytes) == 1;
}

}  // namespace numeric_address
