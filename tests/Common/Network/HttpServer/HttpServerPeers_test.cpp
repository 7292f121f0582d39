// Who the server answers: the peer-user rule (owner of the connecting socket, and the start-up
// self-check that turns it off where owners cannot be told) and the Host rule (421).

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"
#include "tests/support/OtherUser.h"

using namespace http_server_fixture;

namespace {

// Refusal lines go through a once-a-second limiter shared by the whole process: a test that
// counts them starts after the previous test's window has passed.
void WaitOutRateLimit() {
    std::this_thread::sleep_for(1100ms);
}

class PeerTest : public ServerFixture {
protected:
    std::shared_ptr<HttpServer> start(const HttpServerConfig& config) {
        auto server = makeServer(config);
        server->routeMgr.get("/api/sso/:token", [this](std::shared_ptr<HttpRequest>& request) {
            ++tokenCalls;
            request->respond(std::make_shared<HttpResponse>(200U));
        });
        EXPECT_EQ(server->start(), 0);
        return server;
    }

    static HttpServerConfig config(bool sameUserOnly, SocketOwnerLookup lookup = {}) {
        HttpServerConfig c;
        c.httpPorts = {0};
        c.sameUserPeersOnly = sameUserOnly;
        c.socketOwnerLookup = std::move(lookup);
        return c;
    }

    // One request on a fresh connection; everything read until one answer or the close, which
    // closed (when given) tells of.
    std::string exchange(std::uint16_t port, const std::string& request, bool* closed = nullptr) {
        Client client(io);
        if (!client.connect(port) || !client.send(request)) {
            return "<no connection>";
        }
        client.readHeads(1, 2s);
        if (closed != nullptr) {
            *closed = client.readToClose(150ms);
        }
        return client.received();
    }

