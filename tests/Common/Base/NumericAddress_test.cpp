// Numeric address text: the strict forms only, and which addresses are unspecified.

#include "Common/Base/NumericAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(NumericAddress, OnlyTheStrictFormsParse) {
    const struct {
        const char* text;
        bool v4;
        bool v6;
    } cases[] = {
        {"127.0.0.1", true, false},
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"127.1", false, false},
        {"0x7f.0.0.1", false, false},
        {"2130706433", false, false},
        {"256.0.0.1", false, false},
        {"::1", false, true},
        {"::ffff:127.0.0.1", false, true},
        {"[::1]", false, false},
        {"fe80::1%1", false, false},
        {"example.com", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint8_t v4[4] = {};
        std::uint8_t v6[16] = {};
        EXPECT_EQ(numeric_address::ParseIPv4Text(c.text, v4), c.v4);
        EXPECT_EQ(numeric_address::ParseIPv6Text(c.text, v6), c.v6);
    }
    std::uint8_t bytes[4] = {};
    ASSERT_TRUE(numeric_address::ParseIPv4Text("192.0.2.7", bytes));
    EXPECT_EQ(bytes[0], 192);
    EXPECT_EQ(bytes[3], 7);
}

TEST(NumericAddress, UnspecifiedAddressesInEveryForm) {
    const struct {
        const char* text;
        bool unspecified;
    } cases[] = {
        {"0.0.0.0", true},
        {"[::]", true},
        {"::", true},
        {"[0:0::0]", true},
        {"[::ffff:0:0]", true},
        {"[::ffff:0.0.0.0]", true},
        {"0.0.0.1", false},
        {"127.0.0.1", false},
        {"[::1]", false},
        {"[::ffff:0:1]", false},
        {"[::0.0.0.1]", false},
        {"0", false},
        {"0.0.0", false},
        {"localhost", false},
        {"[::", false},
        {"[]", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(numeric_address::IsUnspecifiedAddressText(c.text), c.unspecified);
    }
}

}  // namespace
