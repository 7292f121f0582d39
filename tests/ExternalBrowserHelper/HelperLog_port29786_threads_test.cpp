// The built helper's log as an agent sees it: standard error on a pipe that nobody reads, or that
// is read slowly, holds up neither the requests nor the login; a query of nothing but separators
// is one line; and bytes from outside reach the log escaped. Run under ThreadSanitizer too: the
// helper's log thread works beside its I/O and IPC threads here.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/RawHttp.h"
#include "tests/support/Sanitizers.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace helper_process;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 10000;
const std::string kLoginUrl = "https://login.example/start";

// One keep-alive connection that asks for one target after another; it connects again when the
// helper has closed it.
class KeepAliveClient {
public:
    ~KeepAliveClient() { disconnect(); }

    // One GET and its answer head; whether a 200 came within the time.
    bool get(const std::string& target, std::chrono::milliseconds timeout) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd < 0) {
                fd = ConnectLoopback(kHelperPort);
            }
            if (fd < 0) {
                return false;
            }
            const std::string request =
                "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n";
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                const std::string head = readHead(timeout);
                if (!head.empty()) {
                    return head.rfind("HTTP/1.1 200 OK\r\n", 0) == 0;
                }
            }
            disconnect();  // closed by the helper, or silent: one new connection
        }
        return false;
    }

private:
    // The next answer head (the answers have no body), empty when none came.
    std::string readHead(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (buffer.find("\r\n\r\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return "";
            }
            char chunk[4096];
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) {
                return "";
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
        const std::size_t end = buffer.find("\r\n\r\n") + 4;
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end);
        return head;
    }

    void disconnect() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        buffer.clear();
    }

    int fd = -1;
    std::string buffer;
};

// Asks for targets(i) for i below count, stopping at the first that is not answered or when the
// time is up; the number answered.
template <typename Target>
int AskMany(int count, std::chrono::milliseconds within, Target&& target) {
    KeepAliveClient client;
    const auto deadline = Clock::now() + within;
    int answered = 0;
    while (answered < count && Clock::now() < deadline) {
        if (!client.get(target(answered), 5s)) {
            break;
        }
        ++answered;
    }
    return answered;
}

// The rest of a login after the requests: the browser opens (-2), the token comes as -3, and
// the agent's terminate ends the helper with 0.
void CompleteLogin(RunningHelper& run, const std::string& token) {
    ASSERT_EQ(run.agent.writeRaw(Operation(0, kLoginUrl), 2s), Status::kOk);
    const auto launched = NextResult(run.agent, 10s);
    ASSERT_TRUE(launched) << "no answer to the browser operation";
    EXPECT_EQ(launched->GetResult(), -2);
    const std::string answer =
        Fetch("/api/sso/" + token + "?return=https%3A%2F%2Fapp.example%2Fdone", 5s);
    EXPECT_EQ(answer.rfind("HTTP/1.1 302 Found\r\n", 0), 0U) << answer;
    const auto delivered = NextResult(run.agent, 10s);
    ASSERT_TRUE(delivered) << "the token did not arrive";
    EXPECT_EQ(delivered->GetResult(), -3);
    EXPECT_EQ(delivered->GetCookieValue(), token);
    EXPECT_EQ(run.terminate(10s), 0);
}

HelperOptions LogOnPipe(ScratchDir& dir) {
    HelperOptions options =
        WithEnv({"BROWSER=" + dir.writeRecordingBrowser(dir.reserve("opened"))});
    options.logToPipe = true;
    return options;
}

// Reads the helper's log pipe on a thread of its own: slowly (chunk bytes per pause) until
// fast() is called, then as fast as it comes, until the helper closes it.
class LogReader {
public:
    LogReader(int pipe, std::size_t chunk, std::chrono::milliseconds pause)
        : thread([this, pipe, chunk, pause] { run(pipe, chunk, pause); }) {}
    ~LogReader() {
        stopping = true;
        thread.join();
    }
    void fast() { slow = false; }
    // Waits (bounded) until nothing has come for quiet: the helper's queue is written out.
    void waitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline && Clock::now() - lastRead.load() < quiet) {
            std::this_thread::sleep_for(10ms);
        }
    }
    // Waits (bounded) until the pipe has closed; all that was read.
    std::string finish(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!closed && Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        const std::lock_guard<std::mutex> lock(mutex);
        return text;
    }

