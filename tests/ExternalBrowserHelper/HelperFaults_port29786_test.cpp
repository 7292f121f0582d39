// Faults around the helper process, each played against the built helper: the agent's channel
// closing, an agent that stops reading, malformed and oddly split frames, the fixed port taken,
// browsers that fail, too few descriptors, and HTTP clients that vanish mid-answer.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "platform/JsonIpcClient.h"
#include "tests/support/HelperProcess.h"
#include "tests/support/RawHttp.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/StalledClients.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace helper_process;

const std::string kLoginUrl = "https://login.example/start";
const std::string kTokenTarget = "/api/sso/tok3n?return=https%3A%2F%2Fapp.example%2Fdone";

// Waits, bounded, until a file exists.
bool WaitForFile(const std::string& file, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ScratchDir::exists(file)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// The agent closes its end at three moments; each time the helper sees the receive error and
// exits 0 within a second of the close (of the browser call's return, when one is running).
TEST(HelperFaults, AgentClosingTheChannelEndsTheHelperWithZero) {
    enum class Moment { kIdle, kDuringBrowserCall, kAfterToken };
    for (const Moment moment : {Moment::kIdle, Moment::kDuringBrowserCall, Moment::kAfterToken}) {
        SCOPED_TRACE(static_cast<int>(moment));
        ScratchDir dir;
        const std::string started = dir.reserve("started");
        const std::string finished = dir.reserve("finished");
        // A browser that takes half a second to return, and says when it starts and ends.
        const std::string browser = dir.write(
            "browser", "#!/bin/sh\n: > " + started + "\nsleep 0.5\n: > " + finished + "\n", 0700);
        RunningHelper run(helper_process::WithEnv({"BROWSER=" + browser, "TSM_LOG_VERBOSE=1"}));
        ASSERT_TRUE(run.isReady()) << run.helper->log();

        auto extra = 0ms;
        if (moment == Moment::kDuringBrowserCall) {
            ASSERT_EQ(run.agent.writeRaw(Operation(0, kLoginUrl), 2s), Status::kOk);
            ASSERT_TRUE(WaitForFile(started, 5s)) << run.helper->log();
            extra = 500ms;  // the call returns only when the browser has
        } else if (moment == Moment::kAfterToken) {
            EXPECT_NE(Fetch(kTokenTarget, 5s).find("302 Found"), std::string::npos);
            const auto token = NextResult(run.agent);
            ASSERT_TRUE(token);
            EXPECT_EQ(token->GetResult(), -3);
        }
        const auto closed = std::chrono::steady_clock::now();
        run.agent.closeClient();
        EXPECT_EQ(run.helper->wait(5s), 0);
        EXPECT_LT(Since(closed), 1s + extra);
        const std::string log = run.helper->log();
        EXPECT_EQ(Count(log, "OnIpcReceiveError, exiting..."), 1U) << log;
        EXPECT_NE(log.find("Terminating..."), std::string::npos) << log;
        EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("tok3n"), std::string::npos) << "the token reached the log";
        if (moment == Moment::kDuringBrowserCall) {
            EXPECT_TRUE(ScratchDir::exists(finished)) << "the helper left before the browser";
        }
    }
}

