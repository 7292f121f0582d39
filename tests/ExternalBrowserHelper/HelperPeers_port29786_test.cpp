// Who may deliver a token to the built helper, played from outside: requests with Host values
// other than the helper's own names (DNS rebinding), an HTTP client of another local user, and an
// agent channel whose far end belongs to another user.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/OtherUser.h"
#include "tests/support/ProcessHarness.h"
#include "tests/support/RawHttp.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace harness;

const std::string kTokenTarget = "/api/sso/tok3n?return=https%3A%2F%2Fapp.example%2Fdone";

std::string TokenRequest(const std::string& hostLines) {
    return "GET " + kTokenTarget + " HTTP/1.1\r\n" + hostLines + "Connection: keep-alive\r\n\r\n";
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
        "Host: [::1]:29786\r\n",
        "Host: localhost..:29786\r\n",
        "Host: \r\n",
        "Host: 127.0.0.1:29786\r\nHost: attacker.example:29786\r\n",
    };
    for (const std::string& host : refused) {
        SCOPED_TRACE(host);
        const std::string answer = RawHttp::Exchange(harness::kHelperPort, TokenRequest(host));
        EXPECT_EQ(answer.rfind("HTTP/1.1 421 Misdirected Request\r\n", 0), 0U) << answer;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Location:"), std::string::npos) << answer;
        EXPECT_FALSE(NextResult(run.agent, 50ms)) << "a token reached the agent";
    }
    // /health of a rebinding page is refused too: it must not learn that the helper runs.
    const std::string health = RawHttp::Exchange(
        harness::kHelperPort, "GET /health HTTP/1.1\r\nHost: attacker.example:29786\r\n\r\n");
    EXPECT_EQ(health.rfind("HTTP/1.1 421 ", 0), 0U) << health;

    const std::string accepted =
        RawHttp::Exchange(harness::kHelperPort, TokenRequest("Host: 127.0.0.1:29786\r\n"));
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

// Each name a browser may use for the helper, and a request without Host, delivers the token.
TEST(HelperPeers, EachAllowedHostFormDeliversTheToken) {
    for (const std::string host :
         {"Host: 127.0.0.1:29786\r\n", "Host: localhost:29786\r\n", "Host: LocalHost:29786\r\n",
          "Host: localhost.:29786\r\n", "Host: LOCALHOST.:29786\r\n", ""}) {
        SCOPED_TRACE(host);
        RunningHelper run;
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        const std::string answer = RawHttp::Exchange(harness::kHelperPort, TokenRequest(host));
        EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
        EXPECT_TRUE(TokenArrives(run.agent, 5s));
        Terminate(run);
    }
}

// A client of another local user sends the callback request: closed before anything is read,
// no answer, no token at the agent, one line naming the uid. The real callback of the helper's
// own user still works afterwards.
TEST(HelperPeers, AClientOfAnotherUserIsRefusedAndDeliversNoToken) {
    const std::string why = otheruser::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    otheruser::Child child;
    const std::string request = TokenRequest("Host: 127.0.0.1:29786\r\n");
    ASSERT_TRUE(otheruser::StartClient(child, harness::kHelperPort, request));
    const std::uint16_t childPort = child.readPort(5s);
    ASSERT_NE(childPort, 0);
    EXPECT_EQ(child.wait(5s), 0);
    EXPECT_EQ(child.read(4096, 100ms), "") << "the other user got an answer";
    EXPECT_FALSE(NextResult(run.agent, 300ms)) << "the other user's token reached the agent";
    const std::string log = run.helper->log();
    EXPECT_NE(log.find(" E HttpServerPeerCheck::admit "), std::string::npos) << log;
    EXPECT_NE(log.find("Refused connection from 127.0.0.1:" + std::to_string(childPort) +
                       ": its socket belongs to uid 65534, not to this server's user (uid " +
                       std::to_string(::geteuid()) + ")"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Peer-user check off"), std::string::npos) << log;
    EXPECT_EQ(log.find("resolving path"), std::string::npos) << "the request was read";

    const std::string answer =
        RawHttp::Exchange(harness::kHelperPort, TokenRequest("Host: 127.0.0.1:29786\r\n"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
    EXPECT_TRUE(TokenArrives(run.agent, 5s));
    Terminate(run);
}

// Another user listens on the agent's port: the helper refuses the channel right after connecting
// and ends as when no agent is there (exit -1, the registration lines), with one line naming the
// uid; it never opens its HTTP port.
TEST(HelperPeers, AnAgentEndOfAnotherUserFailsRegistration) {
    const std::string why = otheruser::OtherUserUnavailable();
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    ASSERT_TRUE(harness::WaitForFreePort());
    otheruser::Child agent;
    ASSERT_TRUE(otheruser::StartListener(agent));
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
    EXPECT_FALSE(RawHttp::CanConnect(harness::kHelperPort));
}

}  // namespace
