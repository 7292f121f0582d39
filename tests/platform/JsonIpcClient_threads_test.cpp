/*
 * Tests CJsonIpcClient over real loopback sockets against AgentChannel, which plays the peer.
 * TestClient derives from the channel and records its callbacks under a mutex; a test acts on one
 * end, waits with waitUntil() until the expected callbacks are in, then takes the mutex and
 * compares. Connected builds such a pair in the order the handshake needs: listen, connect,
 * accept. The tests follow a channel's life: connecting, receiving, sending, use from several
 * threads, and closing, after which no callback may come.
 */
#include "platform/JsonIpcClient.h"
#include "platform/JsonIpcClientInternal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;
using Status = AgentChannel::Status;

// One message as the peer framed it; the defaulted comparison lets whole lists be checked with a
// single EXPECT_EQ.
struct Received {
    std::uint32_t id = 0;
    std::string payload;
    bool operator==(const Received&) const = default;
};

// A channel whose callbacks only record what happened. Like every derived class it starts
// receiving at the end of its constructor (unless told not to) and closes first in its destructor.
class TestClient : public CJsonIpcClient {
public:
    struct Options {
        std::chrono::milliseconds connectTimeout = kJsonIpcConnectTimeout;
        bool startReceiving = true;
        bool echo = false;  // answer each message with the same payload and id + 100
    };

    TestClient(std::uint16_t port, ResultCode& result) : TestClient(port, Options{}, result) {}
    TestClient(std::uint16_t port, const Options& options, ResultCode& result)
        : CJsonIpcClient(port, ConnectOptions(options), result), echo(options.echo) {
        // Receiving starts only here, once the members of this class exist, because a callback may
        // arrive at once and uses the mutex, the vectors and echo. A failed connection is left
        // alone.
        if (result == 0 && options.startReceiving) {
            StartReceiving();
        }
    }
    // Close() has to run while this class is still whole. Left to the base destructor, a late
    // callback could touch the mutex and vectors after they were destroyed.
    ~TestClient() override { Close(); }

    using CJsonIpcClient::SendMsg;
    using CJsonIpcClient::StartReceiving;

    // Closes and notes that Close() has returned: any callback after that is counted as a fault.
    void closeAndMark() {
        // The flag is set only after Close() has returned, so callbacks that finish while it is
        // still closing are legitimate and are not counted.
        Close();
        closeReturned = true;
    }

    // Waits until done() holds and returns false if the time runs out first. The predicate runs
    // with the mutex held, so it may read the recorded members directly but must not lock the
    // mutex itself.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, done);
    }

    std::mutex mutex;  // guards every member below
    std::condition_variable changed;
    std::vector<Received> messages;
    std::vector<std::uint32_t> completed;
    std::vector<std::uint32_t> failed;
    int receiveErrors = 0;
    // A set, so its size tells how many different threads have delivered callbacks.
    std::set<std::thread::id> callbackThreads;
    // Atomic because record() raises it before it takes the mutex.
    std::atomic<int> callbacksAfterClose{0};

protected:
    void OnMsgReceived(std::uint32_t id, const std::uint8_t* data, std::uint32_t length) override {
        // The bytes are copied with their explicit length, so payloads with embedded zero bytes
        // stay complete.
        std::string payload(reinterpret_cast<const char*>(data), length);
        record([&] { messages.push_back({id, payload}); });
        // The echo is sent after record() has let go of the mutex, so SendMsg() is never called
        // from here with the test's lock held.
        if (echo) {
            SendMsg(id + 100, payload);
        }
    }
    void OnIpcSendComplete(std::uint32_t id) override {
        record([&] { completed.push_back(id); });
    }
    void OnIpcSendError(std::uint32_t id) override {
        record([&] { failed.push_back(id); });
    }
    void OnIpcReceiveError() override {
        record([&] { ++receiveErrors; });
    }

private:
    // The connection as every client makes it, with the test's time-out.
    static JsonIpcConnectOptions ConnectOptions(const Options& options) {
        // The function is static because it is called in the constructor's initializer list,
        // before the base class and the members exist.
        JsonIpcConnectOptions connect;
        connect.connectTimeout = options.connectTimeout;
        return connect;
    }

    // Every callback passes through here: it checks for lateness, notes its thread and applies its
    // change under the mutex, then wakes waiters. The notification comes after the lock is
    // released, so a woken waiter can take the mutex straight away.
    void record(const std::function<void()>& change) {
        if (closeReturned) {
            ++callbacksAfterClose;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            callbackThreads.insert(std::this_thread::get_id());
            change();
        }
        changed.notify_all();
    }

    // Constant after construction, so the callback thread can read it without the mutex.
    const bool echo;
    std::atomic<bool> closeReturned{false};
};