    int tokenCalls = 0;
};

// A client of the user nobody: closed by the server before anything is read (no answer, no
// route), with the line naming its uid; a client of this user on the same server is served.
TEST_F(PeerTest, AClientOfAnotherUserIsClosedUnreadAndOneOfThisUserIsServed) {
    const std::string why = other_user::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    WaitOutRateLimit();
    auto server = start(config(true));
    const std::uint16_t port = server->boundPorts().at(0);
    EXPECT_EQ(log.countContaining("Peer-user check off"), 0U);

    other_user::Child child;
    const std::string request = "GET /api/sso/t0ken HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n";
    ASSERT_TRUE(other_user::StartClient(child, port, request));
    const std::uint16_t childPort = child.readPort(5s);
    ASSERT_NE(childPort, 0);
    std::optional<int> exitCode;
    ASSERT_TRUE(RunUntil(
        io, [&] { return (exitCode = child.wait(0ms)).has_value(); }, 5s));
    EXPECT_EQ(*exitCode, 0);
    EXPECT_EQ(child.read(4096, 100ms), "") << "the other user got an answer";
    EXPECT_EQ(tokenCalls, 0);
    EXPECT_TRUE(log.has('E', "HttpServerPeerCheck::admit",
                        "Refused connection from 127.0.0.1:" + std::to_string(childPort) +
                            ": its socket belongs to uid 65534, not to this server's user (uid " +
                            std::to_string(::geteuid()) + ")"))
        << ::testing::PrintToString(log.lines());

    EXPECT_EQ(exchange(port, "GET /health HTTP/1.1\r\n\r\n"), kOk11);
    EXPECT_EQ(healthCalls, 1);
}

// The loopback addresses, and how the lines write them with a port.
struct LoopbackCase {
    const char* address;
    const char* inLines;
};
const LoopbackCase kLoopbacks[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"}};

// Where the system cannot tell even the listening socket's owner, the check is off for the run:
// one line at start, and every connection is served without further look-ups.
TEST_F(PeerTest, ASelfCheckThatCannotTellTurnsTheCheckOff) {
    for (const LoopbackCase& loopback : kLoopbacks) {
        SCOPED_TRACE(loopback.address);
        log.clear();
        int lookups = 0;
        HttpServerConfig c = config(true, [&](const tcp::endpoint&, const tcp::endpoint&) {
            ++lookups;
            return SocketOwner::unknown("no socket diagnostics in this sandbox");
        });
        c.address = loopback.address;
        auto server = makeServer(c);
        if (server->start() != 0 && std::string(loopback.address) == "::1") {
            continue;  // no IPv6 loopback here
        }
        const std::uint16_t port = server->boundPorts().at(0);
        const std::string endpoint = loopback.inLines + (":" + std::to_string(port));
        EXPECT_EQ(log.lines(),
                  (std::vector<std::string>{
                      "E HttpServerPeerCheck::calibrate: Peer-user check off: the owner of the "
                      "listening socket " +
                          endpoint + " cannot be told (no socket diagnostics in this sandbox)",
                      "I HttpServer::start: Listening on http://" + endpoint}));
        for (int i = 0; i < 2; ++i) {
            Client client(io);
            ASSERT_TRUE(client.connect(port, loopback.address));
            ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
            ASSERT_TRUE(client.readHeads(1));
            EXPECT_EQ(client.received(), kOk11);
        }
        EXPECT_EQ(lookups, 1);
        EXPECT_EQ(log.countContaining("Refused connection"), 0U);
    }
}

// A refused peer is named by its address and port as the other lines write endpoints, an IPv6
// one in brackets.
TEST_F(PeerTest, TheRefusalNamesThePeersEndpoint) {
    for (const LoopbackCase& loopback : kLoopbacks) {
        SCOPED_TRACE(loopback.address);
        WaitOutRateLimit();
        log.clear();
        HttpServerConfig c = config(true, [](const tcp::endpoint&, const tcp::endpoint& remote) {
            return remote.port() == 0 ? SocketOwner::ofUser(1000) : SocketOwner::ofUser(1001);
        });
        c.address = loopback.address;
        auto server = makeServer(c);
        if (server->start() != 0 && std::string(loopback.address) == "::1") {
            continue;  // no IPv6 loopback here
        }
        Client client(io);
        ASSERT_TRUE(client.connect(server->boundPorts().at(0), loopback.address));
        const std::uint16_t clientPort = client.stream().local_endpoint().port();
        ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.readToClose());
        EXPECT_EQ(client.received(), "");
        EXPECT_TRUE(log.has('E', "HttpServerPeerCheck::admit",
                            std::string("Refused connection from ") + loopback.inLines + ":" +
                                std::to_string(clientPort) +
                                ": its socket belongs to uid 1001, not to this server's user "
                                "(uid 1000)"))
            << ::testing::PrintToString(log.lines());
    }
    EXPECT_EQ(healthCalls, 0);
}

// With owners from an injected lookup: the listener's owner is the server's user; a peer of that
// user is served, a peer of another user or of unknown owner is closed unanswered. The peer is
// looked up by its own endpoints (its local end is the connection's remote one).
TEST_F(PeerTest, InjectedOwnersDecideAndRefusalsAreRateLimited) {
    WaitOutRateLimit();
    SocketOwner peerOwner = SocketOwner::ofUser(1000);
    std::vector<std::pair<tcp::endpoint, tcp::endpoint>> asked;
    auto server = start(config(true, [&](const tcp::endpoint& local, const tcp::endpoint& remote) {
        asked.emplace_back(local, remote);
        return remote.port() == 0 ? SocketOwner::ofUser(1000) : peerOwner;
    }));
    const std::uint16_t port = server->boundPorts().at(0);
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].first.port(), port);
    EXPECT_TRUE(asked[0].second.address().is_unspecified());

    Client same(io);
    ASSERT_TRUE(same.connect(port));
    ASSERT_TRUE(same.send("GET /health HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(same.readHeads(1));
    EXPECT_EQ(same.received(), kOk11);
    ASSERT_EQ(asked.size(), 2U);
    EXPECT_EQ(asked[1].first, same.stream().local_endpoint());
    EXPECT_EQ(asked[1].second, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));

    const std::string token = "GET /api/sso/t0ken HTTP/1.1\r\n\r\n";
    for (const SocketOwner& refused :
         {SocketOwner::ofUser(1001), SocketOwner::unknown("no such socket"),
          SocketOwner::ofUser(0)}) {
        peerOwner = refused;
        bool closed = false;
        EXPECT_EQ(exchange(port, token, &closed), "");
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(tokenCalls, 0);
    // Three refusals within a second: one line, the first.
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(log.countContaining("Refused connection"), 1U) << ::testing::PrintToString(lines);
    EXPECT_NE(lines.back().find(": its socket belongs to uid 1001, not to this server's user "
                                "(uid 1000)"),
              std::string::npos)
        << lines.back();

    WaitOutRateLimit();
    peerOwner = SocketOwner::unknown("no such socket");
    EXPECT_EQ(exchange(port, token), "");
    EXPECT_NE(log.lines().back().find(
                  ": owner of its socket unknown (no such socket) (2 more like this left out)"),
              std::string::npos)
        << log.lines().back();
}

TEST_F(PeerTest, TheCheckIsOffByDefault) {
    int lookups = 0;
    auto server = start(config(false, [&](const tcp::endpoint&, const tcp::endpoint&) {
        ++lookups;
        return SocketOwner::ofUser(12345);
    }));
    EXPECT_EQ(exchange(server->boundPorts().at(0), "GET /health HTTP/1.1\r\n\r\n"), kOk11);
    EXPECT_EQ(lookups, 0);
}

// ---- Host ---------------------------------------------------------------------------------------

struct HostCase {
    const char* hostLines;  // header lines, each ending in CRLF
    bool served;
    // The refusal's status line when not served.
    const char* refusal = "HTTP/1.1 421 Misdirected Request\r\n";
};

const HostCase kHostCases[] = {
    {"Host: 127.0.0.1:29786\r\n", true},
    {"Host: localhost:29786\r\n", true},
    {"Host: LocalHost:29786\r\n", true},
    {"Host: localhost.:29786\r\n", true},
    {"Host: LOCALHOST.:29786\r\n", true},
    {"Host:   127.0.0.1:29786  \r\n", true},
    {"", false, "HTTP/1.1 400 Bad Request\r\n"},
    {"Host: evil.example:29786\r\n", false},
    {"Host: 127.0.0.1.nip.example:29786\r\n", false},
    {"Host: 127.0.0.1\r\n", false},
    {"Host: 127.0.0.1:80\r\n", false},
    {"Host: 127.0.0.1:29787\r\n", false},
    {"Host: 127.0.0.1:029786\r\n", false},
    {"Host: 127.0.0.2:29786\r\n", false},
    {"Host: localhost\r\n", false},
    {"Host: localhost..:29786\r\n", false},
    {"Host: 127.0.0.1.:29786\r\n", false},
    {"Host: [::1]:29786\r\n", false},
    {"Host: 2130706433:29786\r\n", false},
    {"Host: \r\n", false},
    {"Host: 127.0.0.1:29786\r\nHost: 127.0.0.1:29786\r\n", false},
    {"Host: 127.0.0.1:29786\r\nHost: evil.example\r\n", false},
};

HttpServerConfig HostConfig() {
    HttpServerConfig c;
    c.httpPorts = {0};
    c.allowedHosts = {"127.0.0.1:29786", "localhost:29786", "localhost.:29786"};
    return c;
}

// Each Host form on the token route, on a 404 path and on /health: a refused one gets the empty
// 421 with "Connection: close" (even for a keep-alive request) and reaches no route, an HTTP/1.1
// request without Host the same with 400; an allowed one is served as usual.
TEST_F(PeerTest, OnlyTheAllowedHostsAreServed) {
    auto server = start(HostConfig());
    const std::uint16_t port = server->boundPorts().at(0);
    for (const HostCase& c : kHostCases) {
        SCOPED_TRACE(c.hostLines);
        for (const char* target : {"/api/sso/t0ken?return=http%3A%2F%2F127.0.0.1%2F", "/nowhere"}) {
            const int tokensBefore = tokenCalls;
            bool closed = false;
            const std::string answer = exchange(
                port, std::string("GET ") + target + " HTTP/1.1\r\n" + c.hostLines + "\r\n",
                &closed);
            if (c.served) {
                EXPECT_EQ(answer.rfind("HTTP/1.1 421", 0), std::string::npos) << answer;
                EXPECT_FALSE(closed);
                continue;
            }
            EXPECT_EQ(answer.rfind(c.refusal, 0), 0U) << answer;
            EXPECT_NE(answer.find("\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"),
                      std::string::npos)
                << answer;
            EXPECT_EQ(answer.find("Location"), std::string::npos) << answer;
            EXPECT_TRUE(closed);
            EXPECT_EQ(tokenCalls, tokensBefore);
        }
    }
    EXPECT_EQ(tokenCalls, 6);
}

// HTTP/1.0 has no Host requirement: such a request without one is served, and an HTTP/1.1 one
// gets 400 even when it asks to keep the connection, with one line that says why.
TEST_F(PeerTest, OnlyHttp11RequiresTheHost) {
    WaitOutRateLimit();
    auto server = start(HostConfig());
    const std::uint16_t port = server->boundPorts().at(0);
    log.clear();  // the listener's line
    EXPECT_EQ(exchange(port, "GET /health HTTP/1.0\r\n\r\n"),
              http_server_fixture::EmptyAnswer("HTTP/1.0 200 OK"));
    EXPECT_EQ(healthCalls, 1);
    bool closed = false;
    EXPECT_EQ(
        exchange(port, "GET /health HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", &closed),
        http_server_fixture::EmptyAnswer("HTTP/1.1 400 Bad Request", "Connection: close\r\n"));
    EXPECT_TRUE(closed);
    EXPECT_EQ(healthCalls, 1);
    const std::vector<std::string> errors = ErrorLines(log);
    ASSERT_EQ(errors.size(), 1U) << ::testing::PrintToString(errors);
    // Earlier tests' refusals may be counted at its end.
    EXPECT_EQ(errors[0].rfind("E HttpServer::handleRequest: Bad request refused (400): an "
                              "HTTP/1.1 request without Host",
                              0),
              0U)
        << errors[0];
}

TEST_F(PeerTest, A421ClosesAnHttp10KeepAliveConnectionToo) {
    auto server = start(HostConfig());
    bool closed = false;
    const std::string answer = exchange(
        server->boundPorts().at(0),
        "GET /health HTTP/1.0\r\nConnection: keep-alive\r\nHost: evil.example\r\n\r\n", &closed);
    EXPECT_EQ(answer,
              "HTTP/1.0 421 Misdirected Request\r\nContent-Type: text/html\r\n"
              "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_TRUE(closed);
    EXPECT_EQ(healthCalls, 0);
}

TEST_F(PeerTest, TheRefusedHostIsLoggedPrintableAndRateLimited) {
    WaitOutRateLimit();
    auto server = start(HostConfig());
    const std::uint16_t port = server->boundPorts().at(0);
    log.clear();  // the listener's line
    exchange(port, "GET /health HTTP/1.1\r\nHost: evil\x80\x80.example\r\n\r\n");
    exchange(port, "GET /health HTTP/1.1\r\nHost: other.example\r\n\r\n");
    // One line for both (earlier tests' refusals may be counted at its end).
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1U) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("E HttpServer::handleRequest: Misdirected request refused (421): "
                             "Host 'evil\\x80\\x80.example' is not served here",
                             0),
              0U)
        << lines[0];
    WaitOutRateLimit();
    exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n");
    EXPECT_EQ(log.lines().back(),
              "E HttpServer::handleRequest: Misdirected request refused (421): Host 'x' and more "
              "is not served here (1 more like this left out)");
    EXPECT_EQ(healthCalls, 0);
}

TEST_F(PeerTest, WithoutAllowedHostsAnyHostIsServed) {
    HttpServerConfig c;
    c.httpPorts = {0};
    auto server = start(c);
    EXPECT_EQ(exchange(server->boundPorts().at(0),
                       "GET /health HTTP/1.1\r\nHost: evil.example:29786\r\n\r\n"),
              kOk11);
}

}  // namespace