private:
    void run(int pipe, std::size_t chunk, std::chrono::milliseconds pause) {
        const auto deadline = Clock::now() + 120s;
        std::vector<char> buffer(1 << 16);
        while (!stopping && Clock::now() < deadline) {
            pollfd p{pipe, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                continue;
            }
            const ssize_t n = ::read(pipe, buffer.data(), slow ? chunk : buffer.size());
            if (n <= 0) {
                closed = true;
                return;
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                text.append(buffer.data(), static_cast<std::size_t>(n));
            }
            lastRead = Clock::now();
            if (slow) {
                std::this_thread::sleep_for(pause);
            }
        }
    }

    std::mutex mutex;
    std::string text;
    std::atomic<bool> slow{true};
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
    std::atomic<Clock::time_point> lastRead{Clock::now()};
    std::thread thread;
};

// Nobody reads the helper's standard error. 10,000 "/health" requests (about 2 MB of log lines,
// thirty times what the pipe holds) are all answered, and then a whole login completes: the
// browser opens, the token reaches the agent, and the helper ends with 0.
TEST(HelperLog, UnreadLogPipeHoldsUpNeitherRequestsNorTheLogin) {
    ScratchDir dir;
    RunningHelper run(LogOnPipe(dir));
    ASSERT_TRUE(run.isReady());
    ASSERT_GE(run.helper->logPipe(), 0);
    const auto started = Clock::now();
    const int answered =
        AskMany(kRequests, kSanitizedBuild ? 180s : 60s, [](int) { return "/health"; });
    EXPECT_EQ(answered, kRequests) << "the helper stopped answering while its log was not read";
    ASSERT_NO_FATAL_FAILURE(CompleteLogin(run, "Unr3adL0g"));
    std::cout
        << "helper-log: " << answered << " requests and the login in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
        << " ms, log unread" << std::endl;
}

// A reader that takes the log far slower than the helper writes it (about 200 KB/s, 5 KB/s in a
// sanitized build, where the helper is many times slower) while "/health?n=<i>&pad=..." requests
// (a line of about 1.2 KB each) come as fast as the helper answers them: every request's line
// arrives once and in order, except the dropped ones, and before each gap stands one notice that
// counts exactly the lines of the gap. The login completes, and the log ends with the helper's
// last line.
TEST(HelperLog, SlowLogReaderGetsEveryLineInOrderButTheCountedDrops) {
    const int requests = kSanitizedBuild ? 2500 : kRequests;
    const std::string pad(1000, 'x');
    ScratchDir dir;
    RunningHelper run(LogOnPipe(dir));
    ASSERT_TRUE(run.isReady());
    LogReader reader(run.helper->logPipe(), kSanitizedBuild ? 512 : 4096,
                     kSanitizedBuild ? 100ms : 20ms);
    const int answered = AskMany(requests, kSanitizedBuild ? 180s : 60s, [&pad](int i) {
        return "/health?n=" + std::to_string(i) + "&pad=" + pad;
    });
    EXPECT_EQ(answered, requests);
    reader.fast();
    reader.waitQuiet(500ms, 20s);
    ASSERT_NO_FATAL_FAILURE(CompleteLogin(run, "Sl0wReader"));
    const std::string log = reader.finish(10s);

    // The request lines are long: they are taken apart by hand, not by an expression.
    const std::string requestHead = " I HttpServerRouteMgr::resolve (HttpServerRouteMgr.cpp:";
    const std::string requestText = "): resolving path=/health?n=";
    const std::string requestTail = "&pad=" + pad + " to [route] raw=/health ";
    const std::regex notice(R"(.* E CAppLog \(AppLog\.cpp:\d+\): (\d+) log lines? (was|were) )"
                            R"(dropped: the log's reader did not keep up)");
    long next = 0;
    long dropped = 0;
    long pending = 0;
    long notices = 0;
    std::istringstream lines(log);
    std::string last;
    for (std::string line; std::getline(lines, line); last = line) {
        std::smatch match;
        const std::size_t text = line.find(requestText);
        if (line.find(requestHead) != std::string::npos && text != std::string::npos) {
            std::size_t digits = 0;
            const long number = std::stol(line.substr(text + requestText.size()), &digits);
            ASSERT_EQ(
                line.compare(text + requestText.size() + digits, requestTail.size(), requestTail),
                0)
                << line.substr(0, 200);
            ASSERT_EQ(number, next + pending) << line.substr(0, 200);
            next = number + 1;
            dropped += pending;
            pending = 0;
        } else if (line.find("dropped: the log's reader") != std::string::npos &&
                   std::regex_search(line, match, notice)) {
            ++notices;
            pending += std::stol(match[1]);
        }
    }
    // The reader caught up before the login: no drop after the last request's line.
    EXPECT_EQ(next + pending, answered) << "lines missing at the end";
    EXPECT_GT(notices, 0) << "the reader kept up: the test shows nothing";
    EXPECT_NE(last.find("Tesmaro External Web Browser Helper exiting [0]"), std::string::npos)
        << last;
    std::cout << "helper-log: " << answered << " requests, " << dropped + pending
              << " lines dropped for the slow reader, in " << notices << " gaps" << std::endl;
}

