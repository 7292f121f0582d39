// The helper as a process, as the agent starts it: its exit codes, its log lines on standard
// error, and its local server on 127.0.0.1:29786 seen from outside.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/ProcessHarness.h"
#include "tests/support/RawHttp.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;
constexpr std::uint16_t kPort = 29786;

using namespace harness;

TEST(HelperProcess, WrongArgumentCountExitsWithMinusOne) {
    const struct {
        std::vector<std::string> args;
        const char* line;
    } cases[] = {{{}, "E main (ExternalBrowserHelper.cpp:"},
                 {{"1", "2"}, "E main (ExternalBrowserHelper.cpp:"}};
    const char* counts[] = {"1", "3"};
    for (size_t i = 0; i < 2; ++i) {
        Helper helper(cases[i].args);
        EXPECT_EQ(helper.wait(5s), 255);
        const std::string log = helper.log();
        EXPECT_NE(log.find(cases[i].line), std::string::npos) << log;
        EXPECT_NE(
            log.find(std::string("Fatal: unexpected number of arguments: ") + counts[i] + "\n"),
            std::string::npos)
            << log;
        EXPECT_EQ(log.find("started with"), std::string::npos) << log;
    }
}

TEST(HelperProcess, NoAgentExitsWithMinusOneWithinASecond) {
    std::uint16_t closed = 0;
    {
        boost::system::error_code ec;
        AgentChannel gone(ec);
        closed = gone.port();
    }
    for (const std::string& arg : {std::to_string(closed), std::string("letters")}) {
        const auto started = std::chrono::steady_clock::now();
        Helper helper({arg});
        EXPECT_EQ(helper.wait(5s), 255) << arg;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << arg;
        const std::string log = helper.log();
        EXPECT_NE(log.find("started with command line of '" + arg + "'"), std::string::npos);
        EXPECT_NE(log.find("RegisterBrowserIpcClient failed"), std::string::npos) << log;
        EXPECT_NE(log.find("ExternalBrowserSSOController::run failed: 0xFF020009"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [-1]"), std::string::npos);
    }
}

TEST(HelperProcess, ServesTheLoginOnItsFixedPortAndExitsOnTerminate) {
    boost::system::error_code ec;
    AgentChannel agent(ec);
    ASSERT_FALSE(ec);
    Helper helper({std::to_string(agent.port())});
    ASSERT_EQ(agent.accept(5s), AgentChannel::Status::kOk) << helper.log();
    auto ready = NextResult(agent);
    ASSERT_TRUE(ready) << helper.log();
    EXPECT_EQ(ready->GetResult(), 0);

    EXPECT_EQ(RawHttp::Exchange(kPort, "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(RawHttp::Exchange(kPort, "GET /health HTTP/1.0\r\n\r\n"),
              "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(RawHttp::Exchange(kPort,
                                "POST /api/sso/abc123 HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n"
                                "Content-Length: 0\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_FALSE(NextResult(agent, 200ms)) << "nothing reaches the agent for a POST";

    // The IPv6 loopback is served too, under its own Host name; another local address is not.
    EXPECT_EQ(RawHttp::ExchangeV6(kPort, "GET /health HTTP/1.1\r\nHost: [::1]:29786\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n\r\n");
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    EXPECT_NE(::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(other);

    EXPECT_EQ(RawHttp::Exchange(kPort,
                                "GET /api/sso/abc123?return=https%3A%2F%2Fapp.example%2Fdone "
                                "HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n"),
              "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: "
              "no-referrer\r\nCache-Control: no-store\r\n"
              "Location: https://app.example/done\r\nContent-Length: 0\r\n\r\n");
    const auto token = NextResult(agent);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(token->GetCookieValue(), std::string("abc123"));
    EXPECT_FALSE(RawHttp::CanConnect(kPort)) << "the server stops after the token";
    EXPECT_FALSE(RawHttp::CanConnectV6(kPort)) << "the server stops after the token";
    EXPECT_FALSE(helper.wait(300ms)) << "the helper waits for the agent after the token";

    ASSERT_EQ(agent.writeFrame(0, CBrowserOperation(-2, "").Serialize(), 2s),
              AgentChannel::Status::kOk);
    EXPECT_EQ(helper.wait(5s), 0);
    const std::string log = helper.log();
    EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);
    EXPECT_EQ(log.find("abc123"), std::string::npos) << "the token reached the log";
}

// The helper's only listening sockets are 127.0.0.1:29786 and [::1]:29786, read from the kernel's
// socket tables for the helper's own descriptors: no other address, no second port; and they
// stop listening once the token is in.
TEST(HelperProcess, ListensOnExactlyTheLoopbackAddressesPort29786UntilTheToken) {
    if (harness::HelperRunsUnderWine()) {
        GTEST_SKIP() << "the sockets of a Windows helper are Wine's, not the helper process's";
    }
    harness::RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_EQ(run.helper->listeningAddresses(),
              (std::vector<std::string>{"127.0.0.1:29786", "[::1]:29786"}));

    EXPECT_NE(
        RawHttp::Exchange(kPort, "GET /api/sso/abc123 HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n"),
        "");
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(run.helper->listeningAddresses(), std::vector<std::string>{});
}

TEST(HelperProcess, TakenPortEndsStartWithMinusOne) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // earlier tests may leave connections of the port in TIME_WAIT
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    boost::system::error_code ec;
    AgentChannel agent(ec);
    Helper helper({std::to_string(agent.port())});
    ASSERT_EQ(agent.accept(5s), AgentChannel::Status::kOk);
    EXPECT_EQ(helper.wait(5s), 255);
    EXPECT_FALSE(NextResult(agent, 200ms)) << "no readiness report";
    const std::string log = helper.log();
    EXPECT_NE(log.find("Failed to bind acceptor: "), std::string::npos) << log;
    // Who holds the port: this test process, found by the helper through /proc.
    EXPECT_NE(log.find("E HttpServerListener::HttpServerListener (HttpServerListener.cpp:"),
              std::string::npos);
    EXPECT_NE(log.find("): port 29786 is held by pid " + std::to_string(::getpid()) + " (" +
                       std::string(program_invocation_short_name).substr(0, 15) + ")\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ExternalBrowserSSOController::run failed: 0xFF01000B"), std::string::npos)
        << log;
    ::close(holder);
}

}  // namespace
