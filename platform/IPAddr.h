#pragma once

#include <array>
#include <cstdint>

#include "platform/ResultCode.h"

// A numeric IPv4 ("192.0.2.1", dotted decimal only) or IPv6 address (with or without brackets,
// with an optional zone after '%' that is ignored). Anything else reports
// RuntimeResult::kNotAnAddress.
class CIPAddr {
public:
    CIPAddr(ResultCode& result, const char* text);
    ~CIPAddr();

    bool IsIPv4() const { return isV4; }
    bool IsIPv6() const { return isV6; }
    // True for 127.0.0.0/8, ::1, and the IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible
    // (::a.b.c.d) forms of 127.0.0.0/8 and of ::1's IPv4 twin.
    bool IsLoopbackAddress() const;
    // True for 0.0.0.0 and ::, and for the mapped or compatible forms of 0.0.0.0.
    bool IsUnspecifiedAddress() const;

private:
    bool isV4 = false;
    bool isV6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four bytes
};
