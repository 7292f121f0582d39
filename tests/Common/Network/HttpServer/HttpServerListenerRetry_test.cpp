// The listener's answer to accepts that fail for want of descriptors or memory: it tries again
// after a short delay instead of ending its loop, logs the shortage once, and a close during the
// delay ends everything quietly. Most failures are handed to handleAccept directly, as the accept
// would report them; the test of a shortage that comes and goes runs the process out of
// descriptors for real.

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/errc.hpp>

#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerListener.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"
#include "tests/support/Sanitizers.h"

using namespace http_server_fixture;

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

#if !defined(_WIN32)
// The descriptor limit and its EMFILE are POSIX; the retry itself is shared code, tested here.
namespace {

// Lowers the soft descriptor limit and takes every descriptor left under it, so that the next
// accept fails with EMFILE; hands them back one at a time and restores the limit at the end.
class DescriptorFill {
public:
    DescriptorFill() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, kLimit);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (rlim_t i = 0; i < kLimit; ++i) {
            const int fd = ::dup(STDERR_FILENO);
            if (fd < 0) {
                break;
            }
            held.push_back(fd);
        }
    }
    ~DescriptorFill() {
        for (const int fd : held) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
    DescriptorFill(const DescriptorFill&) = delete;
    DescriptorFill& operator=(const DescriptorFill&) = delete;

    std::size_t count() const { return held.size(); }
    // Frees one descriptor for whoever asks next.
    void release() {
        ::close(held.back());
        held.pop_back();
    }

private:
    static constexpr rlim_t kLimit = 256;
    rlimit saved{};
    std::vector<int> held;
};

}  // namespace

// A flood that outlasts the descriptors gives them back in bursts: an accept gets through now and
// then and the next one runs out again. That is one shortage and one line; only a shortage after
// a quiet time is logged again.
TEST_F(ListenerRetryTest, AShortageThatComesBackAtOnceIsLoggedOnce) {
    // UBSan checks a dynamic type it has not met before by testing the memory through a pipe,
    // which a process out of descriptors cannot make; it then reports a fault that is not there.
    if (kSanitizedBuild) {
        GTEST_SKIP() << "the sanitizers' checks need free descriptors; runs in the optimised build";
    }
    auto listener = makeListener();
    const std::uint16_t port = listener->localEndpoint().port();
    listener->doAccept();
    DescriptorFill fill;
    ASSERT_GE(fill.count(), 6U);

    std::list<Client> clients;
    // One descriptor for a new client, which then waits in the backlog while accepts fail; then
    // one for the accept, which serves it.
    const auto meetShortageThenServe = [&](std::size_t linesAfter) {
        fill.release();
        Client& client = clients.emplace_back(io);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
        const int served = handler->requests;
        RunFor(io, 350ms);  // several retries, all out of descriptors
        EXPECT_EQ(handler->requests, served) << "accepted without a free descriptor";
        EXPECT_EQ(acceptLines(), linesAfter);

        fill.release();
        EXPECT_TRUE(client.readHeads(1));
        EXPECT_EQ(handler->requests, served + 1);
    };

    meetShortageThenServe(1);
    meetShortageThenServe(1);  // back at once: the same shortage
    std::this_thread::sleep_for(HttpServerListener::kShortageQuiet + 200ms);
    meetShortageThenServe(2);  // after a quiet time: a new one
    EXPECT_TRUE(
        log.has('E', "HttpServerListener::handleAccept", "accept failed: 'Too many open files'"));
    listener->close();
}
#endif
