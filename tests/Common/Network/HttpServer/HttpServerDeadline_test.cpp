// The deadlines of every connection, with short values from the server's configuration: idle
// connections close silently, requests that start and never end, handshakes and shutdowns that
// never finish, and clients that never read close with one rate-limited 'E' line.

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/error.hpp>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTimeout = boost::beast::error_code(boost::beast::error::timeout).message();
const std::string kReadTimedOut = "E SessionBase::onReadComplete: read failed: " + kTimeout;

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class DeadlineTest : public ::testing::Test {
protected:
    // A started server with the given deadlines on one HTTPS and one plain port; "/health"
    // answers 200, "/big" answers 200 with a body of 16 MiB.
    void startServer(const SessionDeadlines& deadlines) {
        HttpServerConfig config = TlsConfig(material);
        config.deadlines = deadlines;
        ResultCode result = -1;
        server = std::make_shared<HttpServer>(config, io, result);
        ASSERT_EQ(result, 0);
        server->routeMgr.get("/health", [](std::shared_ptr<HttpRequest>& request) {
            request->respond(std::make_shared<HttpResponse>(200U));
        });
        server->routeMgr.get("/big", [](std::shared_ptr<HttpRequest>& request) {
            auto message = HttpResponse(200).buildMessage(request->session->currentRequest());
            message->body().assign(16U << 20U, 'x');
            message->prepare_payload();
            request->session->writeResponse(message, request->requestNumber);
        });
        ASSERT_EQ(server->start(), 0);
        httpsPort = server->boundPorts().at(0);
        httpPort = server->boundPorts().at(1);
        log.clear();
    }

    void TearDown() override {
        if (server) {
            server->stop();
        }
        RunFor(io, 20ms);
    }

    // The timeout lines are let through once a second per kind: a test that expects one waits
    // until the second of the previous test's line has passed.
    static void waitOutLogLimit() { std::this_thread::sleep_for(1100ms); }

    TlsMaterial material;
    CaptureLogger log;
    boost::asio::io_context io;
    boost::asio::ssl::context clientTls{boost::asio::ssl::context::tls_client};
    std::shared_ptr<HttpServer> server;
    std::uint16_t httpPort = 0;
    std::uint16_t httpsPort = 0;
};

SessionDeadlines ReadDeadline(std::chrono::milliseconds read) {
    SessionDeadlines deadlines;
    deadlines.requestRead = read;
    return deadlines;
}

}  // namespace

// Chromium keeps its connection open after every page: an idle connection, fresh or kept alive
// after an answer, is closed at the deadline without a word.
TEST_F(DeadlineTest, IdleConnectionsCloseSilentlyAtTheDeadline) {
    startServer(ReadDeadline(300ms));
    Client fresh(io);
    const auto connected = Clock::now();
    ASSERT_TRUE(fresh.connect(httpPort));
    Client kept(io);
    ASSERT_TRUE(kept.connect(httpPort));
    ASSERT_TRUE(kept.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(kept.readHeads(1));
    const auto answered = Clock::now();

    EXPECT_TRUE(fresh.readToClose(3s));
    EXPECT_GE(Since(connected), 250ms);
    EXPECT_LT(Since(connected), 1s);
    EXPECT_TRUE(kept.readToClose(3s));
    EXPECT_GE(Since(answered), 250ms);
    EXPECT_EQ(CountHeads(kept.received()), 1U);
    EXPECT_TRUE(fresh.received().empty());
    RunFor(io, 20ms);
    EXPECT_TRUE(ErrorLines(log).empty()) << ErrorLines(log).front();
}

// A request that has begun and does not end in time: no answer, the connection closes, one line.
TEST_F(DeadlineTest, RequestThatStartsAndNeverEndsClosesWithOneLine) {
    const struct {
        const char* name;
        std::string before;  // answered first, on the same connection
        std::string stalled;
    } cases[] = {
        {"header cut short", "", "GET /health HTTP/1.1\r\nHost: x\r\n"},
        {"body cut short", "", "POST /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"next request cut short", "GET /health HTTP/1.1\r\n\r\n", "GET /hea"},
    };
    startServer(ReadDeadline(300ms));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        waitOutLogLimit();
        log.clear();
        Client client(io);
        ASSERT_TRUE(client.connect(httpPort));
        ASSERT_TRUE(client.send(c.before + c.stalled));
        const auto sent = Clock::now();
        EXPECT_TRUE(client.readToClose(3s));
        EXPECT_GE(Since(sent), 250ms);
        EXPECT_EQ(CountHeads(client.received()), c.before.empty() ? 0U : 1U);
        RunFor(io, 20ms);
        EXPECT_EQ(ErrorLines(log), std::vector<std::string>{kReadTimedOut});
    }
}

// The deadline runs from the moment the session waits for a request until its last byte: bytes
// that keep trickling in do not extend it, and a slow request that completes in time is answered.
TEST_F(DeadlineTest, DeadlineCoversTheWholeRequestNotEachByte) {
    waitOutLogLimit();
    startServer(ReadDeadline(600ms));
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

    Client slow(io);
    ASSERT_TRUE(slow.connect(httpPort));
    const auto started = Clock::now();
    for (std::size_t i = 0; i < request.size(); ++i) {
        ASSERT_TRUE(slow.send(request.substr(i, 1)));
        RunFor(io, 10ms);  // about 0.4 s in all
    }
    ASSERT_TRUE(slow.readHeads(1));
    EXPECT_LT(Since(started), 600ms);

    Client trickle(io);
    ASSERT_TRUE(trickle.connect(httpPort));
    const auto connected = Clock::now();
    // One byte every 100 ms, never a whole request.
    while (!trickle.closed() && Since(connected) < 2s) {
        trickle.send("x");
        trickle.readToClose(100ms);
    }
    EXPECT_TRUE(trickle.closed());
    EXPECT_GE(Since(connected), 550ms);
    EXPECT_LT(Since(connected), 1100ms);
    RunFor(io, 20ms);
    EXPECT_EQ(ErrorLines(log), std::vector<std::string>{kReadTimedOut});
}

// Each request on a kept-alive connection gets a deadline of its own.
TEST_F(DeadlineTest, KeptAliveConnectionGetsAFreshDeadlineForEachRequest) {
    startServer(ReadDeadline(400ms));
    Client client(io);
    ASSERT_TRUE(client.connect(httpPort));
    const auto connected = Clock::now();
    for (std::size_t i = 1; i <= 4; ++i) {
        RunFor(io, 250ms);
        ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(client.readHeads(i)) << i;
    }
    EXPECT_GT(Since(connected), 1s);
    EXPECT_FALSE(client.closed());
    EXPECT_TRUE(ErrorLines(log).empty());
}

// Many connections that run out at once leave one line; the next one that is let through says
// how many were left out.
TEST_F(DeadlineTest, TimeoutLinesAreRateLimited) {
    waitOutLogLimit();
    startServer(ReadDeadline(300ms));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.push_back(std::make_unique<Client>(io));
        ASSERT_TRUE(clients.back()->connect(httpPort));
        ASSERT_TRUE(clients.back()->send("GET /health HTTP/1.1\r\n"));
    }
    for (auto& client : clients) {
        EXPECT_TRUE(client->readToClose(3s));
    }
    RunFor(io, 20ms);
    EXPECT_EQ(ErrorLines(log), std::vector<std::string>{kReadTimedOut});

    waitOutLogLimit();
    Client late(io);
    ASSERT_TRUE(late.connect(httpPort));
    ASSERT_TRUE(late.send("GET /health HTTP/1.1\r\n"));
    EXPECT_TRUE(late.readToClose(3s));
    RunFor(io, 20ms);
    EXPECT_EQ(ErrorLines(log), (std::vector<std::string>{
                                   kReadTimedOut, kReadTimedOut + " (4 more like this left out)"}));
}

