#include "Common/Base/NumericAddress.h"

#include <algorithm>

namespace numeric_address {

bool IsUnspecifiedAddressText(const std::string& text) {
    const auto zero = [](const std::uint8_t* begin, const std::uint8_t* end) {
        return std::all_of(begin, end, [](std::uint8_t b) { return b == 0; });
    };
    std::uint8_t v4[4] = {};
    if (ParseIPv4Text(text.c_str(), v4)) {
        return zero(v4, v4 + 4);
    }
    std::string address = text;
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    std::uint8_t v6[16] = {};
    if (!ParseIPv6Text(address.c_str(), v6)) {
        return false;
    }
    const bool mapped = zero(v6, v6 + 10) && v6[10] == 0xFF && v6[11] == 0xFF;
    return zero(v6, v6 + 16) || (mapped && zero(v6 + 12, v6 + 16));
}

}  // namespace numeric_address
