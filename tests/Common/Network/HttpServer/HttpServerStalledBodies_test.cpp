// 400 connections that each send a header and 1 MiB - 1 of the 1 MiB body it announces, and then
// stall: the server holds every body until the read deadline passes, then lets all of them go.
// Measured on this process's own resident size, with a deadline of a few seconds from the
// server's configuration (the helper's 30 s would make the test slow); sending the 400 MiB takes
// a few seconds of it.

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/StalledClients.h"

using namespace http_server_fixture;
using Clock = std::chrono::steady_clock;

namespace {

long ResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

}  // namespace

TEST(HttpServerStalledBodies, MemoryComesBackOnceTheReadDeadlinePassed) {
    const std::size_t kConnections = kSanitizedBuild ? 40 : 400;
    constexpr std::size_t kBody = 1U << 20U;
    const auto kDeadline = kSanitizedBuild ? 10s : 8s;

    CaptureLogger log;
    boost::asio::io_context io;
    HttpServerConfig config;
    config.httpPorts = {0};
    config.deadlines.requestRead = kDeadline;
    ResultCode result = -1;
    auto server = std::make_shared<HttpServer>(config, io, result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(server->start(), 0);
    const std::uint16_t port = server->boundPorts().at(0);

    // Header and all but the last byte of the body, from one buffer shared by every connection.
    const std::string bytes = StalledClients::stalledRequest(
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) +
            "\r\n\r\n",
        kBody);
    StalledClients clients(port, kConnections);
    ASSERT_TRUE(clients.connected());
    // Every connection has its session, and nothing of the bodies has come yet.
    RunFor(io, 200ms);
    const long before = ResidentKiB();

    const auto started = Clock::now();
    while (clients.sentAll() < clients.size() && Clock::now() - started < kDeadline) {
        clients.sendSome(bytes);
        io.poll();
    }
    ASSERT_EQ(clients.sentAll(), clients.size())
        << "the bodies took longer than the deadline to send";
    // The kernel's buffers still hold much of it: let the server take it all in.
    const long bodiesKiB = static_cast<long>(kConnections * kBody / 1024);
    long loaded = ResidentKiB();
    while (loaded - before < bodiesKiB * 9 / 10 && Clock::now() - started < kDeadline - 500ms) {
        RunFor(io, 20ms);
        loaded = ResidentKiB();
    }

    // The deadline passes: the server closes every connection, without an answer.
    std::size_t closed = 0;
    while (closed < clients.size() && Clock::now() - started < kDeadline + 10s) {
        io.poll();
        closed = clients.collectClosed();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(closed, clients.size());
    RunFor(io, 100ms);
    const long after = ResidentKiB();

    // Every connection ran out together: one line, or two where they straddled a second.
    const std::size_t lines = log.countContaining("read failed: ");
    EXPECT_GE(lines, 1U);
    EXPECT_LE(lines, 2U);
    std::cout << "resident KiB: before " << before << ", with the bodies " << loaded
              << ", after the deadline " << after << std::endl;
    if (kSanitizedBuild) {
        return;
    }
    // The bodies were held (the figure means something), and are gone.
    EXPECT_GT(loaded - before, bodiesKiB / 2);
    EXPECT_LT(after - before, 2 * 1024);
}
