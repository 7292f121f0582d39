#include "Common/Network/HttpServer/HttpServer.h"

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <boost/asio/ip/bad_address_cast.hpp>
#include <boost/system/system_error.hpp>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;

namespace {

class ServerTest : public ServerFixture {
protected:
    // A started server on one ephemeral port (port), and open connected to it with one request
    // answered.
    std::shared_ptr<HttpServer> startWithAnsweredConnection(Client& open, std::uint16_t& port) {
        auto server = makeServer(PlainConfig());
        EXPECT_EQ(server->start(), 0);
        port = server->boundPorts().at(0);
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so needs a
        // void function. Callers check HasFailure() afterwards to stop there.
        EXPECT_TRUE(open.connect(port));
        EXPECT_TRUE(open.send("GET /health HTTP/1.1\r\n\r\n"));
        // readHeads counts the answers since the connection opened, so a caller waiting for its
        // own first answer on open must ask for 2.
        EXPECT_TRUE(open.readHeads(1));
        return server;
    }
};

struct MissCase {
    const char* request;
};

class ServerMiss : public ServerTest, public ::testing::WithParamInterface<MissCase> {};

}  // namespace

TEST_P(ServerMiss, EveryMissGetsAnEmpty404AndTheConnectionStaysOpen) {
    auto server = makeServer(PlainConfig());
    ASSERT_EQ(server->start(), 0);
    const std::uint16_t port = server->boundPorts().at(0);
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(GetParam().request));
    ASSERT_TRUE(client.readHeads(1));
    EXPECT_EQ(client.received(), kNotFound11);
    // Sent on the same connection: received() keeps what came before, so the 404 followed by the
    // 200 shows that the miss neither closed the connection nor left bytes of its request to upset
    // the next one.
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(2));
    EXPECT_EQ(client.received(), kNotFound11 + kOk11);
    // Counts the follow-up request alone. A 2 would mean that the parameter's request had reached
    // the GET handler after all.
    EXPECT_EQ(healthCalls, 1);
    // A miss is not logged; the lines are the listener's and the health route's resolution.
    ASSERT_EQ(log.records().size(), 2U);
    EXPECT_EQ(log.lines().at(0),
              "I HttpServer::start: Listening on http://127.0.0.1:" + std::to_string(port));
}

