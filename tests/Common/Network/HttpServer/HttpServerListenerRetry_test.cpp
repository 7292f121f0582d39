// The listener's answer to accepts that fail for want of descriptors or memory: it tries again
// after a short delay instead of ending its loop, logs the shortage once, and a close during the
// delay ends everything quietly. The failures are handed to handleAccept directly, as the accept
// would report them, so no descriptor has to run out.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerListener.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "tests/Common/Network/HttpServer/HttpServerTestSupport.h"
#include "tests/support/CaptureLogger.h"

using namespace h3test;

namespace {

class ListenerRetryTest : public ::testing::Test {
protected:
    std::shared_ptr<HttpServerListener> makeListener() {
        ResultCode result = -1;
        auto listener = std::make_shared<HttpServerListener>(
            io, tls, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), false, handler,
            result);
        EXPECT_EQ(result, 0);
        return listener;
    }
    std::size_t acceptLines() const { return log.countContaining("accept failed: '"); }

    CaptureLogger log;
    boost::asio::io_context io;
    boost::asio::ssl::context tls{boost::asio::ssl::context::sslv23};
    std::shared_ptr<CountingHandler> handler = std::make_shared<CountingHandler>();
};

const boost::system::error_code kShortages[] = {
    boost::asio::error::no_descriptors,  // EMFILE
    boost::system::errc::make_error_code(boost::system::errc::too_many_files_open_in_system),
    boost::asio::error::no_buffer_space,
    boost::asio::error::no_memory,
};

}  // namespace

TEST_F(ListenerRetryTest, ShortageIsLoggedOnceAndTheNextConnectionIsServed) {
    for (const boost::system::error_code& shortage : kShortages) {
        SCOPED_TRACE(shortage.message());
        log.clear();
        handler->requests = 0;
        auto listener = makeListener();
        const std::uint16_t port = listener->localEndpoint().port();

        // Two failures in a row, as the retry itself would meet: one line, one pending retry.
        listener->handleAccept(shortage);
        listener->handleAccept(shortage);
        EXPECT_EQ(acceptLines(), 1U);
        EXPECT_TRUE(log.has('E', "HttpServerListener::handleAccept",
                            "accept failed: '" + shortage.message() + "'"));

        Client client(io);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.readHeads(1));
        EXPECT_EQ(handler->requests, 1);
        EXPECT_EQ(acceptLines(), 1U);

        std::weak_ptr<HttpServerListener> weak = listener;
        listener->close();
        listener.reset();
        EXPECT_TRUE(RunUntil(io, [&] { return weak.expired(); }));
        EXPECT_EQ(acceptLines(), 1U) << "closing logged an accept failure";
    }
}

TEST_F(ListenerRetryTest, CloseDuringTheDelayEndsTheLoopQuietly) {
    auto listener = makeListener();
    const std::uint16_t port = listener->localEndpoint().port();
    listener->handleAccept(boost::asio::error::no_descriptors);
    // The pending retry holds the listener, as a pending accept does.
    EXPECT_EQ(listener.use_count(), 2);

    listener->close();
    ASSERT_TRUE(RunUntil(io, [&] { return listener.use_count() == 1; }));
    RunFor(io, 200ms);  // past the delay: nothing may wake up
    EXPECT_EQ(log.records().size(), 1U);
    Client client(io);
    EXPECT_FALSE(client.connect(port));
    EXPECT_EQ(client.connectError, boost::asio::error::connection_refused);
}

TEST_F(ListenerRetryTest, OtherFailuresStillEndTheLoop) {
    auto listener = makeListener();
    const std::uint16_t port = listener->localEndpoint().port();
    listener->handleAccept(boost::asio::error::access_denied);
    EXPECT_EQ(acceptLines(), 1U);
    EXPECT_EQ(listener.use_count(), 1) << "nothing is pending";

    Client client(io);
    ASSERT_TRUE(client.connect(port));  // the backlog takes it
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(client.readHeads(1, 300ms));
    EXPECT_EQ(handler->requests, 0);
    listener->close();
}
