/*
 * Runs the controller inside the test process and checks what the agent, the browser and the log
 * see of it. The test thread plays the agent through ControllerHarness, sending commands and
 * reading results, while RawHttp plays the browser at the local server and a script named by
 * BROWSER stands for the launched one. A test that calls start() has the readiness report taken
 * off the channel first, so the next result belongs to its own command or token request. Where
 * nothing may be sent, a timed wait has to come back empty. BROWSER and TSM_LOG_VERBOSE are
 * process-wide, so they are set before the harness starts its controller thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/ExternalBrowserHelper/ControllerHarness.h"
#include "tests/support/RawHttp.h"

namespace {

const char* const kOp = "ExternalBrowserSSOController::OnReceivedBrowserOperation";

TEST(Controller, AnswersTheAgentsCommands) {
    // Declared before the harness, so BROWSER is set before the controller's thread starts and is
    // unset after that thread has ended.
    FakeBrowser browser;
    ControllerHarness h;
    h.start();

    // start() has taken the report sent at startup; this one is sent because it was asked for.
    h.send(BROWSER_CMD_REPORT_READY);
    auto r = h.result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_READY);

    // An unknown command leaves one log line and no result. The silence has to be awaited, or a
    // late answer would be taken for that of the next command.
    h.send(7, "https://login.example/");
    EXPECT_FALSE(h.result(300ms)) << "command 7 must not be answered";
    EXPECT_TRUE(h.log.has('I', kOp, "Ignoring browsercmd: 7"));

    h.send(BROWSER_CMD_OPEN, "https://login.example/start?x=1");
    r = h.result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_BROWSER_OPENED);
    EXPECT_FALSE(r->GetCookieValue().has_value());
    // Read without a wait, so this relies on the script having written its line before the result
    // was sent.
    EXPECT_EQ(browser.urls(), "https://login.example/start?x=1\n");

    // -1 while the server runs: the browser opens, nothing is sent, the server is the same.
    const std::uint16_t port = h.serverPort();
    ASSERT_NE(port, 0);
    h.send(BROWSER_CMD_START_SERVER_AND_OPEN, "https://login.example/again");
    // With no result to wait for, these 1.5 seconds are also the time the script gets to write its
    // line before the file is read.
    EXPECT_FALSE(h.result(1500ms));
    EXPECT_EQ(browser.urls(), "https://login.example/start?x=1\nhttps://login.example/again\n");
    EXPECT_EQ(h.serverPort(), port);

    h.send(BROWSER_CMD_TERMINATE);
    EXPECT_EQ(h.finished(), 0);
}

// The script exits with 1, so even an address that reaches it counts as a failed launch.
TEST(Controller, FailedLaunchAnswersMinusFive) {
    FakeBrowser browser(1);
    ControllerHarness h;
    h.start();
    // The three fail at different points: the first gets as far as the script, the other two are
    // turned down before it. That is why three failures are logged below but the script's file has
    // a single line.
    const std::string urls[] = {"https://login.example/", "not a url", ""};
    for (const auto& url : urls) {
        h.send(BROWSER_CMD_OPEN, url);
        const auto r = h.result();
        ASSERT_TRUE(r) << url;
        EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_FAILED) << url;
    }
    EXPECT_EQ(h.log.countContaining("BrowserApiLaunchDefault failed: 0x"), 3u);
    EXPECT_EQ(browser.urls(), "https://login.example/\n");
}

// Four bad frames, then a good command. The one READY followed by silence shows that no bad frame
// was answered and that the channel still works after them.
TEST(Controller, InvalidMessagesAreLoggedAndIgnored) {
    ControllerHarness h;
    h.start();
    h.sendRaw("{not json");
    h.sendRaw("");
    // Well-formed JSON in a frame with id 1: it is refused for its id, before its content matters,
    // and is logged by the IPC client. Hence three invalid operations below, not four.
    h.sendRaw("{\"browserCmd\":-3}", 1);
    // The number is given as a string, which is not converted but counted as invalid.
    h.sendRaw("{\"browserCmd\":\"-3\"}");
    h.send(BROWSER_CMD_REPORT_READY);
    const auto r = h.result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_READY);
    EXPECT_FALSE(h.result(200ms));
    EXPECT_EQ(h.log.countContaining("OnReceivedInvalidBrowserOperation"), 3u);
    EXPECT_TRUE(h.log.has('E', "CBrowserIpcClient::OnMsgReceived", "Unexpected message [id 1]"));
}

TEST(Controller, AgentClosingTheChannelEndsRunWithZero) {
    // Set before the harness, so the controller runs verbose from its start.
    setenv("TSM_LOG_VERBOSE", "1", 1);
    ControllerHarness h;
    h.start();
    const auto started = std::chrono::steady_clock::now();
    h.agent->closeClient();
    // Losing the agent is an orderly end: run() gives 0, as it does after a terminate command.
    EXPECT_EQ(h.finished(1s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    const auto lines = h.log.lines();
    const auto receiveError = std::find(
        lines.begin(), lines.end(),
        "E ExternalBrowserSSOController::OnIpcReceiveError: OnIpcReceiveError, exiting...");
    ASSERT_NE(receiveError, lines.end());
    // Searches from the receive error onwards, so it also checks the order: first the lost
    // channel, then the termination it leads to.
    EXPECT_NE(std::find(receiveError, lines.end(),
                        "I ExternalBrowserSSOController::handleTerminate: Terminating..."),
              lines.end());
    unsetenv("TSM_LOG_VERBOSE");
}

TEST(Controller, TokenRequestRedirectsStopsServerAndDeliversToken) {
    setenv("TSM_LOG_VERBOSE", "1", 1);
    // An unusual text, so that finding it in a log line could not be chance.
    const std::string token = "Zq7TokenValue42";
    ControllerHarness h;
    h.start();
    const std::uint16_t port = h.serverPort();
    ASSERT_NE(port, 0);

    EXPECT_EQ(RawHttp::Exchange(port, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Content-Length: 0\r\n\r\n");
    // The path is that of the callback, but with POST it is an unknown one. The request's
    // "Connection: close" comes back in the answer.
    EXPECT_EQ(RawHttp::Exchange(port, "POST /api/sso/" + token +
                                          " HTTP/1.1\r\nHost: x\r\n"
                                          "Content-Length: 0\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nX-Frame-Options: "
              "DENY\r\nReferrer-Policy: no-referrer\r\nCache-Control: no-store\r\n"
              "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(h.result(200ms)) << "a POST must not reach the agent";

    // The return value is decoded exactly once: %3Fa%3D1%2520b becomes ?a=1%20b. Decoding twice
    // would put a bare space into the Location header.
    EXPECT_EQ(RawHttp::Exchange(port, "GET /api/sso/" + token +
                                          "?return=https%3A%2F%2Fapp.example%2Fdone%3Fa%3D1%2520b"
                                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
              "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n"
              "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: "
              "no-referrer\r\nCache-Control: no-store\r\n"
              "Location: https://app.example/done?a=1%20b\r\nContent-Length: 0\r\n\r\n");
    const auto r = h.result();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_SSO_TOKEN);
    EXPECT_EQ(r->GetCookieValue(), token);
    // Both views must agree once the token is out: no new connection is taken, and the controller
    // reports no ports.
    EXPECT_FALSE(RawHttp::CanConnect(port)) << "the server must stop after the token";
    EXPECT_TRUE(h.controller->serverPorts().empty());

    // The token reaches no log line, verbose ones included.
    for (const auto& line : h.log.lines()) {
        EXPECT_EQ(line.find(token), std::string::npos) << line;
    }
    // The token is masked as ***, while the rest of the request is logged as it came, still
    // percent-encoded.
    EXPECT_TRUE(h.log.has('I', "ExternalBrowserSSOController::handleSSOTokenRequest",
                          "handleSSOTokenRequest: /api/sso/***?return=https%3A%2F%2Fapp.example"
                          "%2Fdone%3Fa%3D1%2520b"));
    unsetenv("TSM_LOG_VERBOSE");
}

// A bad return address costs the browser its redirect, not the agent its token: each case answers
// 200 without Location and still delivers tok123.
TEST(Controller, TokenIsDeliveredWhateverTheReturnUrl) {
    const struct {
        std::string requestTail;  // after "GET /api/sso/tok123"
        std::string logged;       // a line that must be logged, or empty
    } cases[] = {
        {" HTTP/1.1\r\n\r\n", "Missing return url"},
        {"?other=1 HTTP/1.1\r\n\r\n", "Missing return url"},
        {"?return=http%3A%2F%2F127.0.0.1%2F HTTP/1.1\r\n\r\n",
         "sanitizeReturnUrl failed: 0xFF020002"},
        {"?return=http%3A%2F%2Flocalhost%3A29786%2F HTTP/1.1\r\n\r\n",
         "sanitizeReturnUrl failed: 0xFF020002"},
        {"?return=javascript%3Aalert(1) HTTP/1.1\r\n\r\n", "sanitizeReturnUrl failed: 0xFF020002"},
        {"?return=http%3A%2F%2F HTTP/1.1\r\n\r\n", "URL::URL failed: 0x"},
        {" HTTP/1.1\r\nLocation: http://[::1]/x\r\n\r\n", "sanitizeReturnUrl failed: 0xFF020002"},
    };
    for (const auto& c : cases) {
        // A harness for each case, since one token stops the server.
        ControllerHarness h;
        h.start();
        const std::uint16_t port = h.serverPort();
        const std::string answer = RawHttp::Exchange(port, "GET /api/sso/tok123" + c.requestTail);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.requestTail << answer;
        EXPECT_EQ(answer.find("Location"), std::string::npos) << answer;
        const auto r = h.result();
        ASSERT_TRUE(r) << c.requestTail;
        EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_SSO_TOKEN);
        EXPECT_EQ(r->GetCookieValue(), std::string("tok123"));
        EXPECT_GE(h.log.countContaining(c.logged), 1u) << c.requestTail;
        EXPECT_FALSE(RawHttp::CanConnect(port));
    }
}

// A decoded token that is not UTF-8 cannot travel in a result: the agent gets -10, not silence.
TEST(Controller, TokenThatCannotBeHandedOverIsReportedAsMinusTen) {
    // Three ways not to be UTF-8: 0xFF occurs nowhere in it, 0xC3 needs a continuation byte and
    // 0x28 is none, and ED A0 80 would encode the surrogate U+D800, which is not allowed.
    for (const char* token : {"%FF", "abc%C3%28", "%ED%A0%80x"}) {
        ControllerHarness h;
        h.start();
        const std::string answer = RawHttp::Exchange(
            h.serverPort(), std::string("GET /api/sso/") + token +
                                "?return=https%3A%2F%2Fapp.example%2F HTTP/1.1\r\n\r\n");
        // The redirect does not depend on the handover: the browser gets its 302 even though the
        // token cannot be sent.
        EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << token << answer;
        const auto r = h.result();
        ASSERT_TRUE(r) << token << ": the agent was told nothing";
        EXPECT_EQ(r->GetResult(), WEB_HELPER_RESULT_EMPTY_TOKEN) << token;
        EXPECT_FALSE(r->GetCookieValue().has_value()) << token;
        EXPECT_EQ(h.log.countContaining("IBrowserIpcClient::SendBrowserResult failed: 0xFEDB000A"),
                  1u);
        // Each result is named as it is handed over: the token that failed, then -10.
        std::vector<std::string> sending;
        for (const std::string& line : h.log.lines()) {
            if (line.find("sending result") != std::string::npos) {
                sending.push_back(line);
            }
        }
        const std::string prefix = "I ExternalBrowserSSOController::sendBrowserResult: ";
        // The 0 is the readiness report from startup. Comparing the full list also rules out a
        // repeated attempt with the token.
        EXPECT_EQ(sending, (std::vector<std::string>{prefix + "sending result 0",
                                                     prefix + "sending result -3",
                                                     prefix + "sending result -10"}));
        EXPECT_FALSE(h.result(200ms)) << "one result per token request";
        // The server stops for a token that failed too, so the next login needs a new -1.
        EXPECT_TRUE(h.controller->serverPorts().empty());
    }
}

// What the token route does not take gets the 404 of an unknown path and one line that says how
// long the rest of the path is and which of its characters the route does not accept, never
// the text. The server keeps running for the real callback.
TEST(Controller, TokenRouteMissesNameLengthAndCharactersNeverTheText) {
    struct Case {
        std::string rest;  // after /api/sso/
        std::string message;
    };
    const std::string prefix =
        "No token taken: the %zu characters after /api/sso/ hold ones the token route does not "
        "accept (it takes letters, digits, '_' and '%'): ";
    // Builds the expected message. The count is in bytes of the path as sent, before decoding and
    // without the query: abc/def%2F counts as 10.
    auto line = [&](const std::string& rest, const std::string& characters) {
        std::string text = prefix;
        text.replace(text.find("%zu"), 3, std::to_string(rest.size()));
        return text + characters;
    };
    const std::string jwt = "eyJhbGciOi.eyJzdWIiOiIx.c2ln-bmF0~dXJl";
    // Refused characters are listed once each, in the order they first appear: the first case has
    // two dots but shows one, ahead of '-' and '~'. A '%' and its digits are accepted as they
    // stand, so %2F is not reported as a slash. Bytes outside ASCII are written as \xNN.
    const Case cases[] = {
        {jwt, line(jwt, ". - ~")},
        {"", "No token taken: nothing follows /api/sso/"},
        {"abc/def%2F", line("abc/def%2F", "/")},
        {"t%C3%A9st+x=y!", line("t%C3%A9st+x=y!", "+ = !")},
        {"\xC3\xA9t\xC3", line("\xC3\xA9t\xC3", "\\xC3 \\xA9")},
    };
    // Verbose, for the "Server Config" line; unset again however the test ends.
    struct VerboseLog {
        VerboseLog() { setenv("TSM_LOG_VERBOSE", "1", 1); }
        ~VerboseLog() { unsetenv("TSM_LOG_VERBOSE"); }
    } verbose;
    ControllerHarness h;
    h.start();
    // The table holds the token route and /health only: the diagnosis is not a route. (The log
    // escapes the table's line breaks.)
    bool configSeen = false;
    for (const LogRecord& record : h.log.records()) {
        if (record.message.rfind("Server Config: ", 0) == 0) {
            configSeen = true;
            EXPECT_EQ(record.message,
                      "Server Config: [route] raw=/api/sso/:token method=1 "
                      "regex=/api/sso/([a-zA-Z0-9_%]+) params=1\\n"
                      "[route] raw=/health method=1 regex=/health params=0\\n");
        }
    }
    // Without this flag, a log that lacks the line would pass, since the loop would have compared
    // nothing.
    EXPECT_TRUE(configSeen) << ::testing::PrintToString(h.log.lines());
    const std::uint16_t port = h.serverPort();
    // The reference for all cases below: a near miss must be answered byte for byte like a path
    // the server has never heard of, so the reason shows in the log alone.
    const std::string notFound =
        RawHttp::Exchange(port, "GET /unknown HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n");
    ASSERT_EQ(notFound.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << notFound;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        // A shorter pause would have this case's line held back and counted instead of written.
        std::this_thread::sleep_for(1100ms);  // one line a second
        h.log.clear();
        // "junk" is no name=value pair: parsing the query would log it.
        EXPECT_EQ(RawHttp::Exchange(port, "GET /api/sso/" + c.rest +
                                              "?return=https%3A%2F%2Fapp.example%2F&junk "
                                              "HTTP/1.1\r\n"
                                              "Host: 127.0.0.1:29786\r\n\r\n"),
                  notFound);
        EXPECT_FALSE(h.result(100ms)) << "nothing reaches the agent";
        // Waits, because the answer can reach this thread before the line is in the log.
        ASSERT_TRUE(h.log.waitFor("No token taken", 1s));
        EXPECT_TRUE(h.log.has('E', "HandleTokenRouteMiss", c.message))
            << ::testing::PrintToString(h.log.lines());
        // No route ran: no "resolving" line, and the query was not parsed.
        EXPECT_EQ(h.log.countContaining("resolving"), 0u)
            << ::testing::PrintToString(h.log.lines());
        EXPECT_EQ(h.log.countContaining("bad url param"), 0u)
            << ::testing::PrintToString(h.log.lines());
        for (const std::string& logged : h.log.lines()) {
            // Leaves out the empty case: an empty text is found in every line, and the check would
            // fail for no reason.
            if (c.rest.size() > 3) {
                EXPECT_EQ(logged.find(c.rest), std::string::npos) << logged;
            }
        }
    }
    // A burst: one line, and the next one a second later counts the others.
    std::this_thread::sleep_for(1100ms);
    h.log.clear();
    // The first request is logged and the other two are counted. After the pause, a-b gets its own
    // line with "(2 more like this left out)", which makes two lines for four requests.
    for (int i = 0; i < 3; ++i) {
        RawHttp::Exchange(port, "GET /api/sso/a.b HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n");
    }
    std::this_thread::sleep_for(1100ms);
    RawHttp::Exchange(port, "GET /api/sso/a-b HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n");
    ASSERT_TRUE(h.log.waitFor("left out", 1s));
    EXPECT_EQ(h.log.countContaining("No token taken"), 2u);
    EXPECT_TRUE(
        h.log.has('E', "HandleTokenRouteMiss", line("a-b", "-") + " (2 more like this left out)"));

    // The callback itself still works.
    const std::string answer =
        RawHttp::Exchange(port,
                          "GET /api/sso/Tok3n_%41?return=https%3A%2F%2Fapp.example%2F HTTP/1.1\r\n"
                          "Host: 127.0.0.1:29786\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << answer;
    const auto r = h.result();
    ASSERT_TRUE(r);
    // The token is decoded before it is handed over: %41 is 'A', so Tok3n_%41 arrives as Tok3n_A.
    EXPECT_EQ(r->GetCookieValue(), std::string("Tok3n_A"));
}

// Without a return parameter, the request's own Location header is used instead. The space in it
// is sent back as %20, so the answer's header holds a valid address.
TEST(Controller, LocationHeaderServesAsReturnUrl) {
    ControllerHarness h;
    h.start();
    const std::string answer = RawHttp::Exchange(
        h.serverPort(), "GET /api/sso/tok9 HTTP/1.1\r\nLocation: https://app.example/x y\r\n\r\n");
    EXPECT_NE(answer.find("\r\nLocation: https://app.example/x%20y\r\n"), std::string::npos)
        << answer;
    ASSERT_TRUE(h.result());
}

// Holds a port the way another program would.
class PortHolder {
public:
    // `held` becomes true only if each step works, listen() included. SO_REUSEADDR keeps old
    // connections of the port in TIME_WAIT from making the bind fail, which would look like a port
    // in use.
    explicit PortHolder(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        held = fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd, 1) == 0;
    }
    ~PortHolder() { release(); }
    void release() {
        // Resetting fd makes a second call harmless. The destructor calls this again, and by then
        // the number could belong to another descriptor.
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
    bool held = false;

private:
    int fd = -1;
};

// A harness without arguments asks for port 0, so the system picks one and the server may come
// back on another port. The test therefore asks for the port again after the restart.
TEST(Controller, CommandMinusOneRestartsTheServerOrFails) {
    FakeBrowser browser;
    ControllerHarness h;
    h.start();
    const std::uint16_t port = h.serverPort();
    ASSERT_FALSE(RawHttp::Exchange(port,
                                   "GET /api/sso/t1?return=https%3A%2F%2Fa.example%2F "
                                   "HTTP/1.1\r\n\r\n")
                     .empty());
    ASSERT_TRUE(h.result());
    ASSERT_TRUE(h.controller->serverPorts().empty());

    // After the token: -1 creates a new server (a new ephemeral port here) and opens the browser.
    h.send(BROWSER_CMD_START_SERVER_AND_OPEN, "https://login.example/1");
    // Success is silent, so the wait is there both to catch a failure result and to give the
    // server and the script time to start.
    EXPECT_FALSE(h.result(1500ms));
    const std::uint16_t second = h.serverPort();
    ASSERT_NE(second, 0);
    EXPECT_EQ(RawHttp::Exchange(second, "GET /health HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0),
              0u);
    EXPECT_EQ(browser.urls(), "https://login.example/1\n");
}

// After the token the server stops listening but keeps its port: another program can neither
// take it nor connect, and -1 listens on it again and opens the browser (nothing is sent), as
// often as the agent asks.
TEST(Controller, ThePortStaysHeldBetweenLoginsAndMinusOneListensAgain) {
    // Find a free port, then give it to the controller.
    std::uint16_t fixed = 0;
    {
        // The probe ends with its block, before the port is used again, so its own server no
        // longer holds the port.
        ControllerHarness probe;
        probe.start();
        fixed = probe.serverPort();
    }
    ASSERT_NE(fixed, 0);
    FakeBrowser browser;
    ControllerHarness h({fixed});
    h.start();
    // The script appends to its file, so the expected text grows with each login. Comparing all of
    // it also catches an address opened twice.
    std::string opened;
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login);
        ASSERT_FALSE(RawHttp::Exchange(fixed,
                                       "GET /api/sso/t2?return=https%3A%2F%2Fa.example%2F "
                                       "HTTP/1.1\r\n\r\n")
                         .empty());
        ASSERT_TRUE(h.result());
        EXPECT_TRUE(h.controller->serverPorts().empty());
        // Tried while the server is not listening, the moment at which the port would be free if
        // it had been closed instead of kept.
        PortHolder holder(fixed);
        EXPECT_FALSE(holder.held) << "another program took the port between logins";
        EXPECT_FALSE(RawHttp::CanConnect(fixed)) << "a connection between logins was taken";

        const std::string url = "https://login.example/" + std::to_string(login);
        h.send(BROWSER_CMD_START_SERVER_AND_OPEN, url);
        EXPECT_FALSE(h.result(1500ms));
        opened += url + "\n";
        EXPECT_EQ(browser.urls(), opened);
        // The same number as before, unlike in the test with port 0, because this controller was
        // given a fixed one.
        EXPECT_EQ(h.serverPort(), fixed);
        EXPECT_EQ(
            RawHttp::Exchange(fixed, "GET /health HTTP/1.0\r\n\r\n").rfind("HTTP/1.0 200 OK", 0),
            0u);
    }
    EXPECT_EQ(h.log.countContaining("Failed to bind acceptor: "), 0u);
    // One line for each of the two tokens. Together with the absence of bind errors it shows that
    // the port was kept and not bound anew.
    EXPECT_EQ(h.log.countContaining("; the address stays bound"), 2u);
}

TEST(Controller, RunFailsWhenTheServerPortIsTaken) {
    std::uint16_t fixed = 0;
    {
        ControllerHarness probe;
        probe.start();
        fixed = probe.serverPort();
    }
    PortHolder taken(fixed);
    ASSERT_TRUE(taken.held);
    ControllerHarness h({fixed});
    // connect() and not start(), which would insist on a readiness report that never comes here.
    ASSERT_TRUE(h.connect());
    EXPECT_EQ(h.finished(), MakeResultCode(0xFF01000BU));
    EXPECT_FALSE(h.result(200ms)) << "no readiness report after a failed start";
    EXPECT_GE(
        h.log.countContaining("ExternalBrowserSSOController::startHttpServer failed: 0xFF01000B"),
        1u);
}

TEST(Controller, RegistrationFailureEndsRunAtOnce) {
    // No harness here, since it would supply a listening agent. The logger is therefore installed
    // by hand, before the controller exists.
    CaptureLogger log;
    HttpServerConfig config;
    config.httpPorts = {0};
    ResultCode result = 0;
    std::uint16_t closedPort = 0;
    {
        boost::system::error_code ec;
        AgentChannel gone(ec);
        ASSERT_FALSE(ec) << ec.message();
        closedPort = gone.port();
    }
    ExternalBrowserSSOController controller(config, closedPort, result);
    // Building the controller succeeds even though no agent is there; the failure is reported by
    // run().
    ASSERT_EQ(result, 0);
    const auto started = std::chrono::steady_clock::now();
    // Runs on the test thread, with nobody to send a terminate command, so it has to return by
    // itself.
    EXPECT_EQ(controller.run(), ControllerResult::kRegistrationFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_TRUE(
        log.has('E', "ExternalBrowserSSOController::run", "RegisterBrowserIpcClient failed"));
    EXPECT_TRUE(controller.serverPorts().empty());
}

// Operations, token requests and termination race each other; every round must end, without a
// deadlock or a use of a released client.
TEST(Controller, ConcurrentCommandsTokensAndTerminationStress) {
    FakeBrowser browser;
    // The outcome depends on timing, so the race is run 20 times, each with a new controller.
    for (int round = 0; round < 20; ++round) {
        ControllerHarness h;
        h.start();
        const std::uint16_t port = h.serverPort();
        // Atomic, because the test thread writes it while the HTTP thread reads it.
        std::atomic<bool> stop{false};
        std::thread http([&] {
            for (int i = 0; i < 50 && !stop; ++i) {
                // The answer is not looked at, since the server may be stopped, resumed or gone at
                // any moment. The 300 ms limit keeps a single request from holding up the join
                // below for long.
                RawHttp::Exchange(port,
                                  "GET /api/sso/s" + std::to_string(i) +
                                      "?return=https%3A%2F%2Fa.example%2F HTTP/1.1\r\n\r\n",
                                  300ms);
            }
        });
        for (int i = 0; i < 5; ++i) {
            // Even rounds restart and open, odd ones ask for readiness: three of the first and two
            // of the second. Their results stay unread, as token results may come in between.
            h.send(i % 2 == 0 ? BROWSER_CMD_START_SERVER_AND_OPEN : BROWSER_CMD_REPORT_READY,
                   "https://login.example/");
        }
        h.send(BROWSER_CMD_TERMINATE);
        // A second terminate can arrive while the first is still being carried out; run() must
        // still end once, with 0.
        h.send(BROWSER_CMD_TERMINATE);
        EXPECT_EQ(h.finished(10s), 0) << "round " << round;
        // The flag is set before the join, so the thread ends after the request it is in and does
        // not go through all 50. The join is required: destroying a running std::thread ends the
        // program.
        stop = true;
        http.join();
    }
}

}  // namespace
