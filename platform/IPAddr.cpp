#include "platform/IPAddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace {

bool AllZero(const std::uint8_t* begin, const std::uint8_t* end) {
    return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

CIPAddr::CIPAddr(ResultCode& result, const char* text) {
    result = RuntimeResult::kNotAnAddress;
    if (text == nullptr) {
        return;
    }
    std::string address(text);
    // inet_pton takes the four-part dotted decimal form only (no octal, hex or short forms).
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
        isV4 = true;
        result = RuntimeResult::kSuccess;
        return;
    }
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    // A zone ("fe80::1%eth0") names an interface, not a part of the address.
    const std::size_t zone = address.find('%');
    if (zone != std::string::npos && address.find(':') < zone) {
        address.resize(zone);
    }
    if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
        isV6 = true;
        result = RuntimeResult::kSuccess;
        return;
    }
    bytes.fill(0);
}

CIPAddr::~CIPAddr() = default;

bool CIPAddr::IsLoopbackAddress() const {
    if (isV4) {
        return bytes[0] == 127;
    }
    if (!isV6) {
        return false;
    }
    const std::uint8_t* b = bytes.data();
    if (AllZero(b, b + 15) && b[15] == 1) {
        return true;  // ::1
    }
    const bool compatible = AllZero(b, b + 12);
    const bool mapped = AllZero(b, b + 10) && b[10] == 0xFF && b[11] == 0xFF;
    return (compatible || mapped) && b[12] == 127;
}

bool CIPAddr::IsUnspecifiedAddress() const {
    const std::uint8_t* b = bytes.data();
    if (isV4) {
        return AllZero(b, b + 4);
    }
    if (!isV6) {
        return false;
    }
    const bool mapped = AllZero(b, b + 10) && b[10] == 0xFF && b[11] == 0xFF;
    // "::" is also the compatible form of 0.0.0.0.
    return AllZero(b, b + 16) || (mapped && AllZero(b + 12, b + 16));
}
