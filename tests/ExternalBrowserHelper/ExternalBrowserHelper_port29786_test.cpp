// The helper as a process, as the agent starts it: its exit codes, its log lines on standard
// error, and its local server on 127.0.0.1:29786 seen from outside.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/RawHttp.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;
// A helper process is started here with the agent's port as its one argument, so a test cannot
// pick another server port. Whatever else holds this number while a test runs makes the helper's
// start fail.
constexpr std::uint16_t kPort = 29786;

using namespace helper_process;

// This thread (and the processes it starts from now on) in a network namespace of its own, with
// its loopback up and IPv6 switched off on it: a machine without the IPv6 loopback. The thread
// goes back to its namespace when the object goes. Needs root; `why` says why not.
class PrivateNetworkWithoutIpv6 {
public:
    // Each step that fails puts its reason in `why`, so the object is usable if `why` is empty
    // once it is built. The steps build on one another: the way back is opened first, then the
    // namespace is made, then its loopback is set up.
    PrivateNetworkWithoutIpv6() {
        if (::geteuid() != 0) {
            why = "needs root to make a network namespace";
            return;
        }
        // This must come before unshare(), since afterwards the path would name the new namespace
        // and the way back would be lost. It is thread-self because unshare(CLONE_NEWNET) moves
        // the calling thread alone.
        original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || ::unshare(CLONE_NEWNET) != 0) {
            why = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        // Set before the remaining steps, so the destructor also takes the thread back when the
        // loopback or IPv6 step fails.
        entered = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strcpy(loopback.ifr_name, "lo");
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                        (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
        if (fd >= 0) {
            ::close(fd);
        }
        if (!up) {
            why = "cannot bring the namespace's loopback up";
            return;
        }
        // The namespace's own setting: /proc/sys/net is that of the thread that opens it.
        const int sysctl = ::open("/proc/sys/net/ipv6/conf/lo/disable_ipv6", O_WRONLY | O_CLOEXEC);
        // Writing "1" takes the IPv6 addresses off `lo`, so a later bind to ::1 finds no such
        // address. A file that cannot be opened counts as a failure too, and the test that uses
        // this class then skips.
        if (sysctl < 0 || ::write(sysctl, "1", 1) != 1) {
            why = "cannot switch IPv6 off on the namespace's loopback (no IPv6 here at all?)";
        }
        if (sysctl >= 0) {
            ::close(sysctl);
        }
    }
    // Goes back before closing, because `original` is what names the old namespace. If unshare()
    // failed, there is nothing to go back from, but the descriptor is still closed.
    ~PrivateNetworkWithoutIpv6() {
        if (entered) {
            ::setns(original, CLONE_NEWNET);
        }
        if (original >= 0) {
            ::close(original);
        }
    }
    // A copy would restore the namespace and close the same descriptor a second time.
    PrivateNetworkWithoutIpv6(const PrivateNetworkWithoutIpv6&) = delete;
    PrivateNetworkWithoutIpv6& operator=(const PrivateNetworkWithoutIpv6&) = delete;

    std::string why;

private:
    int original = -1;
    bool entered = false;
};

// An exit status keeps the low eight bits, so the helper's -1 is seen as 255 in these tests.
TEST(HelperProcess, WrongArgumentCountExitsWithMinusOne) {
    const struct {
        std::vector<std::string> args;
        // Stops after the file name and colon, so that the check does not depend on the source
        // line number that follows in the log.
        const char* line;
    } cases[] = {{{}, "E main (ExternalBrowserHelper.cpp:"},
                 {{"1", "2"}, "E main (ExternalBrowserHelper.cpp:"}};
    // The logged count includes the program's own name: no arguments give 1, two arguments give 3.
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
        // The missing "started with" line shows that the count is checked before the normal start
        // begins.
        EXPECT_EQ(log.find("started with"), std::string::npos) << log;
    }
}

