#include "platform/IPAddr.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "Common/Base/NumericAddress.h"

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
    // Only the four-part dotted decimal form (no octal, hex or short forms).
    std::uint8_t v4[4] = {};
    if (numeric_address::ParseIPv4Text(address.c_str(), v4)) {
        std::copy(std::begin(v4), std::end(v4), bytes.begin());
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
    std::uint8_t v6[16] = {};
    if (numeric_address::ParseIPv6Text(address.c_str(), v6)) {
        std::copy(std::begin(v6), std::end(v6), bytes.begin());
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