// The agent stops reading and keeps sending -3. The answers fill its receive buffer, then the
// helper's socket buffer, then the channel's bounded send queue (4 MiB unsent); past that, sends
// fail and the helper ends as for any undelivered result. All the while the I/O loop answers
// "/health" at once and the resident size stays bounded. 200,000 commands fit into the socket
// buffers of a loopback connection alone, so up to 1,000,000 are sent (about 20 MB of answers).
TEST(HelperFaults, AgentThatNeverReadsNeitherBlocksNorGrowsTheHelper) {
    constexpr int kMaxCommands = 1000000;
    constexpr int kBatch = 1000;
    const long kRssLimitKiB = kSanitizedBuild ? 192 * 1024 : 64 * 1024;
    const auto kHealthBound = kSanitizedBuild ? 1000ms : 250ms;

    RunningHelper run(helper_process::WithEnv({helper_process::AsanOptionsForMemoryBounds()}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const long rssBefore = run.helper->residentKiB().value_or(0);
    std::string batch;
    for (int i = 0; i < kBatch; ++i) {
        batch += Operation(-3);
    }
    std::vector<std::chrono::microseconds> latencies;
    long rssPeak = rssBefore;
    int sent = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + 90s;
    while (sent < kMaxCommands && std::chrono::steady_clock::now() < deadline &&
           !run.helper->wait(0ms)) {
        if (run.agent.writeRaw(batch, 10s) != Status::kOk) {
            break;  // the helper has gone and closed the channel
        }
        sent += kBatch;
        if (sent % (25 * kBatch) != 0) {
            continue;
        }
        std::chrono::microseconds took{};
        const std::string answer = Fetch("/health", 5s, &took);
        if (run.helper->wait(0ms)) {
            break;  // ended while answering; the probe may have met a closed port
        }
        EXPECT_TRUE(helper_process::IsHealthAnswer(answer)) << sent << ": " << answer;
        EXPECT_LT(took, kHealthBound) << "after " << sent << " commands";
        latencies.push_back(took);
        rssPeak = std::max(rssPeak, run.helper->residentKiB().value_or(0));
    }
    const auto duration = std::chrono::steady_clock::now() - started;

    EXPECT_EQ(run.helper->wait(10s), 0) << "still running after " << sent << " commands";
    EXPECT_LT(rssPeak, kRssLimitKiB);
    EXPECT_GE(latencies.size(), 4U) << "too few probes while the helper ran";
    const std::string log = run.helper->log();
    const std::size_t sendErrors = Count(log, ": OnBrowserResultSendError\n");
    EXPECT_GE(sendErrors, 1U);
    EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);

    const double seconds = std::chrono::duration<double>(duration).count();
    helper_process::PrintReliability(
        {"agent never reads, -3 commands", "1 channel", std::to_string(sent),
         std::to_string(sendErrors) + " send errors, then exit 0", Fixed(seconds, 1),
         Fixed(sent / seconds, 0),
         std::to_string(rssBefore) + " / " + std::to_string(rssPeak) + " peak",
         MedianMax(latencies)});
}

// Frames that arrive one byte at a time, or many in one segment, or mixed with frames the helper
// must refuse, are read exactly as whole frames sent one by one. A payload of exactly 1 MiB is
// still a frame.
TEST(HelperFaults, SplitJoinedAndLargestFramesAreReadWhole) {
    RunningHelper run(helper_process::WithEnv({"TSM_LOG_VERBOSE=1"}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();

    const std::string ready = Operation(-3);
    for (const char byte : ready) {
        ASSERT_EQ(run.agent.writeRaw(std::string(1, byte), 2s), Status::kOk);
        std::this_thread::sleep_for(2ms);  // one segment per byte
    }
    auto answer = NextResult(run.agent);
    ASSERT_TRUE(answer) << run.helper->log();
    EXPECT_EQ(answer->GetResult(), 0);

    // Back to back: answered, ignored, wrong id, empty, not JSON, answered.
    const std::string joined = Operation(-3) + Operation(7) + AgentChannel::encodeFrame(1, "{}") +
                               AgentChannel::encodeFrame(0, "") +
                               AgentChannel::encodeFrame(0, "{\"browserCmd\":") + Operation(-3);
    ASSERT_EQ(run.agent.writeRaw(joined, 2s), Status::kOk);
    for (int i = 0; i < 2; ++i) {
        answer = NextResult(run.agent);
        ASSERT_TRUE(answer) << i << run.helper->log();
        EXPECT_EQ(answer->GetResult(), 0);
    }
    EXPECT_FALSE(NextResult(run.agent, 200ms)) << "one answer per -3, none for the others";

    std::string largest = CBrowserOperation(-3, "").Serialize();
    largest.resize(kJsonIpcMaxPayload, ' ');  // JSON allows trailing white space
    ASSERT_EQ(run.agent.writeFrame(0, largest, 10s), Status::kOk);
    answer = NextResult(run.agent, 10s);
    ASSERT_TRUE(answer) << run.helper->log();
    EXPECT_EQ(answer->GetResult(), 0);
    EXPECT_FALSE(run.helper->wait(0ms));

    const std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "OnReceivedBrowserOperation: -3\n"), 4U) << log;
    EXPECT_EQ(Count(log, "Ignoring browsercmd: 7\n"), 1U) << log;
    EXPECT_EQ(Count(log, "Unexpected message [id 1]\n"), 1U) << log;
    EXPECT_EQ(Count(log, "Invalid browser operation message\n"), 1U) << log;
    EXPECT_EQ(Count(log, "Failed to deserialize browser operation message\n"), 1U) << log;
    EXPECT_EQ(Count(log, "OnReceivedInvalidBrowserOperation\n"), 2U) << log;
    EXPECT_EQ(log.find("OnIpcReceiveError"), std::string::npos) << log;

    EXPECT_EQ(run.terminate(5s), 0);
}

// A frame that announces more than 1 MiB ends the channel at its header; one that announces
// more than is sent before the agent closes ends it at the close. Either way the helper exits 0.
TEST(HelperFaults, OversizeAndTruncatedFramesEndTheHelperWithZero) {
    const struct {
        const char* name;
        std::string bytes;
        bool agentCloses;
    } cases[] = {
        {"oversize", AgentChannel::encodeHeader(0, kJsonIpcMaxPayload + 1), false},
        {"oversize, with a body", AgentChannel::encodeHeader(0, 0xFFFFFFFFU) + "{}", false},
        {"truncated body", AgentChannel::encodeHeader(0, 100) + "{\"browserCmd\":-3}", true},
        {"truncated header", std::string("\0\0\0\0\0\0", 6), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningHelper run;
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        ASSERT_EQ(run.agent.writeRaw(c.bytes, 2s), Status::kOk);
        auto from = std::chrono::steady_clock::now();
        if (c.agentCloses) {
            EXPECT_FALSE(run.helper->wait(300ms)) << "the helper waits for the rest of the frame";
            from = std::chrono::steady_clock::now();
            run.agent.closeClient();
        }
        EXPECT_EQ(run.helper->wait(5s), 0);
        EXPECT_LT(Since(from), 1s);
        const std::string log = run.helper->log();
        EXPECT_EQ(Count(log, "OnIpcReceiveError, exiting...\n"), 1U) << log;
        EXPECT_EQ(log.find("OnReceivedBrowserOperation"), std::string::npos) << log;
        EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);
    }
}

// After the token the server stops listening but keeps the port: a program of the same user can
// neither take it (the harness binds with SO_REUSEADDR, as a server would) nor reach it, while
// the connections of the login linger in TIME_WAIT. Each -1 listens again on both addresses and
// opens the browser (nothing is sent for -1).
TEST(HelperFaults, ThePortCannotBeTakenBetweenLoginsAndMinusOneListensAgain) {
    ScratchDir dir;
    const std::string opened = dir.reserve("opened");
    const std::string browser = dir.writeRecordingBrowser(opened);
    RunningHelper run(helper_process::WithEnv({"BROWSER=" + browser}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    std::string urls;
    for (int login = 1; login <= 2; ++login) {
        SCOPED_TRACE(login);
        EXPECT_NE(Fetch(kTokenTarget, 5s).find("302 Found"), std::string::npos);
        const auto token = NextResult(run.agent);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->GetResult(), -3);

        const int holder = helper_process::BindLoopback(helper_process::kHelperPort, false);
        // Under Wine the helper's held socket is a Linux socket with SO_REUSEADDR set, which a
        // Linux socket with SO_REUSEADDR may bind beside.
        if (!helper_process::HelperRunsUnderWine()) {
            EXPECT_LT(holder, 0) << "the port was free between logins";
        }
        if (holder >= 0) {
            ::close(holder);
        }
        EXPECT_EQ(RawHttp::ConnectError(helper_process::kHelperPort, false), ECONNREFUSED);
        EXPECT_EQ(RawHttp::ConnectError(helper_process::kHelperPort, true), ECONNREFUSED);

        const std::string url = kLoginUrl + "/" + std::to_string(login);
        ASSERT_EQ(run.agent.writeRaw(Operation(-1, url), 2s), Status::kOk);
        urls += url + "\n";
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!(ScratchDir::exists(opened) && ScratchDir::read(opened) == urls) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(ScratchDir::exists(opened) ? ScratchDir::read(opened) : "", urls)
            << run.helper->log();
        EXPECT_FALSE(NextResult(run.agent, 300ms)) << "nothing is sent for a -1 that opened";
        EXPECT_TRUE(helper_process::IsHealthAnswer(Fetch("/health", 5s)))
            << "the server answers again";
        EXPECT_EQ(RawHttp::ExchangeV6(helper_process::kHelperPort,
                                      "GET /health HTTP/1.1\r\nHost: [::1]:29786\r\n\r\n")
                      .rfind("HTTP/1.1 200 OK\r\n", 0),
                  0U);
    }

    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "Failed to bind acceptor: "), 0U) << log;
    EXPECT_EQ(Count(log, "; the address stays bound"), 4U) << log;
    EXPECT_EQ(Count(log, "I HttpServer::resume (HttpServer.cpp:"), 4U) << log;
}

