// The helper under load on loopback: thousands of idle and slow connections beside a normal
// client, and a long keep-alive run of "/health" with wrk. Each run prints its figures as a row of
// the reliability table ("reliability: " lines).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/Sanitizers.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace helper_process;

const std::string kHealthRequest = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n";
const std::string kTokenTarget = "/api/sso/l0ad?return=https%3A%2F%2Fapp.example%2Fdone";

// For `seconds` seconds, one byte a second of kHealthRequest on each slow connection, while a
// normal client asks for "/health" ten times a second; each answer must come within bound.
void TrickleAndProbe(const std::vector<int>& slow, int seconds, std::chrono::milliseconds bound,
                     std::vector<std::chrono::microseconds>& latencies, int& probeErrors) {
    const auto slowStart = std::chrono::steady_clock::now();
    for (int second = 0; second < seconds; ++second) {
        for (const int fd : slow) {
            ASSERT_EQ(
                ::send(fd, &kHealthRequest[static_cast<std::size_t>(second)], 1, MSG_NOSIGNAL), 1);
        }
        const auto secondEnd = slowStart + std::chrono::seconds(second + 1);
        for (int probe = 0; probe < 10 && std::chrono::steady_clock::now() < secondEnd; ++probe) {
            std::chrono::microseconds took{};
            const std::string answer = Fetch("/health", 5s, &took);
            probeErrors += helper_process::IsHealthAnswer(answer) ? 0 : 1;
            EXPECT_LT(took, bound) << "probe " << latencies.size();
            latencies.push_back(took);
            std::this_thread::sleep_until(
                std::min(secondEnd, std::chrono::steady_clock::now() + 100ms));
        }
        std::this_thread::sleep_until(secondEnd);
    }
}

// The answer head on each connection (what arrived until the head was complete, the peer
// closed or the time ran out), bounded in time.
std::map<int, std::string> CollectAnswers(const std::vector<int>& fds,
                                          std::chrono::milliseconds timeout) {
    std::map<int, std::string> answers;
    std::vector<pollfd> waiting;
    for (const int fd : fds) {
        waiting.push_back({fd, POLLIN, 0});
    }
    const auto answerDeadline = std::chrono::steady_clock::now() + timeout;
    std::size_t answered = 0;
    while (answered < fds.size() && std::chrono::steady_clock::now() < answerDeadline) {
        if (::poll(waiting.data(), waiting.size(), 100) <= 0) {
            continue;
        }
        for (pollfd& p : waiting) {
            if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char chunk[1024];
            const ssize_t n = ::recv(p.fd, chunk, sizeof chunk, 0);
            std::string& text = answers[p.fd];
            if (n > 0) {
                text.append(chunk, static_cast<std::size_t>(n));
            }
            if (n <= 0 || text.find("\r\n\r\n") != std::string::npos) {
                p.events = 0;  // done with this one: answered, closed or failed
                p.fd = -p.fd - 1;
                ++answered;
            }
        }
    }
    return answers;
}