TEST(HelperProcess, NoAgentExitsWithMinusOneWithinASecond) {
    // The channel below is opened just to be given a free port and is destroyed with its block,
    // which leaves a port number nobody listens on.
    std::uint16_t closed = 0;
    {
        boost::system::error_code ec;
        AgentChannel gone(ec);
        closed = gone.port();
    }
    // An argument that is no number is not an argument error: it ends in the same registration
    // failure as a port with no agent behind it.
    for (const std::string& arg : {std::to_string(closed), std::string("letters")}) {
        const auto started = std::chrono::steady_clock::now();
        Helper helper({arg});
        EXPECT_EQ(helper.wait(5s), 255) << arg;
        // Checked apart from wait(), whose five seconds would let a helper pass that retries for a
        // while before it gives up.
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

// The order of the requests matters: the token request stops the server, so everything that needs
// an answer from it comes before that.
TEST(HelperProcess, ServesTheLoginOnItsFixedPortAndExitsOnTerminate) {
    boost::system::error_code ec;
    AgentChannel agent(ec);
    ASSERT_FALSE(ec);
    Helper helper({std::to_string(agent.port())});
    ASSERT_EQ(agent.accept(5s), AgentChannel::Status::kOk) << helper.log();
    auto ready = NextResult(agent);
    ASSERT_TRUE(ready) << helper.log();
    EXPECT_EQ(ready->GetResult(), 0);

    // The whole answer is compared, so a header added, dropped or moved fails the test. The
    // HTTP/1.0 request that follows has no Host header and is answered with its own version.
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
    // There is no wait before this check, so the server has to be closed to new connections by the
    // time the agent has the token.
    EXPECT_FALSE(RawHttp::CanConnect(kPort)) << "the server stops after the token";
    EXPECT_FALSE(RawHttp::CanConnectV6(kPort)) << "the server stops after the token";
    EXPECT_FALSE(helper.wait(300ms)) << "the helper waits for the agent after the token";

    ASSERT_EQ(agent.writeFrame(0, CBrowserOperation(-2, "").Serialize(), 2s),
              AgentChannel::Status::kOk);
    EXPECT_EQ(helper.wait(5s), 0);
    // Read after the exit, so that the last line, with the exit code, is in it.
    const std::string log = helper.log();
    EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);
    EXPECT_EQ(log.find("abc123"), std::string::npos) << "the token reached the log";
}

// The helper's only listening sockets are 127.0.0.1:29786 and [::1]:29786, read from the kernel's
// socket tables for the helper's own descriptors: no other address, no second port; and they
// stop listening once the token is in.
TEST(HelperProcess, ListensOnExactlyTheLoopbackAddressesPort29786UntilTheToken) {
    if (helper_process::HelperRunsUnderWine()) {
        GTEST_SKIP() << "the sockets of a Windows helper are Wine's, not the helper process's";
    }
    helper_process::RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_EQ(run.helper->listeningAddresses(),
              (std::vector<std::string>{"127.0.0.1:29786", "[::1]:29786"}));

    // Any answer will do here. The request has no return address, and the token is expected all
    // the same.
    EXPECT_NE(
        RawHttp::Exchange(kPort, "GET /api/sso/abc123 HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n"),
        "");
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetResult(), -3);
    // Checked as soon as the token has arrived: listening must end before the agent is told, not
    // some time later.
    EXPECT_EQ(run.helper->listeningAddresses(), std::vector<std::string>{});
}