// Browsers that cannot start, fail, or keep running. A launch is judged within one second: a
// browser still running then counts as opened.
TEST(HelperFaults, BrowserFailuresAnswerMinusFiveAndAHangingBrowserCountsAsOpened) {
    ScratchDir dir;
    const std::string pidFile = dir.reserve("pid");
    const struct {
        const char* name;
        std::string browser;
        std::int32_t result;
        std::chrono::milliseconds atLeast;
        const char* line;
    } cases[] = {
        {"missing", dir.path + "/no-such-browser", -5, 0ms, "Cannot start '"},
        {"not executable", dir.write("plain", "#!/bin/sh\nexit 0\n", 0600), -5, 0ms,
         "Cannot start '"},
        {"exits non-zero", dir.write("fails", "#!/bin/sh\nexit 3\n", 0700), -5, 0ms,
         "' failed with status 3"},
        {"killed", dir.write("killed", "#!/bin/sh\nkill -9 $$\n", 0700), -5, 0ms,
         "' failed with status 137"},
        {"hangs", dir.write("hangs", "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 20\n", 0700),
         -2, 1000ms, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningHelper run(helper_process::WithEnv({"BROWSER=" + c.browser}));
        ASSERT_TRUE(run.isReady()) << run.helper->log();
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(run.agent.writeRaw(Operation(0, kLoginUrl), 2s), Status::kOk);
        const auto answer = NextResult(run.agent);
        const auto took = Since(sent);
        ASSERT_TRUE(answer) << run.helper->log();
        EXPECT_EQ(answer->GetResult(), c.result);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LT(took, c.atLeast + 1s);

        // The helper carries on: it still answers the agent and the browser's way back.
        ASSERT_EQ(run.agent.writeRaw(Operation(-3), 2s), Status::kOk);
        const auto ready = NextResult(run.agent);
        ASSERT_TRUE(ready);
        EXPECT_EQ(ready->GetResult(), 0);
        EXPECT_TRUE(helper_process::IsHealthAnswer(Fetch("/health", 5s)));
        EXPECT_EQ(run.terminate(5s), 0);
        const std::string log = run.helper->log();
        if (c.line != nullptr) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
            EXPECT_NE(log.find("BrowserApiLaunchDefault failed: 0x"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("BrowserApiLaunchDefault failed"), std::string::npos) << log;
        }
    }
    // The hanging browser outlives the helper; end it here.
    const pid_t hanging = static_cast<pid_t>(std::atoi(ScratchDir::read(pidFile).c_str()));
    ASSERT_GT(hanging, 0);
    EXPECT_EQ(::kill(hanging, SIGKILL), 0);
}

// The sum of N over the lines with text that end in " (N more like this left out)".
std::size_t LeftOut(const std::string& log, const std::string& text) {
    std::size_t total = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        const std::size_t open = line.rfind(" (");
        if (open != std::string::npos &&
            line.find(" more like this left out)", open) != std::string::npos) {
            total += std::stoul(line.substr(open + 2));
        }
    }
    return total;
}

