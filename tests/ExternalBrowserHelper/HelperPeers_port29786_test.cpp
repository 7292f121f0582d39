// Who may deliver a token to the built helper, played from outside: requests with Host values
// other than the helper's own names (DNS rebinding), an HTTP client of another local user, another
// user on the helper's port (on either loopback address, at start and between logins), and an
// agent channel whose far end belongs to another user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/OtherUser.h"
#include "tests/support/RawHttp.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace helper_process;

const std::string kTokenTarget = "/api/sso/tok3n?return=https%3A%2F%2Fapp.example%2Fdone";

std::string TokenRequest(const std::string& hostLines, const std::string& version = "HTTP/1.1") {
    return "GET " + kTokenTarget + " " + version + "\r\n" + hostLines +
           "Connection: keep-alive\r\n\r\n";
}

// The agent received the token (result -3 with it as the cookie value) within the time.
::testing::AssertionResult TokenArrives(AgentChannel& agent, std::chrono::milliseconds timeout) {
    const auto result = NextResult(agent, timeout);
    if (!result) {
        return ::testing::AssertionFailure() << "no result";
    }
    if (result->GetResult() != -3 ||
        result->GetCookieValue() != std::optional<std::string>("tok3n")) {
        return ::testing::AssertionFailure() << "result " << result->GetResult();
    }
    return ::testing::AssertionSuccess();
}

void Terminate(RunningHelper& run) {
    EXPECT_EQ(run.terminate(5s), 0);
}