// A listening agent and a connected client, the agent having accepted.
struct Connected {
    // The agent must listen before the client is made, since the client connects in its
    // constructor. That works before accept() is called because the system completes the handshake
    // for a listening socket by itself.
    explicit Connected(TestClient::Options options = {}) {
        boost::system::error_code ec;
        agent = std::make_unique<AgentChannel>(ec);
        EXPECT_FALSE(ec) << ec.message();
        // Starts as a failure value, so a constructor that never set the result would not pass for
        // success.
        ResultCode result = -1;
        client = std::make_unique<TestClient>(agent->port(), options, result);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(agent->accept(5s), Status::kOk);
    }
    // Declared before the client, so it is destroyed after it: the client closes while its peer
    // still exists.
    std::unique_ptr<AgentChannel> agent;
    std::unique_ptr<TestClient> client;
};

// Makes a repeatable payload in which byte i is (i * 131 + seed) modulo 256. With seed 3 it begins
// 3, 134, 9. Since 131 is odd, the values repeat only after 256 bytes and include zero, so lost,
// shifted or swapped bytes show up in a comparison.
std::string Pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>((i * 131 + seed) & 0xFFU);
    }
    return text;
}

// Binding to port 0 lets the system choose a free port. The acceptor is closed on return, so a
// connection to that port is refused instead of being left waiting.
std::uint16_t ClosedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

// ---- connecting ----

TEST(JsonIpcClientConnect, PortZeroIsInvalidArgument) {
    // Starts as success, so the test passes only if the constructor stores the error.
    ResultCode result = 0;
    TestClient client(0, result);
    EXPECT_EQ(result, RuntimeResult::kInvalidArgument);
}

TEST(JsonIpcClientConnect, RefusedConnectionFailsQuickly) {
    const std::uint16_t port = ClosedPort();
    const auto start = std::chrono::steady_clock::now();
    ResultCode result = 0;
    TestClient client(port, result);
    EXPECT_EQ(result, RuntimeResult::kConnectFailed);
    // A refusal must be reported when it arrives and not only when the connect time-out has run
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    client.SendMsg(0, "nobody listens");  // a failed channel accepts calls and does nothing
}

// A listener with a backlog of 0 and one connection waiting in it leaves the next connection
// attempt unanswered: the handshake never completes.
struct FullBacklog {
    // The io_context is declared first because both sockets refer to it while they are built and
    // destroyed.
    FullBacklog() : acceptor(io), filler(io) {
        const boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::loopback(), 0);
        acceptor.open(any.protocol());
        acceptor.bind(any);
        acceptor.listen(0);
        // This connection is never accepted, so it keeps the only waiting place occupied for as
        // long as the object lives.
        filler.connect(acceptor.local_endpoint());
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket filler;
};

// Connects to a listener whose backlog is full, so that the connection is never answered: the
// result and how long the constructor took.
struct UnansweredConnect {
    ResultCode result = 0;
    std::chrono::steady_clock::duration elapsed{};
};

// The backlog object lives until the function returns, so the listener stays full during the whole
// attempt. The time is taken right after construction and leaves out the teardown.
UnansweredConnect ConnectUnanswered(std::chrono::milliseconds connectTimeout) {
    FullBacklog backlog;
    TestClient::Options options;
    options.connectTimeout = connectTimeout;
    UnansweredConnect outcome;
    const auto start = std::chrono::steady_clock::now();
    TestClient client(backlog.acceptor.local_endpoint().port(), options, outcome.result);
    outcome.elapsed = std::chrono::steady_clock::now() - start;
    return outcome;
}

TEST(JsonIpcClientConnect, UnansweredConnectionTimesOut) {
    const UnansweredConnect outcome = ConnectUnanswered(300ms);
    EXPECT_EQ(outcome.result, RuntimeResult::kTimeout);
    // The lower bound shows that the attempt really waited; the upper one is generous so that a
    // busy machine does not fail the test.
    EXPECT_GE(outcome.elapsed, 300ms);
    EXPECT_LT(outcome.elapsed, 3s);
}