// Clients that pipeline many requests and vanish: after the first answer the peer is gone, so
// the next writes meet a reset connection. The writes fail in the session ("write failed") and
// never raise SIGPIPE, whose default action would end the helper. Both ways of leaving: a close
// with unread answers (the kernel resets) and an abortive close (SO_LINGER 0).
TEST(HelperFaults, ClientsThatVanishMidAnswerNeverKillTheHelper) {
    constexpr int kRounds = 20;
    constexpr int kClientsPerRound = 10;
    constexpr int kPipelined = 200;
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    std::string requests;
    for (int i = 0; i < kPipelined; ++i) {
        requests += "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n";
    }
    const auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        const bool abortive = round % 2 == 1;
        std::vector<int> clients;
        for (int i = 0; i < kClientsPerRound; ++i) {
            const int fd = helper_process::ConnectLoopback(helper_process::kHelperPort);
            ASSERT_GE(fd, 0) << run.helper->log();
            ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(requests.size()));
            clients.push_back(fd);
        }
        // Wait, bounded, for the first answer on each, so that the helper is mid-way.
        for (const int fd : clients) {
            pollfd p{fd, POLLIN, 0};
            EXPECT_EQ(::poll(&p, 1, 5000), 1);
            if (abortive) {
                const linger now{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
            }
            ::close(fd);
        }
    }
    // Still there and still serving.
    EXPECT_FALSE(run.helper->wait(200ms)) << run.helper->log();
    EXPECT_TRUE(helper_process::IsHealthAnswer(Fetch("/health", 5s))) << run.helper->log();
    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    // Each vanished client ends its session with one failed operation, mostly the write. Any
    // local process can do this at will, so each kind of line is let through once a second and
    // the next one counts those left out; what the last lines leave out is never counted.
    const std::size_t writeFailures = Count(log, "write failed: ");
    EXPECT_GE(writeFailures, 1U) << "no write met a vanished client";
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_LE(writeFailures, static_cast<std::size_t>(seconds + 1)) << log;
    EXPECT_LE(Count(log, "read failed: "), static_cast<std::size_t>(seconds + 1)) << log;
    EXPECT_LE(writeFailures + Count(log, "read failed: ") + LeftOut(log, "write failed: ") +
                  LeftOut(log, "read failed: "),
              static_cast<std::size_t>(kRounds * kClientsPerRound))
        << log;
    EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);
}