// Paths match whole and by case, so a trailing slash, a capital letter and the absolute form of
// the URL all miss. A GET route answers GET alone: HEAD is not derived from it, and a method the
// server has no route for, even an invented one, gets the same 404 and not an error of its own.
// The empty bodies of POST and PUT are declared by Content-Length: 0, so the next request starts
// right after the blank line.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerMiss,
    ::testing::Values(MissCase{"GET /unknown HTTP/1.1\r\n\r\n"},
                      MissCase{"GET /health/ HTTP/1.1\r\n\r\n"},
                      MissCase{"GET /Health HTTP/1.1\r\n\r\n"},
                      MissCase{"GET http://127.0.0.1/health HTTP/1.1\r\n\r\n"},
                      MissCase{"POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
                      MissCase{"PUT /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
                      MissCase{"HEAD /health HTTP/1.1\r\n\r\n"},
                      MissCase{"DELETE /health HTTP/1.1\r\n\r\n"},
                      MissCase{"BREW /health HTTP/1.1\r\n\r\n"}));

TEST_F(ServerTest, MissFollowsTheRequestsKeepAlive) {
    auto server = makeServer(PlainConfig());
    ASSERT_EQ(server->start(), 0);
    Client client(io);
    ASSERT_TRUE(client.connect(server->boundPorts().at(0)));
    ASSERT_TRUE(client.send("GET /unknown HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    // The 404 repeats the request's Connection: close in its own headers, and readToClose() above
    // has already seen the server end the connection.
    EXPECT_EQ(client.received(), EmptyAnswer("HTTP/1.1 404 Not Found", "Connection: close\r\n"));
}

TEST_F(ServerTest, NoPortsStartsNothingAndSucceeds) {
    auto server = makeServer(HttpServerConfig());
    // Zero listeners count as success: the caller gets 0 and must look at boundPorts() to learn
    // that nothing listens.
    EXPECT_EQ(server->start(), 0);
    EXPECT_TRUE(server->boundPorts().empty());
    EXPECT_TRUE(log.records().empty());
}

TEST_F(ServerTest, HttpsListenersComeFirst) {
    TlsMaterial material;
    // Two plain ports and one TLS port, all 0, so the system picks three different numbers and
    // only the position in boundPorts() tells which listener is which.
    HttpServerConfig config = PlainConfig({0, 0});
    config.httpsPorts = {0};
    config.certificateFile = material.path("chain.pem");
    config.privateKeyFile = material.path("key.pem");
    auto server = makeServer(config);
    ASSERT_EQ(server->start(), 0);
    const std::vector<std::uint16_t> ports = server->boundPorts();
    ASSERT_EQ(ports.size(), 3U);

    boost::asio::ssl::context clientTls(boost::asio::ssl::context::tls_client);
    TlsClient secure(io, clientTls);
    ASSERT_TRUE(secure.connect(ports[0]));
    boost::system::error_code error;
    // A completed handshake is what shows ports[0] to be the TLS listener; the other two answer
    // bare HTTP below.
    EXPECT_TRUE(secure.handshake(error)) << error.message();
    EXPECT_EQ(exchange(ports[1], "GET /health HTTP/1.1\r\n\r\n"), kOk11);
    EXPECT_EQ(exchange(ports[2], "GET /health HTTP/1.1\r\n\r\n"), kOk11);
    std::vector<std::string> listening;
    // The requests above have logged lines too, so the listeners' lines are picked out, in the
    // order they were written.
    for (const std::string& line : log.lines()) {
        if (line.find("Listening on") != std::string::npos) {
            listening.push_back(line);
        }
    }
    const std::string prefix = "I HttpServer::start: Listening on ";
    EXPECT_EQ(listening,
              (std::vector<std::string>{prefix + "https://127.0.0.1:" + std::to_string(ports[0]),
                                        prefix + "http://127.0.0.1:" + std::to_string(ports[1]),
                                        prefix + "http://127.0.0.1:" + std::to_string(ports[2])}));
}

TEST_F(ServerTest, PortInUseInTheMiddleLeavesAPartlyStartedServer) {
    tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const std::uint16_t held = holder.local_endpoint().port();
    auto server = makeServer(PlainConfig({0, held, 0}));

    EXPECT_EQ(server->start(), HttpServerResult::kAcceptorBindFailed);
    // The listener before the held port keeps accepting; none was made after it.
    const std::vector<std::uint16_t> ports = server->boundPorts();
    ASSERT_EQ(ports.size(), 1U);
#ifdef _WIN32
    // Windows says that the port is taken in its own words; the TCP table names the holder.
    ASSERT_EQ(log.lines().size(), 4U);
    EXPECT_EQ(log.lines()[2], WindowsPortHolderLine(held));
    EXPECT_EQ(log.lines().back(),
              "E HttpServer::start: HttpServerListener::HttpServerListener failed: 0xFF01000B");
#else
    // The holder is this test process: the kernel's socket table and our own descriptors tell.
    const std::string name = std::string(program_invocation_short_name).substr(0, 15);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "I HttpServer::start: Listening on http://127.0.0.1:" + std::to_string(ports[0]),
                  "E HttpServerListener::HttpServerListener: Failed to bind acceptor: "
                  "Address already in use",
                  "E HttpServerListener::HttpServerListener: port " + std::to_string(held) +
                      " is held by pid " + std::to_string(::getpid()) + " (" + name + ")",
                  "E HttpServer::start: HttpServerListener::HttpServerListener failed: "
                  "0xFF01000B"}));
#endif
    EXPECT_EQ(exchange(ports[0], "GET /health HTTP/1.1\r\n\r\n"), kOk11);
}

TEST_F(ServerTest, SamePortTwiceFailsTheSecondBind) {
    // A concrete number is needed here: with {0, 0} each listener would get a port of its own and
    // nothing would clash.
    const std::uint16_t port = FreePort();
    auto server = makeServer(PlainConfig({port, port}));
    EXPECT_EQ(server->start(), HttpServerResult::kAcceptorBindFailed);
    EXPECT_EQ(server->boundPorts(), std::vector<std::uint16_t>{port});
}

TEST_F(ServerTest, SecondStartWithoutStopFailsToBindWhileTheFirstListenersRun) {
    const std::uint16_t port = FreePort();
    auto server = makeServer(PlainConfig({port}));
    ASSERT_EQ(server->start(), 0);
    // start() does not notice that it ran before. It binds again and collides with its own
    // listener, and the first listener stays as it was, still listed once and still answering.
    EXPECT_EQ(server->start(), HttpServerResult::kAcceptorBindFailed);
    EXPECT_EQ(server->boundPorts(), std::vector<std::uint16_t>{port});
    EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"), kOk11);
}

