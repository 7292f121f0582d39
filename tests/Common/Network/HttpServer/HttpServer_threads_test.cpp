// The server driven the way the helper drives it: the io_context runs on its own thread while
// another thread creates, fills, starts and resumes a server; the end of a server is posted to
// the I/O thread. A library caller may run the io_context on several threads.

#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;

namespace {

class ServerThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { addIoThreads(1); }

    void TearDown() override {
        onIo([this] { server.reset(); });
        work.reset();
        io.stop();
        for (std::thread& thread : ioThreads) {
            thread.join();
        }
    }

    void addIoThreads(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            ioThreads.emplace_back([this] { io.run(); });
        }
    }

    // Runs fn on the I/O thread and waits (bounded) for it.
    bool onIo(std::function<void()> fn) {
        // Shared with the posted handler, because after a timeout this function returns while the
        // handler may still be queued; a promise on the stack would be gone when set_value() runs.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        boost::asio::post(io, [fn = std::move(fn), done] {
            fn();
            done->set_value();
        });
        // False means that fn had not finished within five seconds, not that it failed.
        return finished.wait_for(5s) == std::future_status::ready;
    }

    // Created, filled and started on the test's thread while the I/O thread runs.
    void startServer() {
        HttpServerConfig config;
        config.httpPorts = {0};
        ResultCode result = -1;
        server = std::make_shared<HttpServer>(config, io, result);
        ASSERT_EQ(result, 0);
        server->routeMgr.get("/health", [this](std::shared_ptr<HttpRequest>& request) {
            // Runs on the I/O thread while the test's thread reads the counter, hence the atomic.
            ++answered;
            request->respond(std::make_shared<HttpResponse>(200U));
        });
        server->routeMgr.get("/api/sso/:token", [this](std::shared_ptr<HttpRequest>& request) {
            auto response = std::make_shared<HttpResponse>(302U);
            response->location = "/done";
            // The answer is handed over before the server is stopped and dropped; the client must
            // still receive the whole redirect.
            request->respond(response);
            // Like the helper's token handler: the owner stops and drops the server from inside
            // its own dispatch.
            server->stop();
            server.reset();
        });
        ASSERT_EQ(server->start(), 0);
        // Kept in a variable because the token handler can empty server, after which boundPorts()
        // can no longer be asked.
        port = server->boundPorts().at(0);
    }

    CaptureLogger log;
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::vector<std::thread> ioThreads;
    std::shared_ptr<HttpServer> server;
    std::uint16_t port = 0;
    std::atomic<int> answered{0};
    // The clients' own loop, run on the test's thread.
    boost::asio::io_context clientIo;
};

}  // namespace

TEST_F(ServerThreadsTest, ManyConnectionsWithKeptRequestsAreAllAnswered) {
    startServer();
    constexpr std::size_t kConnections = 100;
    constexpr std::size_t kRounds = 5;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(clientIo));
        ASSERT_TRUE(clients.back()->connect(port));
    }
    for (std::size_t round = 1; round <= kRounds; ++round) {
        // All clients send before any answer is read, so up to 100 requests are open at once in
        // each round.
        for (auto& client : clients) {
            ASSERT_TRUE(client->send("GET /health HTTP/1.1\r\n\r\n"));
        }
        for (auto& client : clients) {
            // The count is cumulative per connection: in round 3 this waits for the third answer,
            // not for three more.
            ASSERT_TRUE(client->readHeads(round));
        }
    }
    std::string expected;
    for (std::size_t round = 0; round < kRounds; ++round) {
        expected += kOk11;
    }
    for (auto& client : clients) {
        EXPECT_EQ(client->received(), expected);
        EXPECT_FALSE(client->closed());
    }
    // 100 connections times 5 rounds: exactly 500 handler calls, so no request was lost or handled
    // twice.
    EXPECT_EQ(answered.load(), static_cast<int>(kConnections * kRounds));
    EXPECT_EQ(log.countContaining("failed"), 0U);
}