// The helper with 32 descriptors, and 100 clients that hold connections open: accepting fails
// with "Too many open files" until some are given back. The clients are returned for the test to
// close; empty when the shortage did not show in the log.
std::vector<int> ExhaustDescriptors(RunningHelper& run) {
    constexpr int kClients = 100;
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        const int fd = helper_process::ConnectLoopback(helper_process::kHelperPort);
        EXPECT_GE(fd, 0) << "the backlog takes every connection";
        if (fd >= 0) {
            clients.push_back(fd);
        }
    }
    if (!run.helper->waitForLog("accept failed: 'Too many open files'", 5s)) {
        for (const int fd : clients) {
            ::close(fd);
        }
        clients.clear();
    }
    return clients;
}

helper_process::HelperOptions FewDescriptors() {
    helper_process::HelperOptions options;
    options.maxDescriptors = 32;
    return options;
}

// UndefinedBehaviorSanitizer's vptr check probes an object's memory through a pipe whenever it
// meets a type it has not cached; with no descriptor free the probe fails and it reports a valid
// object as one "with invalid vptr" and ends the process (its suppressions do not apply to that
// report). A sanitized helper cannot run out of descriptors, so these runs are for the optimised
// build.
constexpr const char* kSanitizedSkip =
    "the sanitizer's vptr check needs free descriptors; runs in the optimised build";

// Out of descriptors, the listener keeps trying (and says so once); as soon as the clients have
// gone, it accepts again and the browser's way back works.
TEST(HelperFaults, DescriptorShortageIsSurvivedAndTheTokenPathWorksOnceFree) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << kSanitizedSkip;
    }
    RunningHelper run(FewDescriptors());
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const std::vector<int> clients = ExhaustDescriptors(run);
    ASSERT_FALSE(clients.empty()) << run.helper->log();

    // A second of shortage: a request on a connection that could not be accepted is not answered.
    EXPECT_EQ(Fetch("/health", 1s), "") << "answered although no descriptor is free";
    std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "E HttpServerListener::handleAccept (HttpServerListener.cpp:"), 1U) << log;
    EXPECT_EQ(Count(log, "accept failed: 'Too many open files'\n"), 1U) << log;
    EXPECT_FALSE(run.helper->wait(0ms));

    for (const int fd : clients) {
        ::close(fd);
    }
    std::chrono::microseconds took{};
    EXPECT_NE(Fetch(kTokenTarget, 5s, &took).find("HTTP/1.1 302 Found\r\n"), std::string::npos)
        << run.helper->log();
    EXPECT_LT(took, 2s) << "the listener came back late";
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(token->GetCookieValue(), std::string("tok3n"));

    EXPECT_EQ(run.terminate(5s), 0);
    log = run.helper->log();
    EXPECT_EQ(Count(log, "HttpServerListener::handleAccept"), 1U) << log;
    EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);
    helper_process::PrintReliability(
        {"descriptor limit 32, 100 clients held, then closed", "100 + 1", "1 token", "0",
         Fixed(std::chrono::duration<double>(took).count(), 2) + " to the token after the close",
         "-", "-", "-"});
}

