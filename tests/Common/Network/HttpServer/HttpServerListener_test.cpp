#include "Common/Network/HttpServer/HttpServerListener.h"

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>
#include <boost/asio/ip/v6_only.hpp>

#include <boost/asio/error.hpp>

#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;

namespace {

// Port 0 lets the system pick a free port, so tests cannot collide on a fixed one; the real number
// is then read back with localEndpoint().
tcp::endpoint Loopback(std::uint16_t port, const char* address = "127.0.0.1") {
    return tcp::endpoint(boost::asio::ip::make_address(address), port);
}

class ListenerTest : public ::testing::Test {
protected:
    std::shared_ptr<HttpServerListener> makeListener(tcp::endpoint endpoint, ResultCode& result) {
        return std::make_shared<HttpServerListener>(io, tls, endpoint, false, handler, result);
    }
    // A listener on an ephemeral loopback port, its accept pending; port is set to its port.
    std::shared_ptr<HttpServerListener> acceptingListener(std::uint16_t& port) {
        ResultCode result = -1;
        auto listener = makeListener(Loopback(0), result);
        EXPECT_EQ(result, 0);
        port = listener->localEndpoint().port();
        listener->doAccept();
        return listener;
    }
    // Closes listener, lets its accept end, and tells whether nothing was logged.
    bool closedQuietly(HttpServerListener& listener) {
        listener.close();
        RunFor(io, 20ms);
        return log.records().empty();
    }

    // Declared before io and therefore destroyed after it: handlers still queued when io goes away
    // can log without touching a dead logger.
    CaptureLogger log;
    boost::asio::io_context io;
    // Never loaded: a plain listener must not need it.
    boost::asio::ssl::context tls{boost::asio::ssl::context::sslv23};
    // This is the owning reference. The listener does not keep the handler alive, which
    // ConnectionAfterTheHandlerIsGoneEndsTheLoop relies on when it resets this pointer.
    std::shared_ptr<CountingHandler> handler = std::make_shared<CountingHandler>();
};

}  // namespace

// The bind failure's line, under operation. Its text after the colon is the system's message for
// the error: "Address already in use" on Linux; on Windows the system's text for WSAEADDRINUSE
// (Wine has none and writes "Unknown error (10048)"), or for WSAEACCES, which Windows gives
// against an exclusive listener of another user.
bool HasBindFailure(const CaptureLogger& log,
                    const std::string& operation = "HttpServerListener::HttpServerListener") {
    const auto line = [](boost::asio::error::basic_errors error) {
        return "Failed to bind acceptor: " + boost::system::error_code(error).message();
    };
#ifdef _WIN32
    if (log.has('E', operation, line(boost::asio::error::access_denied))) {
        return true;
    }
#else
    EXPECT_EQ(line(boost::asio::error::address_in_use),
              "Failed to bind acceptor: Address already in use");
#endif
    return log.has('E', operation, line(boost::asio::error::address_in_use));
}

TEST_F(ListenerTest, ListensOnAnEphemeralPortAndServesConnectionsOneAfterAnother) {
    ResultCode result = -1;
    auto listener = makeListener(Loopback(0), result);
    ASSERT_EQ(result, 0);
    const std::uint16_t port = listener->localEndpoint().port();
    EXPECT_NE(port, 0);
    listener->doAccept();

    // Both connect before anything is accepted; the second waits in the backlog.
    Client first(io);
    Client second(io);
    // The kernel completes both connects from the listen queue, so they succeed although only one
    // accept is pending. Serving the second shows that the loop starts another accept after the
    // first.
    ASSERT_TRUE(ConnectAll({first, second}, port));
    // The one in the backlog asks first; both are answered.
    for (Client* client : {&second, &first}) {
        ASSERT_TRUE(client->send("GET / HTTP/1.1\r\n\r\n"));
    }
    for (Client* client : {&first, &second}) {
        EXPECT_TRUE(client->readHeads(1));
    }
    EXPECT_EQ(handler->requests, 2);
    listener->close();
    // Closing only cancels the pending accept; its completion needs io to run. Checking the log
    // without this step would miss a line written by that completion.
    RunFor(io, 20ms);
    EXPECT_TRUE(log.records().empty());
}

