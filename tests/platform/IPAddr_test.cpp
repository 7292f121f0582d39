/*
 * Checks how address text is parsed and classified. One table gives, for each text, whether it is
 * accepted, its family, and whether it is loopback or unspecified. The constructor reports refusal
 * through its result argument, and a refused object must answer false to all four questions.
 */
#include "platform/IPAddr.h"

#include <gtest/gtest.h>

namespace {

// When ok is false the other flags are false too; v4 false on an accepted row means IPv6.
struct AddrCase {
    const char* text;
    bool ok;
    bool v4;
    bool loopback;
    bool unspecified;
};

TEST(CIPAddr, ClassifiesNumericAddresses) {
    const AddrCase cases[] = {
        // IPv4, four-part dotted decimal
        {"127.0.0.1", true, true, true, false},
        {"127.255.255.254", true, true, true, false},
        {"127.1.2.3", true, true, true, false},
        {"126.255.255.255", true, true, false, false},
        {"128.0.0.1", true, true, false, false},
        {"192.0.2.1", true, true, false, false},
        {"0.0.0.0", true, true, false, true},
        {"0.0.0.1", true, true, false, false},
        {"255.255.255.255", true, true, false, false},
        // IPv6, with and without brackets
        {"::1", true, false, true, false},
        {"[::1]", true, false, true, false},
        {"0:0:0:0:0:0:0:1", true, false, true, false},
        {"[0000:0000:0000:0000:0000:0000:0000:0001]", true, false, true, false},
        {"::2", true, false, false, false},
        {"::", true, false, false, true},
        {"[::]", true, false, false, true},
        {"::ffff:127.0.0.1", true, false, true, false},
        {"[::ffff:7f00:1]", true, false, true, false},
        {"::ffff:127.200.0.9", true, false, true, false},
        {"::ffff:128.0.0.1", true, false, false, false},
        {"::ffff:0.0.0.0", true, false, false, true},
        {"::ffff:0:0", true, false, false, true},
        {"::127.0.0.1", true, false, true, false},
        {"[::7f00:1]", true, false, true, false},
        {"::128.0.0.1", true, false, false, false},
        {"::fffe:127.0.0.1", true, false, false, false},
        {"1::1", true, false, false, false},
        {"2001:db8::1", true, false, false, false},
        {"fe80::1%eth0", true, false, false, false},
        {"[::1%lo]", true, false, true, false},
        // Not numeric addresses in the accepted forms
        {"", false, false, false, false},
        {"localhost", false, false, false, false},
        {"127.1", false, false, false, false},
        {"2130706433", false, false, false, false},
        {"0x7f.0.0.1", false, false, false, false},
        {"0177.0.0.1", false, false, false, false},
        {"127.0.0.1.", false, false, false, false},
        {"127.0.0.256", false, false, false, false},
        {" 127.0.0.1", false, false, false, false},
        {"127.0.0.1%lo", false, false, false, false},
        {"[127.0.0.1]", false, false, false, false},
        {"[::1", false, false, false, false},
        {"::1]", false, false, false, false},
        {"[]", false, false, false, false},
        {":::1", false, false, false, false},
        {"1:2:3:4:5:6:7:8:9", false, false, false, false},
        {"example.com", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts as success, so a refusal has to be written by the constructor.
        ResultCode result = RuntimeResult::kSuccess;
        const CIPAddr addr(result, c.text);
        EXPECT_EQ(result, c.ok ? RuntimeResult::kSuccess : RuntimeResult::kNotAnAddress);
        // An accepted address belongs to exactly one family, a refused one to neither.
        EXPECT_EQ(addr.IsIPv4(), c.ok && c.v4);
        EXPECT_EQ(addr.IsIPv6(), c.ok && !c.v4);
        EXPECT_EQ(addr.IsLoopbackAddress(), c.loopback);
        EXPECT_EQ(addr.IsUnspecifiedAddress(), c.unspecified);
    }
}

TEST(CIPAddr, NullTextIsNotAnAddress) {
    ResultCode result = RuntimeResult::kSuccess;
    // A null pointer gives the same result as the empty text in the table and must not be read.
    const CIPAddr addr(result, nullptr);
    EXPECT_EQ(result, RuntimeResult::kNotAnAddress);
    EXPECT_FALSE(addr.IsIPv4() || addr.IsIPv6() || addr.IsLoopbackAddress() ||
                 addr.IsUnspecifiedAddress());
}

}  // namespace