// Told to terminate while it waits for descriptors: the pending retry is cancelled with the
// listener, and the helper ends at once, with no further accept line.
TEST(HelperFaults, TerminateDuringADescriptorShortageEndsQuietly) {
    if (kSanitizedBuild) {
        GTEST_SKIP() << kSanitizedSkip;
    }
    RunningHelper run(FewDescriptors());
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const std::vector<int> clients = ExhaustDescriptors(run);
    ASSERT_FALSE(clients.empty()) << run.helper->log();
    std::this_thread::sleep_for(250ms);  // a few retries

    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(run.terminate(5s), 0);
    EXPECT_LT(Since(sent), 1s);
    for (const int fd : clients) {
        ::close(fd);
    }
    const std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "HttpServerListener::handleAccept"), 1U) << log;
    EXPECT_EQ(log.find("Bad file descriptor"), std::string::npos) << log;
    EXPECT_NE(log.find("Tesmaro External Web Browser Helper exiting [0]\n"), std::string::npos);
}

// A desktop session hands out a soft limit of 1024 descriptors or less; the helper, a server,
// raises its own soft limit to the hard limit at start.
TEST(HelperFaults, HelperRaisesItsSoftDescriptorLimitToTheHardLimit) {
    helper_process::HelperOptions options;
    options.maxDescriptors = 2048;
    options.softDescriptors = 256;
    RunningHelper run(options);
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_EQ(run.helper->softDescriptorLimit(), 2048L);
    EXPECT_EQ(run.terminate(5s), 0);
}

// 1,100 connections that never send a byte, against a helper whose hard limit is 1024: they take
// every descriptor, and the token request waits in the backlog. At the helper's own read deadline
// (30 s, the real default) the idle connections are closed, silently, and the token request is
// answered within the deadline and a second of being sent.
TEST(HelperFaults, IdleConnectionsBeyondTheDescriptorLimitGoAtTheDeadline) {
    constexpr int kIdle = 1100;
    constexpr auto kDeadline = 30s;
    if (kSanitizedBuild) {
        GTEST_SKIP() << "waits out the helper's real 30 s read deadline without free "
                        "descriptors; runs in the optimised build";
    }
    if (helper_process::RaiseDescriptorLimit() < kIdle + 200) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kIdle << " connections";
    }
    helper_process::HelperOptions options;
    options.maxDescriptors = 1024;
    RunningHelper run(options);
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_EQ(run.helper->softDescriptorLimit(), 1024L);

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = helper_process::ConnectLoopback(helper_process::kHelperPort);
        ASSERT_GE(fd, 0) << i;
        idle.push_back(fd);
    }
    run.helper->waitForLog("accept failed: 'Too many open files'", 10s);
    ASSERT_EQ(Count(run.helper->log(), "accept failed: 'Too many open files'"), 1U)
        << run.helper->log();

    std::chrono::microseconds took{};
    const std::string answer = Fetch(kTokenTarget, kDeadline + 10s, &took);
    EXPECT_NE(answer.find("HTTP/1.1 302 Found\r\n"), std::string::npos) << run.helper->log();
    EXPECT_LT(took, kDeadline + 1s);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(token->GetCookieValue(), std::string("tok3n"));

    for (const int fd : idle) {
        ::close(fd);
    }
    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    // Idle connections are no fault: not one line for them.
    EXPECT_EQ(log.find("read failed"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "accept failed"), 1U) << log;
    helper_process::PrintReliability(
        {"descriptor limit 1024, 1100 idle connections held, then the token", "1100 + 1", "1 token",
         "0",
         Fixed(std::chrono::duration<double>(took).count(), 1) +
             " to the token (read deadline 30 s)",
         "-", "-", "-"});
}