// Resumed while it listens: still one accept pending (each holds the listener), and connections
// waiting together in the backlog are served one after another.
TEST_F(ListenerTest, ResumeWhileListeningChangesNothing) {
    std::uint16_t port = 0;
    auto listener = acceptingListener(port);
    EXPECT_EQ(listener->resume(handler), 0);
    EXPECT_EQ(listener->resume(handler), 0);
    RunFor(io, 20ms);
    EXPECT_EQ(listener.use_count(), 2);

    Client first(io);
    Client second(io);
    Client third(io);
    ASSERT_TRUE(ConnectAll({first, second, third}, port));
    for (Client* client : {&first, &second, &third}) {
        ASSERT_TRUE(client->send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client->readHeads(1));
    }
    EXPECT_EQ(handler->requests, 3);
    EXPECT_EQ(listener.use_count(), 2);
    EXPECT_TRUE(closedQuietly(*listener));
}

TEST_F(ListenerTest, ListensOnIpv6Loopback) {
    ResultCode result = -1;
    auto listener = makeListener(Loopback(0, "::1"), result);
    // Only a failed open or bind counts as a machine without IPv6; other error codes still fail
    // the assertion below.
    if (result == HttpServerResult::kAcceptorOpenFailed ||
        result == HttpServerResult::kAcceptorBindFailed) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(result, 0);
    listener->doAccept();
    Client client(io);
    ASSERT_TRUE(client.connect(listener->localEndpoint().port(), "::1"));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.readHeads(1));
    listener->close();
}

TEST_F(ListenerTest, PortHeldByAnotherListenerFailsToBind) {
    ResultCode result = -1;
    auto holder = makeListener(Loopback(0), result);
    ASSERT_EQ(result, 0);
    const std::uint16_t port = holder->localEndpoint().port();

    result = -1;
    auto second = makeListener(Loopback(port), result);
    EXPECT_EQ(result, HttpServerResult::kAcceptorBindFailed);
    EXPECT_EQ(static_cast<std::uint32_t>(result), 0xFF01000BU);
#ifdef _WIN32
    // Windows tells that the port is taken in its own words; the TCP table names the holder.
    ASSERT_EQ(log.records().size(), 2U);
    EXPECT_TRUE(HasBindFailure(log));
    EXPECT_EQ(log.lines().back(), WindowsPortHolderLine(port));
#else
    // The holder is this process; its name is the first 15 bytes of the program's, as the
    // kernel keeps it.
    const std::string name = std::string(program_invocation_short_name).substr(0, 15);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "E HttpServerListener::HttpServerListener: Failed to bind acceptor: Address "
                  "already in use",
                  "E HttpServerListener::HttpServerListener: port " + std::to_string(port) +
                      " is held by pid " + std::to_string(::getpid()) + " (" + name + ")"}));
#endif
}

// A resume that opens the acceptor afresh (it lost its address) writes its steps' lines under its
// own name, not the construction's: here another socket took the port meanwhile. Once the port is
// free again, the next resume listens.
TEST_F(ListenerTest, ReopeningResumeLogsUnderItsOwnName) {
    std::uint16_t port = 0;
    auto listener = acceptingListener(port);
    ASSERT_TRUE(closedQuietly(*listener));
    auto holder = std::make_unique<tcp::acceptor>(io, Loopback(port), false);

    EXPECT_EQ(listener->resume(handler), HttpServerResult::kAcceptorBindFailed);
    EXPECT_TRUE(HasBindFailure(log, "HttpServerListener::resume"))
        << ::testing::PrintToString(log.lines());
    // The bind failure and the line that names the holder.
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(lines.size(), 2U) << ::testing::PrintToString(lines);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.rfind("E HttpServerListener::resume: ", 0), 0U) << line;
    }

    holder.reset();
    log.clear();
    EXPECT_EQ(listener->resume(handler), 0);
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.readHeads(1));
    EXPECT_EQ(handler->requests, 1);
    EXPECT_TRUE(closedQuietly(*listener));
}

TEST(PortHolderLine, EachAnswerOfTheSystemHasItsText) {
    CaptureLogger log;
    PortHolder process;
    process.kind = PortHolder::Kind::kProcess;
    process.pid = 4321;
    process.name = "nc";
    PortHolder otherUser;
    otherUser.kind = PortHolder::Kind::kOtherUser;
    otherUser.uid = 1001;
    PortHolder notFound;
    notFound.kind = PortHolder::Kind::kThisUserNotFound;
    notFound.uid = 1000;
    const char* const operation = "HttpServerListener::HttpServerListener";
    LogPortHolder(operation, 29786, process);
    LogPortHolder(operation, 29786, otherUser);
    PortHolder noProcess;
    noProcess.kind = PortHolder::Kind::kNotFound;
    LogPortHolder(operation, 8080, notFound);
    LogPortHolder(operation, 443, noProcess);
    LogPortHolder(operation, 29786, PortHolder());
    const std::string function = "E HttpServerListener::HttpServerListener: ";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  function + "port 29786 is held by pid 4321 (nc)",
                  function + "port 29786 is held by a process of another user (uid 1001)",
                  function + "port 8080 is held by a process of this user that could not be found",
                  function + "port 443 is held by a process that could not be found"}));
}

