// An endpoint as the log writes it: IPv6 addresses in brackets, apart from the port.

#include "Common/Base/EndpointText.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(EndpointText, AnIpv6AddressIsBracketedAnIpv4OneIsNot) {
    const struct {
        const char* address;
        std::uint16_t port;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 29786, "127.0.0.1:29786"},
        {"0.0.0.0", 0, "0.0.0.0:0"},
        {"::1", 29786, "[::1]:29786"},
        {"::", 65535, "[::]:65535"},
        {"::ffff:127.0.0.1", 80, "[::ffff:127.0.0.1]:80"},
        {"2001:db8::8:800:200c:417a", 443, "[2001:db8::8:800:200c:417a]:443"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        // make_address picks the address family from the text alone, so no case has to name it.
        EXPECT_EQ(EndpointText(boost::asio::ip::tcp::endpoint(
                      boost::asio::ip::make_address(c.address), c.port)),
                  c.text);
    }
}

}  // namespace