// 400 connections each send a header and all but the last byte of the largest body the helper
// reads (1 KiB), then stall. The helper holds them until its read deadline (30 s, the real
// default) has passed; then it closes every connection, with no answer and one rate-limited line,
// its resident size comes back to within 2 MiB of the start, and the token path works.
TEST(HelperFaults, StalledBodiesAreLetGoAtTheReadDeadline) {
    constexpr std::size_t kConnections = 400;
    constexpr std::size_t kBody = 1024;
    constexpr auto kDeadline = 30s;
    if (kSanitizedBuild) {
        GTEST_SKIP() << "waits out the helper's real 30 s read deadline and bounds its resident "
                        "size; runs in the optimised build";
    }
    if (helper_process::RaiseDescriptorLimit() < kConnections + 100) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kConnections << " connections";
    }
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const long rssStart = run.helper->residentKiB().value_or(0);

    const std::string bytes = StalledClients::stalledRequest(
        "POST /api/sso/x HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nContent-Length: " +
            std::to_string(kBody) + "\r\n\r\n",
        kBody);
    StalledClients clients(helper_process::kHelperPort, kConnections);
    ASSERT_TRUE(clients.connected());
    const auto started = std::chrono::steady_clock::now();
    while (clients.sentAll() < clients.size() && Since(started) < kDeadline - 5s) {
        if (!clients.sendSome(bytes)) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(clients.sentAll(), clients.size()) << "the bodies took too long to send";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(clients.collectClosed(), 0U) << "a body within the limit was not waited for";
    long rssPeak = 0;
    std::size_t closed = 0;
    while (closed < clients.size() && Since(started) < kDeadline + 15s) {
        rssPeak = std::max(rssPeak, run.helper->residentKiB().value_or(0));
        closed = clients.collectClosed();
        std::this_thread::sleep_for(20ms);
    }
    const double closedAfter = std::chrono::duration<double>(Since(started)).count();
    EXPECT_EQ(closed, clients.size());
    EXPECT_GE(closedAfter, std::chrono::duration<double>(kDeadline).count() - 1.0);
    std::this_thread::sleep_for(100ms);
    const long rssAfter = run.helper->residentKiB().value_or(0);
    EXPECT_LT(rssAfter - rssStart, 2 * 1024) << rssStart << " -> " << rssAfter << " KiB";

    EXPECT_NE(Fetch(kTokenTarget, 5s).find("HTTP/1.1 302 Found\r\n"), std::string::npos);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    // All ran out together: one line, or two where they straddled a second.
    EXPECT_GE(Count(log, "read failed: The socket was closed due to a timeout"), 1U) << log;
    EXPECT_LE(Count(log, "read failed: "), 2U) << log;
    helper_process::PrintReliability(
        {"400 stalled bodies (header + 1 KiB - 1), then the token", "400 + 1", "1 token", "0",
         Fixed(closedAfter, 1) + " to the last close (read deadline 30 s)", "-",
         std::to_string(rssStart) + " / " + std::to_string(rssAfter) + " (peak " +
             std::to_string(rssPeak) + ")",
         "-"});
}

// The helper's routes take no body: 400 connections that each announce a 1 MiB body and send
// 64 KiB of it are closed at once, without an answer and with one rate-limited line, and the
// helper never holds their bodies (a string body is reserved at its announced length, so each
// would otherwise cost up to 1 MiB until the read deadline). A body within the limit is read.
TEST(HelperFaults, BodiesOverTheLimitAreRefusedAtOnce) {
    constexpr std::size_t kConnections = 400;
    constexpr std::size_t kAnnounced = 1U << 20U;
    if (helper_process::RaiseDescriptorLimit() < kConnections + 100) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kConnections << " connections";
    }
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const long rssStart = run.helper->residentKiB().value_or(0);

    const std::string head =
        "POST /api/sso/x HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nContent-Length: " +
        std::to_string(kAnnounced) + "\r\n\r\n";
    const std::string bytes = head + std::string(64 * 1024, 'b');
    StalledClients clients(helper_process::kHelperPort, kConnections);
    ASSERT_TRUE(clients.connected());
    const auto started = std::chrono::steady_clock::now();
    long rssPeak = rssStart;
    std::size_t closed = 0;
    while (closed < clients.size() && Since(started) < 10s) {
        clients.sendSome(bytes);
        rssPeak = std::max(rssPeak, run.helper->residentKiB().value_or(0));
        closed = clients.collectClosed();
        std::this_thread::sleep_for(2ms);
    }
    const auto took = Since(started);
    EXPECT_EQ(closed, clients.size()) << "connections with a body over the limit stayed open";
    EXPECT_LT(took, 10s);
    EXPECT_LT(rssPeak - rssStart, 16 * 1024) << rssStart << " -> peak " << rssPeak << " KiB";

    // The largest body the helper reads still gets its answer (404: no route takes a POST).
    const std::string within = RawHttp::Exchange(
        helper_process::kHelperPort,
        "POST /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nContent-Length: 1024\r\n\r\n" +
            std::string(1024, 'b'));
    EXPECT_EQ(within.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0U) << within;
    EXPECT_NE(Fetch(kTokenTarget, 5s).find("HTTP/1.1 302 Found\r\n"), std::string::npos);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    EXPECT_GE(Count(log, "read failed: body limit exceeded"), 1U) << log;
    EXPECT_LE(Count(log, "read failed: "), 12U) << "not rate-limited\n" << log;
    helper_process::PrintReliability(
        {"400 bodies over the limit (1 MiB announced, 64 KiB sent)", "400 + 2", "1 token", "0",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
             " ms to the last close",
         "-", std::to_string(rssStart) + " (peak " + std::to_string(rssPeak) + ")", "-"});
}

