// What the built helper refuses, played against the real process: token requests that some page
// made for a subresource, return URLs that lead back to this machine by its own name or by the
// page the browser is on, a token the agent cannot be handed, and a browser that would hold the
// helper's output open.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/RawHttp.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace helper_process;

const std::string kToken = "SubResTok3n";

std::string TokenRequest(const std::string& extraFields) {
    return "GET /api/sso/" + kToken +
           "?return=https%3A%2F%2Fapp.example%2Fdone HTTP/1.1\r\n"
           "Host: 127.0.0.1:29786\r\n" +
           extraFields + "Connection: close\r\n\r\n";
}

// An image, script, frame or fetch() that a page points at the token route is answered as a
// path that does not exist, and the token is not taken; the browser's own navigation still is.
TEST(HelperRefusals, SubresourceRequestsAreNotTakenAsTokens) {
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const std::string miss = RawHttp::Exchange(
        helper_process::kHelperPort,
        "GET /no/such/path HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(miss.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0U) << miss;

    const char* refused[] = {
        "Sec-Fetch-Dest: image\r\n",
        "Sec-Fetch-Dest: script\r\n",
        "Sec-Fetch-Dest: iframe\r\n",
        "Sec-Fetch-Dest: empty\r\n",
        "Sec-Fetch-Dest: Document\r\n",
        "Sec-Fetch-Dest: document, image\r\n",
        "Sec-Fetch-Dest:\r\n",
        "sec-fetch-dest: frame\r\n",
        "Sec-Fetch-Dest: document\r\nSec-Fetch-Dest: image\r\n",
    };
    const auto burst = std::chrono::steady_clock::now();
    for (const char* field : refused) {
        EXPECT_EQ(RawHttp::Exchange(helper_process::kHelperPort, TokenRequest(field)), miss)
            << field;
    }
    const auto burstTook = std::chrono::steady_clock::now() - burst;
    EXPECT_FALSE(NextResult(run.agent, 300ms)) << "a subresource request delivered the token";
    EXPECT_TRUE(helper_process::IsHealthAnswer(Fetch("/health", 5s))) << "the server stopped";

    // The top-level navigation of the identity provider's redirect.
    const std::string answer =
        RawHttp::Exchange(helper_process::kHelperPort,
                          TokenRequest("Sec-Fetch-Dest: document\r\nSec-Fetch-Mode: navigate\r\n"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(token->GetCookieValue(), kToken);

    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the token reached the log";
    // At most one line a second for the burst.
    const std::size_t lines = Count(log, "E ExternalBrowserSSOController::handleSSOTokenRequest");
    if (burstTook < 900ms) {
        EXPECT_EQ(lines, 1U) << log;
    }
    EXPECT_GE(lines, 1U) << log;
    EXPECT_EQ(Count(log, "Not taken as a token: Sec-Fetch-Dest is 'image', not 'document'\n"), 1U)
        << log;
}

// One login per case: the return URL is refused (200, no Location), the token still arrives.
void ExpectRefusedReturn(const std::string& encodedReturn) {
    SCOPED_TRACE(encodedReturn);
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const std::string answer = Fetch("/api/sso/Tk77?return=" + encodedReturn, 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer;
    EXPECT_EQ(answer.find("Location"), std::string::npos) << answer;
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(run.terminate(5s), 0);
    EXPECT_EQ(Count(run.helper->log(), "sanitizeReturnUrl failed: 0xFF020002"), 1U)
        << run.helper->log();
}

// The machine's host name leads back to it; so do forms that the browser reads against the token
// route's own URL, and a backslash that Chromium and curl read apart.
TEST(HelperRefusals, ReturnUrlsThatLeadBackHereAreRefused) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_NE(host[0], '\0');
    for (const std::string& encoded :
         {"http%3A%2F%2F" + std::string(host) + "%3A29786%2Fhealth",
          std::string("http%3A%2Fhealth"), std::string("http%3Aapp.example"),
          std::string("http%3A%2Fapi%2Fsso%2FOther%3Freturn%3Dhttps%3A%2F%2Fapp.example%2F"),
          std::string("http%3A%2F%2Fapp.example%3A8080%5C%40127.0.0.1%3A8080%2Fx")}) {
        ExpectRefusedReturn(encoded);
    }
}

// Names that the local resolver answers itself lead back here too (localhost.localdomain, the
// names systemd-resolved makes up), and every refusal's 'I' line names the rule that refused the
// URL, beside the code; neither line holds the token.
TEST(HelperRefusals, EachRefusalNamesItsRule) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    ASSERT_NE(host[0], '\0');
    const std::string localName =
        "its host is a name of this machine, or one its resolver "
        "answers itself (host '";
    const struct {
        std::string encoded;
        std::string rule;
    } cases[] = {
        {"http%3A%2F%2Flocalhost.localdomain%3A29786%2Fhealth",
         localName + "localhost.localdomain')"},
        {"http%3A%2F%2FA.LocalHost.LocalDomain.%2Fdone", localName + "a.localhost.localdomain.')"},
        {"http%3A%2F%2F_gateway%2F", localName + "_gateway')"},
        {"http%3A%2F%2Fx._OUTBOUND%2F", localName + "x._outbound')"},
        {"http%3A%2F%2F_localdnsstub.%3A53%2F", localName + "_localdnsstub.')"},
        {"http%3A%2F%2F" + std::string(host) + "%2F", localName},
        {"http%3A%2F%2F2130706433%2F",
         "its host is a loopback or unspecified address (host '127.0.0.1')"},
        {"https%3A%2F%2Fuser%40app.example%2F",
         "it holds a user name or password (an '@' before its host) (host 'app.example')"},
        {"http%3A%2F%2Fapp.example%5C%40x%2F", "it holds a backslash before its query"},
        {"ftp%3A%2F%2Fapp.example%2F", "its scheme is not http or https"},
        {"http%3A%2Fhealth", "it reads differently on the page that gets the redirect"},
    };
    const std::string token = "RuleTok3n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoded);
        RunningHelper run;
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        const std::string answer = Fetch("/api/sso/" + token + "?return=" + c.encoded, 5s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer;
        const auto result = NextResult(run.agent);
        ASSERT_TRUE(result) << run.helper->log();
        EXPECT_EQ(result->GetResult(), -3);
        EXPECT_EQ(result->GetCookieValue(), token);
        EXPECT_EQ(run.terminate(5s), 0);
        const std::string log = run.helper->log();
        const std::string rule = "Return URL refused: " + c.rule;
        EXPECT_EQ(Count(log, rule), 1U) << log;
        EXPECT_EQ(Count(log, "Return URL refused: "), 1U) << log;
        EXPECT_EQ(Count(log, "sanitizeReturnUrl failed: 0xFF020002"), 1U) << log;
        const std::size_t at = log.find(rule);
        ASSERT_NE(at, std::string::npos) << log;
        const std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
        EXPECT_NE(line.find(" I ExternalBrowserSSOController::sanitizeReturnUrl ("),
                  std::string::npos)
            << line;
        EXPECT_LT(at, log.find("sanitizeReturnUrl failed: 0xFF020002")) << log;
        EXPECT_EQ(log.find(token), std::string::npos) << "the token reached the log";
    }
}

// A token the agent cannot be handed (not UTF-8 once decoded) is reported as -10; the agent
// does not wait for ever.
TEST(HelperRefusals, TokenThatIsNotUtf8ReachesTheAgentAsMinusTen) {
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const std::string answer = Fetch("/api/sso/%FF?return=https%3A%2F%2Fapp.example%2Fdone", 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
    const auto result = NextResult(run.agent);
    ASSERT_TRUE(result) << run.helper->log();
    EXPECT_EQ(result->GetResult(), -10);
    EXPECT_FALSE(result->GetCookieValue().has_value());
    EXPECT_FALSE(NextResult(run.agent, 200ms));
    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "IBrowserIpcClient::SendBrowserResult failed: 0xFEDB000A"), 1U) << log;
}

// The browser outlives the helper by hours: it must not hold the helper's output (the agent may
// read it until it ends) and must not share its process group.
TEST(HelperRefusals, BrowserHoldsNoneOfTheHelpersStreamsAndLeadsItsOwnSession) {
    ScratchDir dir;
    const std::string seen = dir.reserve("seen");
    const std::string browser = dir.write(
        "browser",
        "#!/bin/sh\n"
        "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1); s2=$(readlink /proc/$$/fd/2)\n"
        "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
        "echo \"$$ $sid $s0 $s1 $s2\" > " +
            seen + ".tmp && mv " + seen + ".tmp " + seen +
            "\n"
            "echo browser-noise; echo browser-noise >&2\n",
        0700);
    RunningHelper run(helper_process::WithEnv({"BROWSER=" + browser}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    ASSERT_EQ(run.agent.writeRaw(Operation(0, "https://login.example/start"), 2s), Status::kOk);
    const auto opened = NextResult(run.agent);
    ASSERT_TRUE(opened) << run.helper->log();
    EXPECT_EQ(opened->GetResult(), -2);
    EXPECT_EQ(run.terminate(5s), 0);

    std::istringstream line(ScratchDir::read(seen));
    long pid = 0;
    long session = 0;
    std::string streams[3];
    line >> pid >> session >> streams[0] >> streams[1] >> streams[2];
    EXPECT_GT(pid, 0) << ScratchDir::read(seen);
    EXPECT_EQ(session, pid) << "the browser shares the helper's session";
    for (const std::string& stream : streams) {
        EXPECT_EQ(stream, "/dev/null") << ScratchDir::read(seen);
    }
    EXPECT_EQ(run.helper->log().find("browser-noise"), std::string::npos) << run.helper->log();
    std::remove((seen + ".tmp").c_str());
}

}  // namespace