TEST(JsonIpcClientConnect, ConnectTimeOutIsCappedAtFiveSeconds) {
    // Asks for 60 seconds, yet the constructor must give up after about five. The window from 4.5
    // to 7 seconds tells the cap from both an early failure and the requested time.
    const UnansweredConnect outcome = ConnectUnanswered(60s);
    EXPECT_EQ(outcome.result, RuntimeResult::kTimeout);
    EXPECT_GE(outcome.elapsed, 4500ms);
    EXPECT_LT(outcome.elapsed, 7s);
}

// ---- receiving ----

TEST(JsonIpcClientReceive, FramesOfEverySizeArriveWhole) {
    // Covers an empty payload, the largest id, the largest allowed payload and one with zero
    // bytes. The explicit length 11 keeps the leading and trailing zero, where a plain C string
    // would end at the first one.
    const std::vector<Received> frames = {
        {0, ""},
        {0, "x"},
        {1, "{\"browserCmd\":0,\"url\":\"https://login.example/start\"}"},
        {0xFFFFFFFFU, std::string("\0\xff\x01 binary\0", 11)},
        {7, Pattern(kJsonIpcMaxPayload, 3)},
        {0, Pattern(70000, 5)},
    };
    Connected c;
    for (const auto& frame : frames) {
        ASSERT_EQ(c.agent->writeFrame(frame.id, frame.payload, 5s), Status::kOk);
    }
    // Waiting for the count alone is enough, since the comparison that follows checks ids,
    // contents and order together.
    ASSERT_TRUE(c.client->waitUntil([&] { return c.client->messages.size() == frames.size(); }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    EXPECT_EQ(c.client->messages, frames);
    EXPECT_EQ(c.client->receiveErrors, 0);
}

TEST(JsonIpcClientReceive, SplitAndJoinedFramesAreReassembled) {
    const std::vector<Received> frames = {{0, "{\"browserCmd\":-3}"}, {2, ""}, {0, "abc"}};
    // The three frames are laid end to end, so a write may cut anywhere, inside a header or a
    // payload, or carry several frames at once.
    std::string wire;
    for (const auto& frame : frames) {
        wire += AgentChannel::encodeFrame(frame.id, frame.payload);
    }
    const struct {
        const char* name;
        std::size_t chunk;  // bytes per write
    } cases[] = {{"byte by byte", 1}, {"three bytes", 3}, {"all in one write", wire.size()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected link;
        // In the last case the chunk is the whole wire, so the loop writes once and does not
        // sleep. With one byte per write, the receiver has to keep partial headers and payloads
        // across reads.
        for (std::size_t at = 0; at < wire.size(); at += c.chunk) {
            ASSERT_EQ(link.agent->writeRaw(std::string_view(wire).substr(at, c.chunk), 5s),
                      Status::kOk);
            if (c.chunk < wire.size()) {
                std::this_thread::sleep_for(1ms);  // let each piece arrive on its own
            }
        }
        ASSERT_TRUE(link.client->waitUntil([&] { return link.client->messages.size() == 3; }));
        std::lock_guard<std::mutex> lock(link.client->mutex);
        EXPECT_EQ(link.client->messages, frames);
    }
}

TEST(JsonIpcClientReceive, MessagesWaitForStartReceiving) {
    TestClient::Options options;
    options.startReceiving = false;
    Connected c(options);
    ASSERT_EQ(c.agent->writeFrame(0, "early", 5s), Status::kOk);
    // The frame has been written, but no callback may come before receiving is started. This wait
    // is expected to run out, so it is kept to 200 ms.
    EXPECT_FALSE(c.client->waitUntil([&] { return !c.client->messages.empty(); }, 200ms));
    c.client->StartReceiving();
    c.client->StartReceiving();  // a second call changes nothing
    ASSERT_TRUE(c.client->waitUntil([&] { return !c.client->messages.empty(); }));
    ASSERT_EQ(c.agent->writeFrame(0, "late", 5s), Status::kOk);
    ASSERT_TRUE(c.client->waitUntil([&] { return c.client->messages.size() == 2; }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    EXPECT_EQ(c.client->messages, (std::vector<Received>{{0, "early"}, {0, "late"}}));
}

// A peer that closes is reported as a receive error even when it stops exactly between two frames.
// Frames that were complete before the break are still delivered, while those behind a bad length
// are not: in the second case the good frame in front counts and the one after it is dropped.
TEST(JsonIpcClientReceive, BrokenStreamGivesOneReceiveErrorAndReadingStops) {
    const std::string good = AgentChannel::encodeFrame(0, "ok");
    const struct {
        const char* name;
        std::string wire;
        bool closeAfter;
        std::size_t messagesBefore;
    } cases[] = {
        {"length one above the limit", AgentChannel::encodeHeader(0, kJsonIpcMaxPayload + 1) + good,
         false, 0},
        {"length 0xFFFFFFFF after a good frame",
         good + AgentChannel::encodeHeader(0, 0xFFFFFFFFU) + good, false, 1},
        {"closed after a whole frame", good, true, 1},
        {"closed inside the header", good + AgentChannel::encodeHeader(0, 4).substr(0, 5), true, 1},
        {"closed inside the payload", AgentChannel::encodeHeader(0, 10) + "1234", true, 0},
        {"closed at once", "", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Connected link;
        ASSERT_EQ(link.agent->writeRaw(c.wire, 5s), Status::kOk);
        if (c.closeAfter) {
            link.agent->closeClient();
        }
        // Waits for the first error only; the exact count is checked after the pause below, when a
        // repeated report would have arrived.
        ASSERT_TRUE(link.client->waitUntil([&] { return link.client->receiveErrors > 0; }));
        // Give a second error or a frame after the violation time to show up.
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lock(link.client->mutex);
        EXPECT_EQ(link.client->receiveErrors, 1);
        EXPECT_EQ(link.client->messages.size(), c.messagesBefore);
    }
}

// ---- sending ----

TEST(JsonIpcClientSend, FramesGoOutWholeInOrderWithCompletions) {
    const std::vector<Received> frames = {
        {0, "{\"result\":0}"}, {0, ""}, {5, Pattern(kJsonIpcMaxPayload, 1)}, {0, "last"}};
    Connected c;
    // All four frames are queued before the agent reads the first, so their order on the wire
    // comes from the channel and not from the test's pace.
    for (const auto& frame : frames) {
        c.client->SendMsg(frame.id, frame.payload);
    }
    for (const auto& expected : frames) {
        AgentChannel::Frame got;
        ASSERT_EQ(c.agent->readFrame(got, 5s), Status::kOk);
        EXPECT_EQ(got.id, expected.id);
        EXPECT_EQ(got.payload, expected.payload);
    }
    // A completion may be reported later than the peer reads the frame, so the test has to wait
    // for the callbacks separately.
    ASSERT_TRUE(c.client->waitUntil([&] { return c.client->completed.size() == frames.size(); }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    EXPECT_EQ(c.client->completed, (std::vector<std::uint32_t>{0, 0, 5, 0}));
    EXPECT_TRUE(c.client->failed.empty());
}

TEST(JsonIpcClientSend, OversizePayloadFailsAndNothingIsWritten) {
    Connected c;
    // One byte over the limit. The frame must be rejected before any of its header goes out, or
    // the agent would not find frame 8 at the start of the stream.
    c.client->SendMsg(7, std::string(kJsonIpcMaxPayload + 1, 'a'));
    c.client->SendMsg(8, "after");
    AgentChannel::Frame got;
    ASSERT_EQ(c.agent->readFrame(got, 5s), Status::kOk);
    EXPECT_EQ(got.id, 8U);
    EXPECT_EQ(got.payload, "after");
    ASSERT_TRUE(c.client->waitUntil([&] { return c.client->completed.size() == 1; }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    // Failure 7 is checked without a wait of its own, so it must have been reported by the time
    // send 8 completes.
    EXPECT_EQ(c.client->failed, (std::vector<std::uint32_t>{7}));
    EXPECT_EQ(c.client->completed, (std::vector<std::uint32_t>{8}));
}

TEST(JsonIpcClientSend, QueueIsBoundedWhileThePeerDoesNotRead) {
    constexpr std::uint32_t kFrames = 32;  // 32 MiB: far beyond the queue and socket buffers
    Connected c;
    for (std::uint32_t id = 0; id < kFrames; ++id) {
        c.client->SendMsg(id, Pattern(kJsonIpcMaxPayload, id));
    }
    // Nothing is read until a send has failed, which proves that the bound was reached and not
    // merely that the peer was slow.
    ASSERT_TRUE(c.client->waitUntil([&] { return !c.client->failed.empty(); }));

    // Now read everything that was admitted; each frame must arrive whole, in order.
    std::vector<std::uint32_t> received;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        AgentChannel::Frame got;
        const Status status = c.agent->readFrame(got, 300ms);
        // A time-out only means that no frame is ready at the moment. The loop ends when, in
        // addition, all 32 sends have been reported as completed or failed; until then it goes on
        // reading, up to the deadline.
        if (status == Status::kTimeout) {
            std::lock_guard<std::mutex> lock(c.client->mutex);
            if (c.client->completed.size() + c.client->failed.size() == kFrames) {
                break;
            }
            continue;
        }
        ASSERT_EQ(status, Status::kOk);
        EXPECT_EQ(got.payload, Pattern(kJsonIpcMaxPayload, got.id)) << got.id;
        received.push_back(got.id);
    }
    {
        std::lock_guard<std::mutex> lock(c.client->mutex);
        EXPECT_EQ(c.client->completed.size() + c.client->failed.size(), kFrames);
        // Completed ids must equal the ids the agent read, in the same order: no frame is reported
        // as sent but lost, and none arrives unreported.
        EXPECT_EQ(c.client->completed, received);
        // Admitted frames never exceed the bound plus what the kernel holds.
        EXPECT_GE(c.client->failed.size(), 10U);
        // A frame reported as failed must not have reached the peer, or a caller that sends it
        // again would deliver it twice.
        for (const auto id : c.client->failed) {
            EXPECT_EQ(std::count(received.begin(), received.end(), id), 0) << id;
        }
    }
    // Once drained, the queue takes frames again.
    c.client->SendMsg(99, "again");
    AgentChannel::Frame got;
    ASSERT_EQ(c.agent->readFrame(got, 5s), Status::kOk);
    EXPECT_EQ(got.id, 99U);
}

TEST(JsonIpcClientSend, PeerGoneGivesSendErrorsNotSigpipe) {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_DFL);  // a write that raised SIGPIPE would end this process
#endif
    Connected c;
    c.agent->closeClient();
    // The first writes may still be accepted by the kernel; the reset makes later ones fail.
    std::uint32_t sent = 0;
    // Sends one frame at a time and waits for its outcome, so after frame n exactly n + 1 outcomes
    // are in. The loop stops at the first failure, which leaves that frame's id in sent.
    for (; sent < 50; ++sent) {
        c.client->SendMsg(sent, Pattern(1000, sent));
        ASSERT_TRUE(c.client->waitUntil(
            [&] { return c.client->completed.size() + c.client->failed.size() == sent + 1; }));
        std::lock_guard<std::mutex> lock(c.client->mutex);
        if (!c.client->failed.empty()) {
            break;
        }
    }
    // The loop counter reaches 50 only if no send failed, so this also guards the use of sent as
    // the failed id below.
    ASSERT_LT(sent, 50U);
    // Once the stream is broken every later send fails as well.
    c.client->SendMsg(1000, "x");
    c.client->SendMsg(1001, "y");
    // Three failures are expected: the one that ended the loop and the two sends after it.
    ASSERT_TRUE(c.client->waitUntil([&] { return c.client->failed.size() == 3; }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    EXPECT_EQ(c.client->failed, (std::vector<std::uint32_t>{sent, 1000, 1001}));
}

// ---- threads ----

TEST(JsonIpcClientThreads, SendsFromManyThreadsKeepTheirOrderAndArriveWhole) {
    // 8 threads with 250 frames each make 2000 frames. The thread number travels as the frame id
    // and the sequence number at the start of the payload.
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kPerThread = 250;
    Connected c;
    std::vector<std::thread> senders;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        senders.emplace_back([&c, t] {
            for (std::uint32_t seq = 0; seq < kPerThread; ++seq) {
                // Lengths vary so that a torn frame would shift every frame after it.
                c.client->SendMsg(t, std::to_string(seq) + ":" + Pattern(seq % 97, t + seq));
            }
        });
    }
    // Holds the sequence number expected next from each thread. Frames of different threads may
    // mix freely, but those of one thread must arrive in the order it sent them.
    std::vector<std::uint32_t> next(kThreads, 0);
    for (std::uint32_t n = 0; n < kThreads * kPerThread; ++n) {
        AgentChannel::Frame got;
        ASSERT_EQ(c.agent->readFrame(got, 10s), Status::kOk) << n;
        ASSERT_LT(got.id, kThreads);
        const std::uint32_t seq = next[got.id]++;
        // The payload is rebuilt from id and sequence number. For sequence 100 that is "100:"
        // followed by 3 pattern bytes, as 100 % 97 is 3.
        ASSERT_EQ(got.payload, std::to_string(seq) + ":" + Pattern(seq % 97, got.id + seq));
    }
    for (auto& sender : senders) {
        sender.join();
    }
    ASSERT_TRUE(
        c.client->waitUntil([&] { return c.client->completed.size() == kThreads * kPerThread; }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    EXPECT_TRUE(c.client->failed.empty());
}

TEST(JsonIpcClientThreads, CallbacksRunOnOneChannelThreadAndMaySend) {
    TestClient::Options options;
    // With echo on, each send is made from inside OnMsgReceived, so this would hang or fail if a
    // callback could not call SendMsg().
    options.echo = true;
    Connected c(options);
    for (std::uint32_t id = 0; id < 3; ++id) {
        ASSERT_EQ(c.agent->writeFrame(id, "ping " + std::to_string(id), 5s), Status::kOk);
    }
    for (std::uint32_t id = 0; id < 3; ++id) {
        AgentChannel::Frame got;
        ASSERT_EQ(c.agent->readFrame(got, 5s), Status::kOk);
        EXPECT_EQ(got.id, id + 100);
        EXPECT_EQ(got.payload, "ping " + std::to_string(id));
    }
    ASSERT_TRUE(c.client->waitUntil([&] { return c.client->completed.size() == 3; }));
    std::lock_guard<std::mutex> lock(c.client->mutex);
    EXPECT_EQ(c.client->completed, (std::vector<std::uint32_t>{100, 101, 102}));
    // Receive and send callbacks have both run by now, so a single recorded thread means that the
    // two kinds share it and can never overlap.
    ASSERT_EQ(c.client->callbackThreads.size(), 1U);
    EXPECT_NE(*c.client->callbackThreads.begin(), std::this_thread::get_id());
}

// ---- closing ----

TEST(JsonIpcClientClose, NoCallbackAfterCloseWhileTrafficIsInFlight) {
    // The rounds differ in how long traffic runs before the close: 0, 5, 10, 15 and 20 ms after
    // the wait below, so that Close() meets the channel in different states.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        TestClient::Options options;
        options.echo = true;
        Connected c(options);
        // The agent floods the client and never reads, so sends pile up too.
        std::atomic<bool> stop{false};
        std::thread agent([&] {
            const std::string frame = AgentChannel::encodeFrame(0, Pattern(4000, 9));
            for (int n = 0; n < 20000 && !stop; ++n) {
                // Ends the thread once the client has closed the connection or a write has been
                // stuck for two seconds.
                if (c.agent->writeRaw(frame, 2s) != Status::kOk) {
                    break;
                }
            }
        });
        std::vector<std::thread> senders;
        for (int t = 0; t < 3; ++t) {
            senders.emplace_back([&] {
                for (int n = 0; n < 3000 && !stop; ++n) {
                    c.client->SendMsg(1, Pattern(1500, 1));
                }
            });
        }
        // Makes sure messages are really flowing before the channel is closed, even in the round
        // with no extra delay.
        ASSERT_TRUE(c.client->waitUntil([&] { return c.client->messages.size() > 10; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
        // The sender threads are still calling SendMsg() at this point, so Close() has to work
        // while other threads send. Their later calls must not cause callbacks either.
        c.client->closeAndMark();
        c.client->closeAndMark();  // idempotent
        c.client->SendMsg(2, "after close");
        std::this_thread::sleep_for(50ms);  // a late callback would show up here
        stop = true;
        for (auto& sender : senders) {
            sender.join();
        }
        agent.join();
        EXPECT_EQ(c.client->callbacksAfterClose.load(), 0);
        // The client is destroyed only after the senders are joined, because they use it until
        // they end. Its destructor calls Close() once more.
        c.client.reset();
    }
}

TEST(JsonIpcClientClose, DestroyingAnOpenChannelWhileThePeerWrites) {
    Connected c;
    for (int n = 0; n < 50; ++n) {
        ASSERT_EQ(c.agent->writeFrame(0, Pattern(2000, 2), 5s), Status::kOk);
        c.client->SendMsg(0, "answer");
    }
    // Incoming frames and queued answers may both be unfinished here; destruction must neither
    // hang nor wait for the peer to read.
    c.client.reset();  // Close() inside the destructor joins the thread
    // The agent sees the connection end.
    AgentChannel::Frame got;
    Status status = Status::kOk;
    // At most 50 answers can be on the way, so 100 reads are enough to get past them and reach the
    // end of the stream. How many answers still arrive is left open.
    for (int n = 0; n < 100 && status == Status::kOk; ++n) {
        status = c.agent->readFrame(got, 5s);
    }
    EXPECT_EQ(status, Status::kClosed);
}

}  // namespace