// Holds count connections to the helper's port, each after sending bytes (none when empty), for
// about a second, then closes them all.
void HoldConnections(std::size_t count, const std::string& bytes, Helper& helper, long& rssHeld) {
    StalledClients clients(helper_process::kHelperPort, count);
    ASSERT_TRUE(clients.connected());
    const auto started = std::chrono::steady_clock::now();
    while (!bytes.empty() && clients.sentAll() < clients.size() && Since(started) < 10s) {
        if (!clients.sendSome(bytes)) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(clients.sentAll(), bytes.empty() ? 0U : clients.size());
    // Until the helper has accepted and read them all.
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        rssHeld = std::max(rssHeld, helper.residentKiB().value_or(0));
    }
    EXPECT_EQ(clients.collectClosed(), 0U) << "the helper closed idle connections";
}

// 1,000 connections each send 7 KiB of a request head (the header limit is 8 KiB), stay idle,
// and close. Once they are gone the helper has given back what they took: its resident size is
// within 1 MiB of what it was before they came, and the token path works. A first round of 1,000
// connections that send nothing comes before the figure is taken: the I/O loop keeps a record
// per socket it has had open at once, for reuse, and those records stay where they were made.
TEST(HelperFaults, MemoryComesBackAfterAThousandIdleConnectionsClose) {
    constexpr std::size_t kConnections = 1000;
    if (kSanitizedBuild) {
        GTEST_SKIP() << "bounds the helper's resident size; the sanitizers' own memory would "
                        "hide it; runs in the optimised build";
    }
    if (helper_process::RaiseDescriptorLimit() < kConnections + 100) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kConnections << " connections";
    }
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_TRUE(helper_process::IsHealthAnswer(Fetch("/health", 5s)));
    long rssHeld = 0;
    HoldConnections(kConnections, "", *run.helper, rssHeld);
    std::this_thread::sleep_for(500ms);
    const long rssBefore = run.helper->residentKiB().value_or(0);

    rssHeld = 0;
    HoldConnections(
        kConnections,
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nX-Pad: " + std::string(7 * 1024, 'p'),
        *run.helper, rssHeld);
    // The closes reach the helper's sessions one by one; give them a moment, bounded.
    long rssAfter = 0;
    const auto closing = std::chrono::steady_clock::now();
    do {
        std::this_thread::sleep_for(50ms);
        rssAfter = run.helper->residentKiB().value_or(0);
    } while (rssAfter - rssBefore >= 1024 && Since(closing) < 3s);
    EXPECT_GT(rssHeld - rssBefore, 4 * 1024) << "the heads never reached the helper";
    EXPECT_LT(rssAfter - rssBefore, 1024)
        << rssBefore << " -> " << rssHeld << " held -> " << rssAfter << " KiB";

    EXPECT_NE(Fetch(kTokenTarget, 5s).find("HTTP/1.1 302 Found\r\n"), std::string::npos);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token) << run.helper->log();
    EXPECT_EQ(token->GetResult(), -3);
    EXPECT_EQ(run.terminate(5s), 0);
    helper_process::PrintReliability({"1000 idle connections (7 KiB of a head each), then closed",
                                      "2000 + 2", "1 token", "0", "-", "-",
                                      std::to_string(rssBefore) + " / " + std::to_string(rssAfter) +
                                          " (held " + std::to_string(rssHeld) + ")",
                                      "-"});
}

}  // namespace