// Host values of a rebinding page, of other ports, of look-alike names: each gets the empty 421
// with "Connection: close", and the agent hears of no token; the helper then still takes the real
// callback.
TEST(HelperPeers, RequestsForOtherHostsGet421AndDeliverNoToken) {
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const std::vector<std::string> refused = {
        "Host: attacker.example:29786\r\n",
        "Host: 127.0.0.1.attacker.example:29786\r\n",
        "Host: localhost.attacker.example:29786\r\n",
        "Host: 127.0.0.1\r\n",
        "Host: 127.0.0.1:80\r\n",
        "Host: localhost:8080\r\n",
        "Host: 127.0.0.2:29786\r\n",
        "Host: [::1]\r\n",
        "Host: [::2]:29786\r\n",
        "Host: localhost..:29786\r\n",
        "Host: \r\n",
        "Host: 127.0.0.1:29786\r\nHost: attacker.example:29786\r\n",
    };
    for (const std::string& host : refused) {
        SCOPED_TRACE(host);
        const std::string answer =
            RawHttp::Exchange(helper_process::kHelperPort, TokenRequest(host));
        EXPECT_EQ(answer.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0U) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Location:"), std::string::npos) << answer;
        EXPECT_FALSE(NextResult(run.agent, 50ms)) << "a token reached the agent";
    }
    // HTTP/1.1 requires a Host: without one, 400 and the connection closed, no token.
    const std::string noHost = RawHttp::Exchange(helper_process::kHelperPort, TokenRequest(""));
    EXPECT_EQ(noHost.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0U) << noHost;
    EXPECT_NE(noHost.find("\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"), std::string::npos)
        << noHost;
    EXPECT_FALSE(NextResult(run.agent, 50ms)) << "a token without Host reached the agent";
    // /health of a rebinding page is refused too: it must not learn that the helper runs.
    const std::string health =
        RawHttp::Exchange(helper_process::kHelperPort,
                          "GET /health HTTP/1.1\r\nHost: attacker.example:29786\r\n\r\n");
    EXPECT_EQ(health.rfind("HTTP/1.1 421 ", 0), 0U) << health;

    const std::string accepted =
        RawHttp::Exchange(helper_process::kHelperPort, TokenRequest("Host: 127.0.0.1:29786\r\n"));
    EXPECT_EQ(accepted.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << accepted;
    EXPECT_TRUE(TokenArrives(run.agent, 5s));
    const std::string log = run.helper->log();
    EXPECT_GE(Count(log, " E HttpServer::handleRequest "), 1U) << log;
    EXPECT_NE(log.find("Misdirected request refused (421): Host 'attacker.example:29786' is not "
                       "served here"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("tok3n"), std::string::npos) << "the token is in the log";
    Terminate(run);
}

// Each name a browser may use for the helper, on the address it names, and an HTTP/1.0 request
// without Host, delivers the token.
TEST(HelperPeers, EachAllowedHostFormDeliversTheToken) {
    const struct {
        std::string hostLines;
        std::string version;
        bool ipv6;
    } cases[] = {
        {"Host: 127.0.0.1:29786\r\n", "HTTP/1.1", false},
        {"Host: localhost:29786\r\n", "HTTP/1.1", false},
        {"Host: LocalHost:29786\r\n", "HTTP/1.1", false},
        {"Host: localhost.:29786\r\n", "HTTP/1.1", false},
        {"Host: LOCALHOST.:29786\r\n", "HTTP/1.1", false},
        {"", "HTTP/1.0", false},
        {"Host: [::1]:29786\r\n", "HTTP/1.1", true},
        {"Host: localhost:29786\r\n", "HTTP/1.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hostLines + c.version + (c.ipv6 ? " over IPv6" : ""));
        RunningHelper run;
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        const std::string request = TokenRequest(c.hostLines, c.version);
        const std::string answer = c.ipv6
                                       ? RawHttp::ExchangeV6(helper_process::kHelperPort, request)
                                       : RawHttp::Exchange(helper_process::kHelperPort, request);
        EXPECT_EQ(answer.rfind(c.version + " 302 Found\r\n", 0), 0U) << answer;
        EXPECT_TRUE(TokenArrives(run.agent, 5s));
        Terminate(run);
    }
}

// A client of another local user sends the callback request, to either loopback address: closed
// before anything is read, no answer, no token at the agent, one line naming the uid. The real
// callback of the helper's own user still works afterwards.
TEST(HelperPeers, AClientOfAnotherUserIsRefusedAndDeliversNoToken) {
    const std::string why = other_user::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    for (const bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "[::1]" : "127.0.0.1");
        const std::string host = ipv6 ? "Host: [::1]:29786\r\n" : "Host: 127.0.0.1:29786\r\n";
        RunningHelper run;
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        other_user::Child child;
        const std::string request = TokenRequest(host);
        ASSERT_TRUE(other_user::StartClient(child, helper_process::kHelperPort, request, 10, ipv6));
        const std::uint16_t childPort = child.readPort(5s);
        ASSERT_NE(childPort, 0);
        EXPECT_EQ(child.wait(5s), 0);
        EXPECT_EQ(child.read(4096, 100ms), "") << "the other user got an answer";
        EXPECT_FALSE(NextResult(run.agent, 300ms)) << "the other user's token reached the agent";
        const std::string log = run.helper->log();
        EXPECT_NE(log.find(" E HttpServerPeerCheck::admit "), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("Refused connection from ") +
                           (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(childPort) +
                           ": its socket belongs to uid 65534, not to this server's user (uid " +
                           std::to_string(::geteuid()) + ")"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("Peer-user check off"), std::string::npos) << log;
        EXPECT_EQ(log.find("resolving path"), std::string::npos) << "the request was read";

        const std::string answer = ipv6 ? RawHttp::ExchangeV6(helper_process::kHelperPort, request)
                                        : RawHttp::Exchange(helper_process::kHelperPort, request);
        EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
        EXPECT_TRUE(TokenArrives(run.agent, 5s));
        Terminate(run);
    }
}

// Another user listens on [::1]:29786 alone, where browsers go first for "localhost": the helper
// does not start, exactly as when 127.0.0.1:29786 is taken (exit 255, the bind failure and the
// line naming the uid), and no readiness reaches the agent.
TEST(HelperPeers, AnotherUsersListenerOnTheIpv6LoopbackEndsTheStart) {
    const std::string why = other_user::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(helper_process::WaitForFreePort());
    other_user::Child squatter;
    ASSERT_TRUE(other_user::StartIpv6Listener(squatter, helper_process::kHelperPort));
    ASSERT_EQ(squatter.read(1, 5s), std::string(1, '\1'));
    const pid_t squatterPid = squatter.pid;

    boost::system::error_code ec;
    AgentChannel agent(ec);
    ASSERT_FALSE(ec);
    Helper helper({std::to_string(agent.port())});
    ASSERT_EQ(agent.accept(5s), Status::kOk) << helper.log();
    EXPECT_EQ(helper.wait(5s), 255);
    EXPECT_FALSE(NextResult(agent, 200ms)) << "no readiness report";
    squatter.release();
    EXPECT_EQ(squatter.wait(5s), 0);
    const std::string log = helper.log();
    // Run as root, the helper reads every process's descriptors and names the process; run as
    // another user, it names the uid.
    const std::string holder = ::geteuid() == 0
                                   ? "port 29786 is held by pid " + std::to_string(squatterPid)
                                   : "port 29786 is held by a process of another user (uid 65534)";
    for (const std::string& line :
         {std::string("Listening on http://127.0.0.1:29786"),
          std::string("Failed to bind acceptor: "), holder,
          std::string("ExternalBrowserSSOController::run failed: 0xFF01000B"),
          std::string("Tesmaro External Web Browser Helper exiting [-1]")}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("Listening on http://[::1]:29786"), std::string::npos) << log;
}

// Every way another user may try to take the port fails with EADDRINUSE, at its bind or at its
// listen.
void ExpectNoneTaken(const char* when) {
    SCOPED_TRACE(when);
    other_user::Child taker;
    ASSERT_TRUE(other_user::StartPortTaker(taker, helper_process::kHelperPort));
    const std::string outcomes = taker.read(other_user::kTakeAttemptCount, 5s);
    EXPECT_EQ(taker.wait(5s), 0);
    ASSERT_EQ(outcomes.size(), other_user::kTakeAttemptCount);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const other_user::TakeAttempt& attempt = other_user::kTakeAttempts[i];
        EXPECT_EQ(static_cast<unsigned char>(outcomes[i]), EADDRINUSE)
            << (attempt.ipv6 ? "[::1]" : "127.0.0.1")
            << (attempt.reuseAddress ? " with SO_REUSEADDR" : " without SO_REUSEADDR")
            << (attempt.listen ? ", listening" : ", bound only");
    }
}

// From the first start until the helper exits, another user can take neither 127.0.0.1:29786 nor
// [::1]:29786, by any kind of bind (with or without SO_REUSEADDR, listening or not): not while
// the helper listens, and not between logins, when a browser tab left on the token URL would send
// the token to whoever holds the port. Between logins a connection is refused; -1 listens again.
TEST(HelperPeers, AnotherUserCannotTakeThePortsFromStartToExit) {
    const std::string why = other_user::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ScratchDir dir;
    RunningHelper run(
        helper_process::WithEnv({"BROWSER=" + dir.writeRecordingBrowser(dir.reserve("opened"))}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    ExpectNoneTaken("while listening");
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login);
        const std::string answer = RawHttp::Exchange(helper_process::kHelperPort,
                                                     TokenRequest("Host: 127.0.0.1:29786\r\n"));
        EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
        EXPECT_TRUE(TokenArrives(run.agent, 5s));
        ExpectNoneTaken("between logins");
        EXPECT_EQ(RawHttp::ConnectError(helper_process::kHelperPort, false), ECONNREFUSED);
        EXPECT_EQ(RawHttp::ConnectError(helper_process::kHelperPort, true), ECONNREFUSED);

        ASSERT_EQ(run.agent.writeRaw(Operation(-1, "https://login.example/"), 2s), Status::kOk);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!RawHttp::CanConnectV6(helper_process::kHelperPort) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_TRUE(RawHttp::CanConnect(helper_process::kHelperPort));
        EXPECT_TRUE(RawHttp::CanConnectV6(helper_process::kHelperPort));
        ExpectNoneTaken("listening again");
    }
    Terminate(run);
}

// Another user listens on the agent's port: the helper refuses the channel right after connecting
// and ends as when no agent is there (exit -1, the registration lines), with one line naming the
// uid; it never opens its HTTP port.
TEST(HelperPeers, AnAgentEndOfAnotherUserFailsRegistration) {
    const std::string why = other_user::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(helper_process::WaitForFreePort());
    other_user::Child agent;
    ASSERT_TRUE(other_user::StartListener(agent));
    const std::uint16_t port = agent.readPort(5s);
    ASSERT_NE(port, 0);
    Helper helper({std::to_string(port)});
    EXPECT_EQ(helper.wait(5s), 255);
    agent.release();
    EXPECT_EQ(agent.wait(5s), 0);
    const std::string log = helper.log();
    EXPECT_EQ(Count(log,
                    "Refused the channel: the agent's end belongs to uid 65534, not to this "
                    "user (uid " +
                        std::to_string(::geteuid()) + ") or root"),
              1U)
        << log;
    for (const char* line :
         {" E CJsonIpcClient::CJsonIpcClient ", "CJsonIpcClient failed: 0xFE0A000C",
          "CBrowserIpcClient failed: 0xFE0A000C",
          "CBrowserIpcClient::createSingletonInstance failed: 0xFE0A000C",
          "ExternalBrowserSSOController::run failed: 0xFF020009",
          "Tesmaro External Web Browser Helper exiting [-1]"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_FALSE(RawHttp::CanConnect(helper_process::kHelperPort));
}

}  // namespace
