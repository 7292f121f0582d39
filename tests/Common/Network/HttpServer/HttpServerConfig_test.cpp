#include "Common/Network/HttpServer/HttpServerConfig.h"

#include <gtest/gtest.h>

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
}

TEST(HttpServerConfig, CopySharesNothingWithItsSource) {
    HttpServerConfig source;
    source.httpPorts.push_back(29786);
    source.certificateFile = "chain.pem";

    HttpServerConfig copy(source);
    source.httpPorts.push_back(8080);
    source.certificateFile = "changed.pem";
    copy.httpsPorts.push_back(8443);

    EXPECT_EQ(copy.httpPorts, std::vector<std::uint16_t>{29786});
    EXPECT_EQ(copy.certificateFile, "chain.pem");
    EXPECT_EQ(source.httpPorts, (std::vector<std::uint16_t>{29786, 8080}));
    EXPECT_TRUE(source.httpsPorts.empty());
}

TEST(HttpServerConfig, PortGettersReturnCopiesInInsertionOrderWithDuplicates) {
    HttpServerConfig config;
    config.httpPorts = {29786, 80, 29786};
    config.httpsPorts = {443};

    std::vector<std::uint16_t> ports = config.getHttpPorts();
    EXPECT_EQ(ports, (std::vector<std::uint16_t>{29786, 80, 29786}));
    ports.push_back(1);
    EXPECT_EQ(config.httpPorts.size(), 3U);
    EXPECT_EQ(config.getHttpsPorts(), std::vector<std::uint16_t>{443});
}

TEST(HttpServerConfig, TheHelpersRecordListsOnePlainPort) {
    HttpServerConfig config;
    config.httpPorts.push_back(29786);
    EXPECT_EQ(config.getHttpPorts(), std::vector<std::uint16_t>{29786});
    EXPECT_TRUE(config.getHttpsPorts().empty());
}
