// Faults around the helper process, each played against the built helper: the agent's channel
// closing, an agent that stops reading, malformed and oddly split frames, the fixed port taken,
// browsers that fail, too few descriptors, and HTTP clients that vanish mid-answer.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "platform/JsonIpcClient.h"
#include "tests/support/ProcessHarness.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/StalledClients.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace harness;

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
        RunningHelper run(harness::WithEnv({"BROWSER=" + browser, "TSM_LOG_VERBOSE=1"}));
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

    RunningHelper run(harness::WithEnv({harness::AsanOptionsForMemoryBounds()}));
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
        EXPECT_TRUE(harness::IsHealthAnswer(answer)) << sent << ": " << answer;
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
    harness::PrintReliability(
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
    RunningHelper run(harness::WithEnv({"TSM_LOG_VERBOSE=1"}));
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

// After the token the server is gone; another program takes the port before the agent asks for
// a new login with -1. The start fails: -5, no browser. The failed server listens nowhere, so a
// second -1 tries again and fails the same way while the port is held; once it is free, -1
// starts the server and opens the browser (nothing is sent for -1).
TEST(HelperFaults, PortTakenBeforeCommandMinusOneAnswersMinusFiveWithoutBrowser) {
    ScratchDir dir;
    const std::string opened = dir.reserve("opened");
    const std::string browser = dir.writeRecordingBrowser(opened);
    RunningHelper run(harness::WithEnv({"BROWSER=" + browser}));
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_NE(Fetch(kTokenTarget, 5s).find("302 Found"), std::string::npos);
    const auto token = NextResult(run.agent);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->GetResult(), -3);

    int holder = harness::BindLoopback(harness::kHelperPort, true);
    ASSERT_GE(holder, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_EQ(run.agent.writeRaw(Operation(-1, kLoginUrl), 2s), Status::kOk);
        const auto failed = NextResult(run.agent);
        ASSERT_TRUE(failed) << run.helper->log();
        EXPECT_EQ(failed->GetResult(), -5);
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(ScratchDir::exists(opened)) << "the browser opened without a server";
    }
    ::close(holder);
    holder = -1;

    ASSERT_EQ(run.agent.writeRaw(Operation(-1, kLoginUrl), 2s), Status::kOk);
    EXPECT_TRUE(WaitForFile(opened, 5s)) << run.helper->log();
    EXPECT_FALSE(NextResult(run.agent, 300ms)) << "nothing is sent for a -1 that opened";
    EXPECT_TRUE(harness::IsHealthAnswer(Fetch("/health", 5s))) << "the new server answers";

    EXPECT_EQ(run.terminate(5s), 0);
    const std::string log = run.helper->log();
    EXPECT_EQ(Count(log, "Failed to bind acceptor: "), 2U) << log;
    EXPECT_EQ(Count(log, "ExternalBrowserSSOController::startHttpServer failed: 0xFF01000B"), 2U)
        << log;
    EXPECT_EQ(ScratchDir::read(opened), kLoginUrl + "\n");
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
        RunningHelper run(harness::WithEnv({"BROWSER=" + c.browser}));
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
        EXPECT_TRUE(harness::IsHealthAnswer(Fetch("/health", 5s)));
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
            const int fd = harness::ConnectLoopback(harness::kHelperPort);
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
    EXPECT_TRUE(harness::IsHealthAnswer(Fetch("/health", 5s))) << run.helper->log();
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
        const int fd = harness::ConnectLoopback(harness::kHelperPort);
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

harness::HelperOptions FewDescriptors() {
    harness::HelperOptions options;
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
    harness::PrintReliability(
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
    harness::HelperOptions options;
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
    if (harness::RaiseDescriptorLimit() < kIdle + 200) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kIdle << " connections";
    }
    harness::HelperOptions options;
    options.maxDescriptors = 1024;
    RunningHelper run(options);
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    EXPECT_EQ(run.helper->softDescriptorLimit(), 1024L);

    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = harness::ConnectLoopback(harness::kHelperPort);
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
    harness::PrintReliability({"descriptor limit 1024, 1100 idle connections held, then the token",
                               "1100 + 1", "1 token", "0",
                               Fixed(std::chrono::duration<double>(took).count(), 1) +
                                   " to the token (read deadline 30 s)",
                               "-", "-", "-"});
}

// 400 connections each send a header and 1 MiB - 1 of the 1 MiB body it announces, then stall.
// The helper holds the bodies until its read deadline (30 s, the real default) has passed; then
// it closes every connection, with no answer and one rate-limited line, its resident size comes
// back to within 2 MiB of the start, and the token path works.
TEST(HelperFaults, StalledBodiesAreLetGoAtTheReadDeadline) {
    constexpr std::size_t kConnections = 400;
    constexpr std::size_t kBody = 1U << 20U;
    constexpr auto kDeadline = 30s;
    if (kSanitizedBuild) {
        GTEST_SKIP() << "waits out the helper's real 30 s read deadline and bounds its resident "
                        "size; runs in the optimised build";
    }
    if (harness::RaiseDescriptorLimit() < kConnections + 100) {
        GTEST_SKIP() << "the descriptor limit does not allow " << kConnections << " connections";
    }
    RunningHelper run;
    ASSERT_TRUE(run.isReady()) << run.helper->log();
    const long rssStart = run.helper->residentKiB().value_or(0);

    const std::string bytes = StalledClients::stalledRequest(
        "POST /api/sso/x HTTP/1.1\r\nHost: 127.0.0.1:29786\r\nContent-Length: " +
            std::to_string(kBody) + "\r\n\r\n",
        kBody);
    StalledClients clients(harness::kHelperPort, kConnections);
    ASSERT_TRUE(clients.connected());
    const auto started = std::chrono::steady_clock::now();
    while (clients.sentAll() < clients.size() && Since(started) < kDeadline - 5s) {
        if (!clients.sendSome(bytes)) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(clients.sentAll(), clients.size()) << "the bodies took too long to send";
    long rssPeak = 0;
    std::size_t closed = 0;
    while (closed < clients.size() && Since(started) < kDeadline + 15s) {
        rssPeak = std::max(rssPeak, run.helper->residentKiB().value_or(0));
        closed = clients.collectClosed();
        std::this_thread::sleep_for(20ms);
    }
    const double closedAfter = std::chrono::duration<double>(Since(started)).count();
    EXPECT_EQ(closed, clients.size());
    std::this_thread::sleep_for(100ms);
    const long rssAfter = run.helper->residentKiB().value_or(0);
    EXPECT_GT(rssPeak - rssStart, static_cast<long>(kConnections * kBody / 1024 / 2))
        << "the bodies never reached the helper";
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
    harness::PrintReliability(
        {"400 stalled bodies (header + 1 MiB - 1), then the token", "400 + 1", "1 token", "0",
         Fixed(closedAfter, 1) + " to the last close (read deadline 30 s)", "-",
         std::to_string(rssStart) + " / " + std::to_string(rssAfter) + " (peak " +
             std::to_string(rssPeak) + ")",
         "-"});
}

}  // namespace
