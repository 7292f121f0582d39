/*
 * Checks the configuration record by itself and through a running server. The record tests read
 * the default values, change a copy and its source separately, and compare the port getters with
 * the fields behind them. The server test gathers three free loopback ports, puts them in an
 * unsorted order, starts a server on them and compares bound ports, log lines and answers with
 * that order.
 */
#include "Common/Network/HttpServer/HttpServerConfig.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/Common/Network/HttpServer/HttpServerFixture.h"

TEST(HttpServerConfig, DefaultsToLoopbackWithNoPortsAndNoFiles) {
    const HttpServerConfig config;
    EXPECT_EQ(config.address, "127.0.0.1");
    EXPECT_TRUE(config.httpPorts.empty());
    EXPECT_TRUE(config.httpsPorts.empty());
    EXPECT_TRUE(config.certificateFile.empty());
    EXPECT_TRUE(config.privateKeyFile.empty());
    // The rules on who may talk to the server are the owner's to switch on.
    EXPECT_FALSE(config.sameUserPeersOnly);
    EXPECT_FALSE(config.socketOwnerLookup);
    EXPECT_TRUE(config.allowedHosts.empty());
    // Every connection's steps are bounded by default.
    EXPECT_EQ(config.deadlines.requestRead, std::chrono::seconds(30));
    EXPECT_EQ(config.deadlines.tlsHandshake, std::chrono::seconds(10));
    EXPECT_EQ(config.deadlines.tlsShutdown, std::chrono::seconds(10));
    EXPECT_EQ(config.deadlines.responseWrite, std::chrono::seconds(30));
    EXPECT_EQ(config.deadlines.lingeringClose, std::chrono::seconds(1));
}

TEST(HttpServerConfig, CopySharesNothingWithItsSource) {
    HttpServerConfig source;
    source.httpPorts.push_back(29786);
    source.certificateFile = "chain.pem";

    // Both sides change after the copy, so sharing in either direction would show in the checks
    // below.
    HttpServerConfig copy(source);
    source.httpPorts.push_back(8080);
    source.certificateFile = "changed.pem";
    copy.httpsPorts.push_back(8443);

    // Braces make a vector holding the one port 29786; parentheses would make 29786 zeros.
    EXPECT_EQ(copy.httpPorts, std::vector<std::uint16_t>{29786});
    EXPECT_EQ(copy.certificateFile, "chain.pem");
    // The outer parentheses keep the comma between the ports from splitting the macro's arguments.
    EXPECT_EQ(source.httpPorts, (std::vector<std::uint16_t>{29786, 8080}));
    EXPECT_TRUE(source.httpsPorts.empty());
}

using ConfiguredServer = http_server_fixture::ServerFixture;

// A server started from a configuration with several plain ports listens on each, in the order
// given (not sorted), and serves on each.
TEST_F(ConfiguredServer, ServerListensOnEveryConfiguredPortInOrderAndServesOnEach) {
    std::vector<std::uint16_t> ports;
    // FreePort lets go of its port before it returns, so the same number can come up twice.
    // Repeats are dropped, and 50 tries bound the loop.
    for (int tries = 0; ports.size() < 3 && tries < 50; ++tries) {
        const std::uint16_t port = http_server_fixture::FreePort();
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            ports.push_back(port);
        }
    }
    ASSERT_EQ(ports.size(), 3U);
    std::sort(ports.begin(), ports.end(), std::greater<>());
    // Ports 5001, 5002 and 5003 become 5003, 5002, 5001 by the sort and 5003, 5001, 5002 by the
    // swap: neither rising nor falling, so a server that sorts either way fails.
    std::swap(ports[1], ports[2]);

    auto server = makeServer(http_server_fixture::PlainConfig(ports));
    ASSERT_EQ(server->start(), 0);
    EXPECT_EQ(server->boundPorts(), ports);
    std::vector<std::string> expected;
    for (const std::uint16_t port : ports) {
        expected.push_back("I HttpServer::start: Listening on http://127.0.0.1:" +
                           std::to_string(port));
    }
    // The whole log is compared, so an extra line of any kind fails too.
    EXPECT_EQ(log.lines(), expected);
    for (const std::uint16_t port : ports) {
        EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"), http_server_fixture::kOk11)
            << port;
    }
    EXPECT_EQ(healthCalls, 3);
}

TEST(HttpServerConfig, TheHelpersRecordListsOnePlainPort) {
    HttpServerConfig config;
    config.httpPorts.push_back(29786);
    // The plain port must not turn up in the HTTPS list.
    EXPECT_EQ(config.getHttpPorts(), std::vector<std::uint16_t>{29786});
    EXPECT_TRUE(config.getHttpsPorts().empty());
}
