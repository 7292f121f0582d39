// Internationalised host names through the built helper: login URLs on them open the browser
// with the host in its ASCII form and every other byte as the agent sent it, and return URLs on
// them get their 302 with the ASCII host in Location.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/HelperProcess.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace helper_process;

// Waits, bounded, until a file holds a whole line.
std::string WaitForLine(const std::string& file, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string text = ScratchDir::read(file);
        if (!text.empty() && text.back() == '\n') {
            return text;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return text;
        }
        std::this_thread::sleep_for(5ms);
    }
}

// Commands 0 and -1 with login URLs on a Punycode host and on a Unicode one: the browser opens
// (-2 for command 0; nothing is sent for -1) on the URL with only its host in ASCII: the signed
// query, its escapes and its raw UTF-8 stay as they were. A "xn--" label that is no valid
// Punycode is no host, and a URL with a control character is refused: -5 and no browser.
TEST(InternationalHosts, LoginUrlsOpenTheBrowserWithTheAsciiHost) {
    const struct {
        std::int32_t command;
        std::string url;
        std::string opened;  // "" when the launch is refused
    } cases[] = {
        {0, "https://xn--bcher-kva.example/login?sig=a%2Fb+c%3D&u=%C3%A9",
         "https://xn--bcher-kva.example/login?sig=a%2Fb+c%3D&u=%C3%A9"},
        {0,
         "https://B\xC3\x9C"
         "cher.example:8443/login?sig=a%2fb&u=\xC3\xA9#x y",
         "https://xn--bcher-kva.example:8443/login?sig=a%2fb&u=\xC3\xA9#x y"},
        {-1, "https://\xE4\xBD\xA0\xE5\xA5\xBD.example/sso?RelayState=%7B%7D",
         "https://xn--6qq79v.example/sso?RelayState=%7B%7D"},
        {0, "https://xn--a.example/login", ""},
        // A control character is refused wherever it stands: also inside a host whose ASCII form
        // (which drops tabs and newlines) would hold none.
        {0, "https://b\xC3\xBC\rcher.example/login", ""},
        {-1, "https://b\xC3\xBC\tcher.example/login", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        ScratchDir dir;
        const std::string opened = dir.reserve("opened");
        const std::string browser = dir.writeRecordingBrowser(opened);
        RunningHelper run(helper_process::WithEnv({"BROWSER=" + browser}));
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        ASSERT_EQ(run.agent.writeRaw(Operation(c.command, c.url), 2s), Status::kOk);
        if (c.opened.empty()) {
            const auto answer = NextResult(run.agent);
            ASSERT_TRUE(answer) << run.helper->log();
            EXPECT_EQ(answer->GetResult(), -5);
            EXPECT_NE(run.helper->log().find("Refusing to open a URL that is not absolute http(s)"),
                      std::string::npos)
                << run.helper->log();
            EXPECT_FALSE(ScratchDir::exists(opened));
        } else {
            if (c.command == 0) {
                const auto answer = NextResult(run.agent);
                ASSERT_TRUE(answer) << run.helper->log();
                EXPECT_EQ(answer->GetResult(), -2);
            }
            std::string expected = c.opened;
            if (helper_process::HelperRunsUnderWine()) {
                // Wine's browser launch (winebrowser) writes a space of the URL as %20; the
                // Windows helper hands the URL to ShellExecuteExW unchanged.
                for (std::size_t at = expected.find(' '); at != std::string::npos;
                     at = expected.find(' ', at)) {
                    expected.replace(at, 1, "%20");
                }
            }
            EXPECT_EQ(WaitForLine(opened, 5s), expected + "\n") << run.helper->log();
        }
        EXPECT_EQ(run.terminate(5s), 0);
    }
}

// Return URLs on a Punycode host and on a Unicode one get their 302 with the ASCII host and the
// rest escaped as for any other host; a Unicode spelling of a local name is that name and stays
// refused.
TEST(InternationalHosts, ReturnUrlsRedirectToTheAsciiHost) {
    const struct {
        const char* target;
        const char* location;  // nullptr: refused, an empty 200
    } cases[] = {
        {"/api/sso/t0k?return=https%3A%2F%2Fxn--bcher-kva.example%2Fdone",
         "https://xn--bcher-kva.example/done"},
        {"/api/sso/t0k?return=https%3A%2F%2Fb%C3%BCcher.example%2Fdone%3Fq%3D%C3%A9%2520",
         "https://xn--bcher-kva.example/done?q=%C3%A9%20"},
        {"/api/sso/t0k?return=https%3A%2F%2FB%25C3%259Ccher.EXAMPLE%2Fdone",
         "https://xn--bcher-kva.example/done"},
        // Full-width "localhost", and "127.0.0.1" with full-width digits and an ideographic stop.
        {"/api/sso/t0k?return=http%3A%2F%2F%EF%BD%8C%EF%BD%8F%EF%BD%83%EF%BD%81%EF%BD%8C%EF%BD%88"
         "%EF%BD%8F%EF%BD%93%EF%BD%94%3A29786%2Fhealth",
         nullptr},
        {"/api/sso/t0k?return=http%3A%2F%2F%EF%BC%91%EF%BC%92%EF%BC%97%E3%80%820.0.1%2F", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        RunningHelper run;
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        const std::string answer = Fetch(c.target, 5s);
        if (c.location != nullptr) {
            EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
            EXPECT_NE(answer.find(std::string("\r\nLocation: ") + c.location + "\r\n"),
                      std::string::npos)
                << answer;
        } else {
            EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << answer;
            EXPECT_EQ(answer.find("Location:"), std::string::npos) << answer;
        }
        const auto token = NextResult(run.agent);
        ASSERT_TRUE(token) << run.helper->log();
        EXPECT_EQ(token->GetResult(), -3);
        EXPECT_EQ(run.terminate(5s), 0);
    }
}

}  // namespace