// A client that never reads its answer: the write runs out, the connection closes, one line.
TEST_F(DeadlineTest, ClientThatNeverReadsRunsOutTheWriteDeadline) {
    waitOutLogLimit();
    SessionDeadlines deadlines;
    deadlines.responseWrite = 300ms;
    startServer(deadlines);
    tcp::socket client(io);
    client.open(tcp::v4());
    client.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    client.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), httpPort));
    boost::asio::write(client, boost::asio::buffer(std::string("GET /big HTTP/1.1\r\n\r\n")));
    const auto sent = Clock::now();
    ASSERT_TRUE(RunUntil(
        io, [&] { return !ErrorLines(log).empty(); }, 5s));
    EXPECT_GE(Since(sent), 250ms);
    EXPECT_EQ(ErrorLines(log), std::vector<std::string>{
                                   "E SessionBase::onWriteComplete: write failed: " + kTimeout});
}

// TLS: a handshake that never comes, an idle TLS connection, and a closing shutdown whose peer
// never sends its close notification.
TEST_F(DeadlineTest, TlsHandshakeIdleAndShutdownEachHaveTheirDeadline) {
    waitOutLogLimit();
    SessionDeadlines deadlines;
    deadlines.requestRead = 300ms;
    deadlines.tlsHandshake = 300ms;
    deadlines.tlsShutdown = 300ms;
    startServer(deadlines);

    Client noHandshake(io);
    ASSERT_TRUE(noHandshake.connect(httpsPort));
    auto start = Clock::now();
    EXPECT_TRUE(noHandshake.readToClose(3s));
    EXPECT_GE(Since(start), 250ms);
    RunFor(io, 20ms);
    EXPECT_EQ(ErrorLines(log),
              std::vector<std::string>{"E SessionHttps::onHandshakeComplete: handshake failed: " +
                                       kTimeout});

    log.clear();
    TlsClient idle(io, clientTls);
    ASSERT_TRUE(idle.connect(httpsPort));
    boost::system::error_code error;
    ASSERT_TRUE(idle.handshake(error)) << error.message();
    start = Clock::now();
    EXPECT_TRUE(idle.readToClose(3s));
    EXPECT_GE(Since(start), 250ms);
    RunFor(io, 20ms);
    EXPECT_TRUE(ErrorLines(log).empty()) << ErrorLines(log).front();

    TlsClient closing(io, clientTls);
    ASSERT_TRUE(closing.connect(httpsPort));
    ASSERT_TRUE(closing.handshake(error)) << error.message();
    ASSERT_TRUE(closing.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // The answer and the server's close notification arrive; this side never sends its own.
    EXPECT_TRUE(closing.readToClose(3s));
    EXPECT_EQ(CountHeads(closing.received()), 1U);
    start = Clock::now();
    ASSERT_TRUE(RunUntil(
        io, [&] { return !ErrorLines(log).empty(); }, 3s));
    EXPECT_LT(Since(start), 1s);
    EXPECT_EQ(ErrorLines(log),
              std::vector<std::string>{"E SessionBase::onShutdownComplete: shutdown failed: " +
                                       kTimeout});
}