TEST_F(ServerThreadsTest, TokenHandlerDroppingTheServerStillAnswersAndStopsListening) {
    startServer();
    // Connected before the token request but silent until the server is gone, to show what happens
    // to a connection that outlives it.
    Client kept(clientIo);
    ASSERT_TRUE(kept.connect(port));

    Client client(clientIo);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /api/sso/tokenvalue?return=x HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(1));
    EXPECT_EQ(client.received(), Redirect11("/done"));
    bool gone = false;
    // The redirect can arrive while the handler is still dropping the server. A function posted to
    // the single I/O thread runs only after that handler has returned, so the answer read here is
    // final.
    ASSERT_TRUE(onIo([&] { gone = server == nullptr; }));
    EXPECT_TRUE(gone);

    Client late(clientIo);
    EXPECT_FALSE(late.connect(port));
    // A connection accepted before the stop outlives the server; its request is dropped.
    ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(kept.readToClose());
    EXPECT_TRUE(kept.received().empty());
    // The line is written on the I/O thread, so it is waited for and not just looked up.
    EXPECT_TRUE(log.waitFor("session handler expired"));
    EXPECT_EQ(log.countContaining("tokenvalue"), 0U);
}

TEST_F(ServerThreadsTest, RestartOnTheSamePortFromTheStartingThread) {
    startServer();
    const std::uint16_t first = port;
    Client client(clientIo);
    ASSERT_TRUE(client.connect(first));
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
    ASSERT_TRUE(client.readToClose());
    // When this returns the old listener is closed, so the bind below competes only with the
    // lingering connection that the server closed first.
    ASSERT_TRUE(onIo([this] { server.reset(); }));

    HttpServerConfig config;
    config.httpPorts = {first};
    ResultCode result = -1;
    server = std::make_shared<HttpServer>(config, io, result);
    server->routeMgr.get("/health", [](std::shared_ptr<HttpRequest>& request) {
        request->respond(std::make_shared<HttpResponse>(200U));
    });
    // Called on the test's thread while the I/O thread is already inside run(), as startServer()
    // does.
    ASSERT_EQ(server->start(), 0);
    Client again(clientIo);
    ASSERT_TRUE(again.connect(first));
    ASSERT_TRUE(again.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(again.readHeads(1));
    EXPECT_EQ(again.received(), kOk11);
}

// resume() on a server that listens changes nothing, also from another thread than the loop's:
// each listener keeps one accept pending, so its accept handler, which runs on no strand, never
// runs twice at once on the loop's threads. A burst of connections is served whole, and a
// suspend afterwards still refuses connections.
TEST_F(ServerThreadsTest, ResumeWhileListeningKeepsOneAcceptLoop) {
    addIoThreads(3);
    startServer();
    ASSERT_EQ(server->resume(), 0);
    ASSERT_EQ(server->resume(), 0);

    constexpr std::size_t kConnections = 200;
    std::vector<std::unique_ptr<Client>> clients;
    for (std::size_t i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>(clientIo));
        ASSERT_TRUE(clients.back()->connect(port)) << i;
    }
    for (auto& client : clients) {
        ASSERT_TRUE(client->send("GET /health HTTP/1.1\r\n\r\n"));
    }
    std::size_t served = 0;
    for (auto& client : clients) {
        if (client->readHeads(1) && client->received() == kOk11) {
            ++served;
        }
    }
    EXPECT_EQ(served, kConnections);
    EXPECT_EQ(answered.load(), static_cast<int>(kConnections));
    EXPECT_TRUE(ErrorLines(log).empty()) << ::testing::PrintToString(ErrorLines(log));

    ASSERT_TRUE(onIo([this] { server->suspend(); }));
    Client refused(clientIo);
    EXPECT_FALSE(refused.connect(port));
    EXPECT_EQ(refused.connectError, boost::asio::error::connection_refused);
}