TEST_F(ServerTest, StopClosesListenersButNotOpenSessionsAndMayRepeat) {
    Client open(io);
    std::uint16_t port = 0;
    auto server = startWithAnsweredConnection(open, port);
    ASSERT_FALSE(HasFailure());

    server->stop();
    EXPECT_TRUE(server->boundPorts().empty());
    // With no listeners left the second call has nothing to close, and it must not log the closing
    // again, as the count below checks.
    server->stop();
    // Gives the cancelled accepts time to complete, so that a wrongly logged "failed" line would
    // be there for the check below.
    RunFor(io, 20ms);

    Client late(io);
    EXPECT_FALSE(late.connect(port));
    // The session still answers because the server object, which handles its requests, is alive;
    // only the listeners are gone. Compare the next test, where the object goes too.
    ASSERT_TRUE(open.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(open.readHeads(2));
    EXPECT_EQ(open.received(), kOk11 + kOk11);
    EXPECT_EQ(log.countContaining("failed"), 0U);
    // Said once, by the stop that closed the listener.
    EXPECT_EQ(log.countContaining("Stopped listening"), 1U);
    EXPECT_TRUE(log.has('I', "HttpServer::stop",
                        "Stopped listening on http://127.0.0.1:" + std::to_string(port)));
}

TEST_F(ServerTest, DroppingTheServerClosesItsListenersAndStrandsItsSessions) {
    Client open(io);
    std::uint16_t port = 0;
    auto server = startWithAnsweredConnection(open, port);
    ASSERT_FALSE(HasFailure());

    std::weak_ptr<HttpServer> watch = server;
    server.reset();
    // The variable held the last strong reference. Listeners, sessions and pending handlers must
    // not own the server, or dropping it would not close its ports.
    EXPECT_TRUE(watch.expired());
    RunFor(io, 20ms);
    Client late(io);
    EXPECT_FALSE(late.connect(port));

    // The session outlives the server but finds nobody to handle the request: it logs the error
    // and closes without an answer, so received() still holds just the first 200.
    ASSERT_TRUE(open.send("GET /health HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(open.readToClose());
    EXPECT_EQ(open.received(), kOk11);
    EXPECT_TRUE(log.has('E', "SessionBase::handleRequest", "session handler expired"));
}

TEST_F(ServerTest, NewServerBindsThePortAtOnceWhileTheOldConnectionsLinger) {
    auto first = makeServer(PlainConfig());
    ASSERT_EQ(first->start(), 0);
    const std::uint16_t port = first->boundPorts().at(0);
    for (int i = 0; i < 3; ++i) {
        Client client(io);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
        // The server closes first, so its side of each connection lingers in TIME_WAIT.
        ASSERT_TRUE(client.readToClose());
    }
    // Closes the listening socket, so that the refusal below can come only from the connections in
    // TIME_WAIT.
    first.reset();
    RunFor(io, 20ms);

#ifndef _WIN32
    // Without address reuse the port would still be refused now. (Windows refuses no bind for
    // connections in TIME_WAIT, with or without an option; there only the second start counts.)
    tcp::acceptor plain(io);
    // Opened and bound step by step because the acceptor constructor that takes an endpoint turns
    // address reuse on by default, which would hide the refusal this check wants to see.
    plain.open(tcp::v4());
    boost::system::error_code error;
    plain.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), error);
    EXPECT_EQ(error, boost::asio::error::address_in_use);
    plain.close();
#endif

    auto second = makeServer(PlainConfig({port}));
    // Succeeds on the port that was just refused, so the server's listener must set address reuse
    // before it binds.
    ASSERT_EQ(second->start(), 0);
    EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"), kOk11);
}

TEST_F(ServerTest, ToStringIsTheRouteTable) {
    ResultCode result = -1;
    // Built directly and not through makeServer, whose servers already have the health route and
    // so would not start with an empty table. It is not started either, so the port number is not
    // bound.
    auto server = std::make_shared<HttpServer>(PlainConfig({29786}), io, result);
    EXPECT_EQ(server->toString(), "");
    server->routeMgr.get("/api/sso/:token", [](std::shared_ptr<HttpRequest>&) {})
        .get("/health", [](std::shared_ptr<HttpRequest>&) {});
    // Routes are listed in the order they were added. Each ":name" part turns into one capture
    // group and adds one to params, so /api/sso/:token has params=1 and /health has 0.
    EXPECT_EQ(server->toString(),
              "[route] raw=/api/sso/:token method=1 regex=/api/sso/([a-zA-Z0-9_%]+) params=1\n"
              "[route] raw=/health method=1 regex=/health params=0\n");
}

TEST_F(ServerTest, MalformedAddressThrowsBeforeAnyListener) {
    HttpServerConfig config = PlainConfig();
    config.address = "localhost";
    auto server = makeServer(config);
    // A bad address leaves start() as an exception, not as a result code, so checking the return
    // value alone does not catch it.
    EXPECT_THROW(server->start(), boost::system::system_error);
    EXPECT_TRUE(server->boundPorts().empty());
}

TEST_F(ServerTest, ServerNotOwnedBySharedPointerThrowsBadWeakPtr) {
    ResultCode result = -1;
    // start() needs a shared pointer to its own object, which a server on the stack cannot give.
    // Create servers with std::make_shared.
    HttpServer server(PlainConfig(), io, result);
    EXPECT_THROW(server.start(), std::bad_weak_ptr);
}

TEST_F(ServerTest, Ipv6LoopbackAddress) {
    HttpServerConfig config = PlainConfig();
    config.address = "::1";
    auto server = makeServer(config);
    // Where the machine has no ::1 the bind fails, which says nothing about the server, so the
    // test is skipped and not failed.
    if (server->start() != 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    Client client(io);
    ASSERT_TRUE(client.connect(server->boundPorts().at(0), "::1"));
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(1));
    EXPECT_EQ(client.received(), kOk11);
}