// Reads from fd until text holds what, the peer closes, or the time is up; what was read.
std::string ReadUntil(int fd, const std::string& what, std::chrono::milliseconds timeout) {
    // May hold more than `what`, since each chunk is added whole, or less, if the peer closes or
    // the time runs out. Callers have to check the content.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search covers all the text so far, so an end marker split over two reads is still found.
    while (text.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 20 ms so that the deadline is looked at again and again. A poll
        // error, such as an interrupting signal, is treated like an empty slice.
        if (::poll(&p, 1, 20) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means that the peer has closed, a negative value is a read error. Both end the loop
        // and keep what came before.
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// One login delivers one token: a browser connection kept alive after the callback gets no
// answer to anything it sends next (not even /health), and a second token on it never reaches
// the agent, although the helper keeps the port and listens again at -1.
TEST(HelperProcess, AConnectionKeptAliveAfterTheTokenIsAnsweredNoMore) {
    helper_process::RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    // A plain socket instead of RawHttp::Exchange, because the later requests must go over this
    // very connection.
    const int fd = RawHttp::Connect(kPort);
    ASSERT_GE(fd, 0);
    const std::string callback =
        "GET /api/sso/abc123?return=https%3A%2F%2Fapp.example%2Fdone HTTP/1.1\r\nHost: "
        "127.0.0.1:29786\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would end the
    // whole test process.
    ASSERT_EQ(::send(fd, callback.data(), callback.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(callback.size()));
    // rfind with position 0 can match at the start alone, so a result of 0 means "begins with".
    EXPECT_EQ(ReadUntil(fd, "\r\n\r\n", 5s).rfind("HTTP/1.1 302 Found\r\n", 0), 0U);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetResult(), -3);

    // Two requests in one write: /health, then the callback with the six characters of abc123
    // replaced by "second". The second token differs, so it could be told apart if it got through.
    const std::string more = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n" +
                             callback.substr(0, callback.find("abc123")) + "second" +
                             callback.substr(callback.find("abc123") + 6);
    ASSERT_EQ(::send(fd, more.data(), more.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(more.size()));
    // Empty text is the result both when the helper closes the connection and when it stays silent
    // for the second.
    EXPECT_EQ(ReadUntil(fd, "\r\n\r\n", 1s), "") << "answered after the token";
    ::close(fd);
    EXPECT_FALSE(NextResult(run.agent, 300ms)) << "a second token reached the agent";
    EXPECT_EQ(run.terminate(5s), 0);
    EXPECT_NE(run.helper->log().find("session handler expired"), std::string::npos)
        << run.helper->log();
}

// Where the machine has no IPv6 loopback (bind gives EADDRNOTAVAIL), the helper serves
// 127.0.0.1:29786 alone, says so in one 'I' line, and a whole login with a second one works.
TEST(HelperProcess, WithoutTheIpv6LoopbackServes127001AloneAndSaysSo) {
    if (helper_process::HelperRunsUnderWine()) {
        GTEST_SKIP() << "makes a network namespace for the helper; the Wine server that the pass "
                        "shares runs outside it";
    }
    // Declared before the helper, because a child process takes over the network namespace of the
    // thread that starts it. Being destroyed last, it also keeps this thread inside until `run` is
    // gone.
    PrivateNetworkWithoutIpv6 network;
    if (!network.why.empty()) {
        GTEST_SKIP() << network.why;
    }
    ScratchDir dir;
    // BROWSER points to a script in the scratch directory, so the -1 commands below start that and
    // not a real browser.
    helper_process::RunningHelper run(
        helper_process::WithEnv({"BROWSER=" + dir.writeRecordingBrowser(dir.reserve("opened"))}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_EQ(run.helper->listeningAddresses(), std::vector<std::string>{"127.0.0.1:29786"});
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login);
        EXPECT_EQ(RawHttp::Exchange(kPort,
                                    "GET /api/sso/abc123?return=https%3A%2F%2Fapp.example%2Fdone "
                                    "HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n")
                      .rfind("HTTP/1.1 302 Found\r\n", 0),
                  0U);
        const auto token = NextResult(run.agent);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->GetResult(), -3);
        ASSERT_EQ(run.agent.writeRaw(Operation(-1, "https://login.example/"), 2s), Status::kOk);
        // A successful -1 sends the agent no result, so the log line is the sign that the server
        // listens again. Without this wait the second round could connect too early.
        EXPECT_TRUE(run.helper->waitForLog("I HttpServer::resume", 5s));
    }
    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    // Once, although the server was resumed twice: the missing address is reported at the start
    // and not again at each login.
    EXPECT_EQ(Count(log,
                    "Not listening on [::1]:29786: this machine has no such address (Cannot "
                    "assign requested address); the server's other addresses are served"),
              1U)
        << log;
    EXPECT_EQ(Count(log, " I HttpServerListener::HttpServerListener "), 1U) << log;
    EXPECT_EQ(Count(log, " E "), 0U) << log;
}

// The helper reaches the agent before it tries the port, so accept() succeeds here and the failure
// shows in the exit status and in the missing readiness report.
TEST(HelperProcess, TakenPortEndsStartWithMinusOne) {
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;  // earlier tests may leave connections of the port in TIME_WAIT
    ::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Binding alone may not keep others out: Linux lets sockets with SO_REUSEADDR share an address
    // as long as none of them listens.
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
    // The kernel keeps at most 15 characters of a process name, so the expected name is cut to the
    // same length.
    EXPECT_NE(log.find("): port 29786 is held by pid " + std::to_string(::getpid()) + " (" +
                       std::string(program_invocation_short_name).substr(0, 15) + ")\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ExternalBrowserSSOController::run failed: 0xFF01000B"), std::string::npos)
        << log;
    ::close(holder);
}

}  // namespace