// 2000 connections: half of them never send a byte, half send a request one byte per second for
// a few seconds and then the rest of it. Meanwhile a normal client asks for "/health" ten times
// a second on fresh connections, and every answer must come within the bound. At the end, with
// all 2000 still open, the browser's token request completes and the agent gets the token.
TEST(HelperLoad, TwoThousandIdleAndSlowConnectionsLeaveTheHelperResponsive) {
    constexpr int kConnections = 2000;
    constexpr int kSlowSeconds = 4;
    const auto kHealthBound = kSanitizedBuild ? 1000ms : 250ms;
    if (helper_process::RaiseDescriptorLimit() < kConnections + 200) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kConnections << " connections";
    }
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const long rssBefore = run.helper->residentKiB().value_or(0);
    const auto started = std::chrono::steady_clock::now();

    std::vector<int> idle;
    std::vector<int> slow;
    for (int i = 0; i < kConnections; ++i) {
        const int fd = helper_process::ConnectLoopback(helper_process::kHelperPort, true);
        ASSERT_GE(fd, 0) << i;
        (i % 2 == 0 ? idle : slow).push_back(fd);
    }
    // Every connection has its session once the helper holds a descriptor for each.
    const auto acceptDeadline = std::chrono::steady_clock::now() + 30s;
    while (run.helper->openDescriptors() < static_cast<std::size_t>(kConnections) &&
           std::chrono::steady_clock::now() < acceptDeadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(run.helper->openDescriptors(), static_cast<std::size_t>(kConnections));
    const long rssLoaded = run.helper->residentKiB().value_or(0);

    std::vector<std::chrono::microseconds> latencies;
    int probeErrors = 0;
    ASSERT_NO_FATAL_FAILURE(
        TrickleAndProbe(slow, kSlowSeconds, kHealthBound, latencies, probeErrors));
    const std::string rest = kHealthRequest.substr(kSlowSeconds);
    for (const int fd : slow) {
        ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(rest.size()));
    }
    std::map<int, std::string> answers = CollectAnswers(slow, 30s);
    int slowErrors = 0;
    for (const int fd : slow) {
        slowErrors += helper_process::IsHealthAnswer(answers[fd]) ? 0 : 1;
    }
    EXPECT_EQ(slowErrors, 0);
    EXPECT_EQ(probeErrors, 0);

    // The token path, with every connection still open.
    EXPECT_NE(Fetch(kTokenTarget, 5s).find("HTTP/1.1 302 Found\r\n"), std::string::npos);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << "the token did not arrive";
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(token->GetCookieValue(), std::string("l0ad"));
    const auto duration = std::chrono::steady_clock::now() - started;

    for (const int fd : idle) {
        ::close(fd);
    }
    for (const int fd : slow) {
        ::close(fd);
    }
    EXPECT_EQ(run.terminate(10s), 0);
    const std::string log = run.helper->log();
    EXPECT_EQ(log.find("accept failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("read failed"), std::string::npos) << log;

    const auto requests = static_cast<int>(slow.size() + latencies.size() + 1);
    const double seconds = std::chrono::duration<double>(duration).count();
    helper_process::PrintReliability(
        {std::to_string(idle.size()) + " idle + " + std::to_string(slow.size()) +
             " slow (1 byte/s for " + std::to_string(kSlowSeconds) + " s) + token",
         std::to_string(kConnections) + " + probes", std::to_string(requests),
         std::to_string(slowErrors + probeErrors), Fixed(seconds, 1), "-",
         std::to_string(rssBefore) + " / " + std::to_string(rssLoaded) + " (2000 open)",
         MedianMax(latencies)});
}

// What one wrk run reported.
struct WrkRun {
    bool ran = false;
    long requests = 0;
    long socketErrors = 0;  // connect, read, write and time-out errors
    long statusErrors = 0;  // answers other than 2xx and 3xx
    double seconds = 0;
    double latencyMedianMs = 0;
    double latencyMaxMs = 0;
    std::string output;
};

// The first "wrk-summary" line written by the script's done().
WrkRun ParseWrk(const std::string& output) {
    WrkRun run;
    run.output = output;
    const auto at = output.find("wrk-summary ");
    if (at == std::string::npos) {
        return run;
    }
    std::istringstream line(output.substr(at + 12, output.find('\n', at) - at - 12));
    std::map<std::string, double> fields;
    std::string item;
    while (line >> item) {
        const auto eq = item.find('=');
        if (eq != std::string::npos) {
            fields[item.substr(0, eq)] = std::strtod(item.c_str() + eq + 1, nullptr);
        }
    }
    run.ran = fields.count("requests") == 1;
    run.requests = static_cast<long>(fields["requests"]);
    run.socketErrors =
        static_cast<long>(fields["connect"] + fields["read"] + fields["write"] + fields["timeout"]);
    run.statusErrors = static_cast<long>(fields["status"]);
    run.seconds = fields["duration_us"] / 1e6;
    run.latencyMedianMs = fields["p50_us"] / 1000.0;
    run.latencyMaxMs = fields["max_us"] / 1000.0;
    return run;
}

std::string FindOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Runs wrk against "/health" until `requests` answers have come. Each thread stops after its
// share and leaves a marker file; wrk itself waits out its duration, so once every thread has
// stopped it is interrupted (SIGINT), which ends it early with its summary. Bounded by wrk's own
// duration and by the wait here.
WrkRun RunWrk(const std::string& wrk, ScratchDir& dir, long requests, int connections,
              int threads) {
    const long perThread = requests / threads;
    const std::string tag = std::to_string(requests);
    std::vector<std::string> markers;
    for (int i = 1; i <= threads; ++i) {
        markers.push_back(dir.reserve("stopped" + tag + "_" + std::to_string(i)));
    }
    const std::string script = dir.write(
        "count" + tag + ".lua",
        "local next_id = 1\n"
        "function setup(thread)\n"
        "  thread:set('id', next_id)\n"
        "  next_id = next_id + 1\n"
        "end\n"
        "local answers = 0\n"
        "function response(status, headers, body)\n"
        "  answers = answers + 1\n"
        "  if answers == " +
            std::to_string(perThread) +
            " then\n"
            "    io.open('" +
            dir.path + "/stopped" + tag +
            "_' .. id, 'w'):close()\n"
            "    wrk.thread:stop()\n"
            "  end\n"
            "end\n"
            "function done(summary, latency, requests)\n"
            "  local e = summary.errors\n"
            "  io.write(string.format('wrk-summary requests=%d connect=%d read=%d write=%d "
            "status=%d timeout=%d duration_us=%d p50_us=%d max_us=%d\\n', summary.requests, "
            "e.connect, e.read, e.write, e.status, e.timeout, summary.duration, "
            "latency:percentile(50), latency.max))\n"
            "end\n",
        0600);
    const std::string outPath = dir.reserve("wrk" + tag + ".out");
    const std::vector<std::string> args{"-t" + std::to_string(threads),
                                        "-c" + std::to_string(connections),
                                        "-d120s",
                                        "--timeout",
                                        "5s",
                                        "-s",
                                        script,
                                        "http://127.0.0.1:29786/health"};
    ChildProcess::Options options;
    options.standardOutput = ChildProcess::Output::kFile;
    options.outputPath = outPath;
    ChildProcess process;
    if (const std::string error = process.start(wrk, args, options); !error.empty()) {
        ADD_FAILURE() << "wrk does not start: " << error;
        return {};
    }
    // wrk runs for its -d duration unless interrupted: SIGINT once every thread has its count.
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    bool interrupted = false;
    while (!process.poll() && std::chrono::steady_clock::now() < deadline) {
        if (!interrupted && std::all_of(markers.begin(), markers.end(), ScratchDir::exists)) {
            ::kill(process.pid(), SIGINT);
            interrupted = true;
        }
        std::this_thread::sleep_for(5ms);
    }
    process.kill();
    EXPECT_TRUE(process.waitError().empty()) << process.waitError();
    return ParseWrk(ScratchDir::read(outPath));
}

// 200,000 keep-alive "/health" requests on 50 connections: no error of any kind, and no growth
// of the resident size between the end of a warm-up run and the end of the main run.
TEST(HelperLoad, TwoHundredThousandKeepAliveRequestsWithoutErrorsOrGrowth) {
    constexpr long kWarmUp = 20000;
    constexpr long kRequests = 200000;
    constexpr int kConnections = 50;
    constexpr int kThreads = 2;
    const long kGrowthLimitKiB = kSanitizedBuild ? 16 * 1024 : 2 * 1024;
    const std::string wrk = FindOnPath("wrk");
    if (wrk.empty()) {
        GTEST_SKIP() << "wrk is not installed (scripts/setup.sh --tests installs it)";
    }
    ScratchDir dir;
    RunningHelper run(helper_process::WithEnv({helper_process::AsanOptionsForMemoryBounds()}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const long rssStart = run.helper->residentKiB().value_or(0);

    const WrkRun warm = RunWrk(wrk, dir, kWarmUp, kConnections, kThreads);
    ASSERT_TRUE(warm.ran) << warm.output;
    const long rssWarm = run.helper->residentKiB().value_or(0);
    const WrkRun main = RunWrk(wrk, dir, kRequests, kConnections, kThreads);
    ASSERT_TRUE(main.ran) << main.output;
    const long rssAfter = run.helper->residentKiB().value_or(0);

    for (const WrkRun* r : {&warm, &main}) {
        EXPECT_EQ(r->socketErrors, 0) << r->output;
        EXPECT_EQ(r->statusErrors, 0) << r->output;
    }
    EXPECT_GE(warm.requests, kWarmUp);
    EXPECT_GE(main.requests, kRequests);
    EXPECT_LT(rssAfter - rssWarm, kGrowthLimitKiB)
        << "warm " << rssWarm << " KiB, after " << rssAfter << " KiB";
    EXPECT_FALSE(run.helper->wait(0ms));
    EXPECT_EQ(run.terminate(10s), 0);

    const struct {
        const char* name;
        const WrkRun& result;
        long before;
        long after;
    } rows[] = {{"wrk warm-up, keep-alive /health", warm, rssStart, rssWarm},
                {"wrk main run, keep-alive /health", main, rssWarm, rssAfter}};
    for (const auto& row : rows) {
        helper_process::PrintReliability(
            {row.name, std::to_string(kConnections), std::to_string(row.result.requests),
             std::to_string(row.result.socketErrors + row.result.statusErrors),
             Fixed(row.result.seconds, 1),
             Fixed(static_cast<double>(row.result.requests) / row.result.seconds, 0),
             std::to_string(row.before) + " / " + std::to_string(row.after),
             Fixed(row.result.latencyMedianMs, 2) + " / " + Fixed(row.result.latencyMaxMs, 1)});
    }
}

}  // namespace