#ifndef _WIN32
// A dual-stack listener on [::] takes IPv4 connections too, so it blocks a bind to 127.0.0.1;
// the kernel lists it in /proc/net/tcp6 only.
TEST_F(ListenerTest, PortHeldByADualStackListenerNamesItsProcess) {
    boost::system::error_code error;
    tcp::acceptor holder(io);
    holder.open(tcp::v6(), error);
    if (!error) {
        holder.set_option(boost::asio::ip::v6_only(false), error);
    }
    if (!error) {
        holder.bind(tcp::endpoint(boost::asio::ip::address_v6::any(), 0), error);
    }
    if (error) {
        GTEST_SKIP() << "no dual-stack IPv6 socket here: " << error.message();
    }
    holder.listen();
    const std::uint16_t port = holder.local_endpoint().port();
    ResultCode result = -1;
    auto blocked = makeListener(Loopback(port), result);
    EXPECT_EQ(result, HttpServerResult::kAcceptorBindFailed);
    const std::string name = std::string(program_invocation_short_name).substr(0, 15);
    EXPECT_TRUE(log.has('E', "HttpServerListener::HttpServerListener",
                        "port " + std::to_string(port) + " is held by pid " +
                            std::to_string(::getpid()) + " (" + name + ")"))
        << log.lines().size();
}
#endif

TEST_F(ListenerTest, PortHeldByAPlainAcceptorWithoutAddressReuseFailsToBind) {
    // The last argument leaves address reuse off, and this constructor opens, binds and listens in
    // one go. The holder here is a bare acceptor, so the conflict does not depend on how
    // HttpServerListener sets up its own socket.
    tcp::acceptor holder(io, Loopback(0), false);
    ResultCode result = -1;
    auto listener = makeListener(holder.local_endpoint(), result);
    EXPECT_EQ(result, HttpServerResult::kAcceptorBindFailed);
}

TEST_F(ListenerTest, CloseWithAPendingAcceptEndsTheLoopSilently) {
    ResultCode result = -1;
    auto listener = makeListener(Loopback(0), result);
    ASSERT_EQ(result, 0);
    // Read before close(), because a closed listener returns an empty endpoint, as the last check
    // shows.
    const std::uint16_t port = listener->localEndpoint().port();
    listener->doAccept();
    // The pending accept holds the listener.
    EXPECT_EQ(listener.use_count(), 2);

    listener->close();
    // The count falls from 2 to 1 when the cancelled accept's handler has run and released its
    // reference, leaving the test's own.
    ASSERT_TRUE(RunUntil(io, [&] { return listener.use_count() == 1; }));
    EXPECT_TRUE(log.records().empty());
    Client client(io);
    EXPECT_FALSE(client.connect(port));
    EXPECT_EQ(client.connectError, boost::asio::error::connection_refused);
    EXPECT_EQ(listener->localEndpoint(), tcp::endpoint());
}

TEST_F(ListenerTest, ListenerDroppedByItsOwnerLivesUntilItsAcceptEnds) {
    ResultCode result = -1;
    auto listener = makeListener(Loopback(0), result);
    ASSERT_EQ(result, 0);
    listener->doAccept();
    std::weak_ptr<HttpServerListener> watch = listener;
    listener->close();
    listener.reset();
    // Nothing has run io since close(), so the cancelled accept's handler still holds the last
    // reference.
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(RunUntil(io, [&] { return watch.expired(); }));
}

TEST_F(ListenerTest, ConnectionAfterTheHandlerIsGoneEndsTheLoop) {
    ResultCode result = -1;
    auto listener = makeListener(Loopback(0), result);
    ASSERT_EQ(result, 0);
    const std::uint16_t port = listener->localEndpoint().port();
    listener->doAccept();
    // Dropped while the accept is already pending, so the loss is noticed only when a connection
    // completes that accept.
    handler.reset();

    Client client(io);
    // Connecting and sending succeed regardless, since the kernel takes the connection before the
    // listener looks for its handler.
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(RunUntil(io, [&] { return log.countContaining("session handler expired") > 0; }));
    // No accept is pending any more and no session was made.
    ASSERT_TRUE(RunUntil(io, [&] { return listener.use_count() == 1; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "E HttpServerListener::handleAccept: session handler expired"});
    // Gives a late answer time to arrive, so that the empty check means none was sent.
    RunFor(io, 50ms);
    EXPECT_TRUE(client.received().empty());
}