// One request of about 8 KiB whose query is nothing but "&" gives one "bad url param" line, which
// says how many more pieces the request held.
TEST(HelperLog, QueryOfSeparatorsIsOneLine) {
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    constexpr std::size_t kSeparators = 8000;
    const std::string answer = Fetch("/health?" + std::string(kSeparators, '&'), 5s);
    EXPECT_TRUE(IsHealthAnswer(answer)) << answer.substr(0, 200);
    EXPECT_TRUE(run.helper->waitForLog("resolving path=/health?", 5s));
    EXPECT_EQ(run.terminate(), 0);
    const std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "bad url param"), 1U) << log.substr(0, 2000);
    EXPECT_NE(log.find("E HttpUtility::ParseUrlParams (HttpUtility.cpp:"), std::string::npos);
    EXPECT_NE(
        log.find("): bad url param:  (" + std::to_string(kSeparators) + " more in this request)\n"),
        std::string::npos);
}

// Where a byte outside printable ASCII in the log came from: the first such byte and its line.
std::string FirstRawByte(const std::string& log) {
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto byte = static_cast<unsigned char>(log[i]);
        if ((byte < 0x20 && byte != '\n') || byte >= 0x7F) {
            const std::size_t start = log.rfind('\n', i);
            const std::size_t begin = start == std::string::npos ? 0 : start + 1;
            return "byte " + std::to_string(byte) +
                   " in: " + log.substr(begin, log.find('\n', i) - begin);
        }
    }
    return "";
}

// Bytes from outside reach the log as \xHH: a request target with the terminal control 0x9B and
// 0xFF, a Host field with them, a login URL from the agent with control characters, and a return
// URL with raw bytes in the token request. The token itself is never in the log.
TEST(HelperLog, BytesFromOutsideAreEscaped) {
    ScratchDir dir;
    const std::string opened = dir.reserve("opened");
    RunningHelper run(
        WithEnv({"BROWSER=" + dir.writeRecordingBrowser(opened), "TSM_LOG_VERBOSE=1"}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();

    const std::string target = RawHttp::Exchange(
        kHelperPort,
        "GET /health?x=\x9b\xff HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(target.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << target;
    const std::string host = RawHttp::Exchange(
        kHelperPort, "GET /health HTTP/1.1\r\nHost: a\x9b\xff\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(host.rfind("HTTP/1.1 421 ", 0), 0U) << host;

    // The operation's JSON is UTF-8: the terminal control U+009B comes as its two bytes.
    ASSERT_EQ(run.agent.writeRaw(Operation(0, kLoginUrl + "?s=\x01\x1b[2J\xc2\x9b\x7f"), 2s),
              Status::kOk);
    const auto launched = NextResult(run.agent, 10s);
    ASSERT_TRUE(launched) << run.helper->log();
    const std::string token = "Esc4ped";
    const std::string answer =
        RawHttp::Exchange(kHelperPort, "GET /api/sso/" + token +
                                           "?return=https://app.example/\x9b\xc3 HTTP/1.1\r\n"
                                           "Host: 127.0.0.1:29786\r\nConnection: close\r\n\r\n");
    EXPECT_FALSE(answer.empty());
    const auto delivered = NextResult(run.agent, 10s);
    ASSERT_TRUE(delivered) << run.helper->log();
    EXPECT_EQ(delivered->GetCookieValue(), token);
    EXPECT_EQ(run.terminate(), 0);

    const std::string log = run.helper->log();
    EXPECT_EQ(FirstRawByte(log), "");
    const char* escaped[] = {
        "resolving path=/health?x=\\x9B\\xFF to [route] raw=/health ",
        "Host 'a\\x9B\\xFF' is not served here",
        "Browsing url=https://login.example/start?s=\\x01\\x1B[2J\\xC2\\x9B\\x7F",
        "resolving path=/api/sso/***?return=https://app.example/\\x9B\\xC3 to [route]",
        "handleSSOTokenRequest: /api/sso/***?return=https://app.example/\\x9B\\xC3",
    };
    for (const char* text : escaped) {
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    }
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

}  // namespace
