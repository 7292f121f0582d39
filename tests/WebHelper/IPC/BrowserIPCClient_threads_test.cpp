#include "WebHelper/IPC/BrowserIPCClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CaptureLogger.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;
using Status = AgentChannel::Status;
using Lines = std::vector<std::string>;

// The lines logged, as on Linux. The one exception, under Wine: its TCP table names no owner of
// listening and accepted sockets, so the channel's peer check is unavailable and each channel
// says so with one 'E' line, which is left out here (on real Windows and on Linux there is none).
Lines Logged(const CaptureLogger& capture) {
    Lines lines = capture.lines();
#ifdef _WIN32
    std::erase_if(lines, [](const std::string& line) {
        return line.rfind(
                   "E CJsonIpcClient::CJsonIpcClient: Owner of the channel's own socket "
                   "unknown (the system's TCP table does not name this process",
                   0) == 0;
    });
#endif
    return lines;
}

// Records every callback as one short text, e.g. "op 0 https://login.example/" or "invalid".
class RecordingReceiver : public IBrowserIpcClientCB {
public:
    void OnReceivedBrowserOperation(const IBrowserOperationV2& operation) override {
        add("op " + std::to_string(operation.GetBrowserCmd()) + " " + operation.GetURL());
        IBrowserIpcClient* client = answerWith.load();
        if (client != nullptr) {
            CBrowserResult ready(WEB_HELPER_RESULT_READY);
            client->SendBrowserResult(ready);
        }
    }
    void OnReceivedInvalidBrowserOperation() override { add("invalid"); }
    void OnBrowserResultSendComplete() override { add("complete"); }
    void OnBrowserResultSendError() override { add("error"); }
    void OnIpcReceiveError() override { add("receiveError"); }

    bool waitFor(const std::string& event, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return std::find(events.begin(), events.end(), event) != events.end();
        });
    }
    Lines take() {
        std::lock_guard<std::mutex> lock(mutex);
        Lines out;
        out.swap(events);
        return out;
    }
    std::size_t count(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }

    // When set, every operation is answered with result 0 from inside the callback.
    std::atomic<IBrowserIpcClient*> answerWith{nullptr};
    // Set once the client is released: a callback after that is a fault.
    std::atomic<bool> released{false};
    std::atomic<int> callbacksAfterRelease{0};

private:
    void add(std::string event) {
        if (released) {
            ++callbacksAfterRelease;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    Lines events;
};

// Makes the channel's callbacks callable from the test.
class ExposedClient : public CBrowserIpcClient {
public:
    using CBrowserIpcClient::CBrowserIpcClient;
    using CBrowserIpcClient::OnIpcSendComplete;
    using CBrowserIpcClient::OnIpcSendError;
};

std::unique_ptr<AgentChannel> NewAgent() {
    boost::system::error_code ec;
    auto agent = std::make_unique<AgentChannel>(ec);
    EXPECT_FALSE(ec) << ec.message();
    return agent;
}

// A loopback port that was free a moment ago and has no listener now.
std::uint16_t ClosedPort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    const boost::asio::ip::tcp::endpoint any(boost::asio::ip::address_v4::loopback(), 0);
    boost::system::error_code ec;
    acceptor.open(any.protocol(), ec);
    if (!ec) {
        acceptor.bind(any, ec);
    }
    const boost::asio::ip::tcp::endpoint bound = ec ? any : acceptor.local_endpoint(ec);
    EXPECT_FALSE(ec) << ec.message();
    return bound.port();
}

// A registered client with its agent.
struct Registered {
    Registered() : agent(NewAgent()) {
        EXPECT_TRUE(RegisterBrowserIpcClient(agent->port(), &receiver, client));
        EXPECT_NE(client, nullptr);
        EXPECT_EQ(agent->accept(5s), Status::kOk);
    }
    ~Registered() { release(); }
    void release() {
        if (client != nullptr) {
            UnregisterBrowserIpcClient(client);
            client = nullptr;
            receiver.released = true;
        }
    }
    RecordingReceiver receiver;  // outlives the client
    std::unique_ptr<AgentChannel> agent;
    IBrowserIpcClient* client = nullptr;
};

TEST(BrowserIpcClient, DeliversOperationsAndSendsResultsWithoutLoggingTheToken) {
    CaptureLogger capture;
    Registered r;
    ASSERT_EQ(r.agent->writeFrame(0, R"({"browserCmd":0,"url":"https://login.example/start"})", 5s),
              Status::kOk);
    ASSERT_TRUE(r.receiver.waitFor("op 0 https://login.example/start"));

    CBrowserResult token(WEB_HELPER_RESULT_SSO_TOKEN);
    token.SetCookieValue("secret-token-4711");
    EXPECT_EQ(r.client->SendBrowserResult(token), 0);
    AgentChannel::Frame frame;
    ASSERT_EQ(r.agent->readFrame(frame, 5s), Status::kOk);
    EXPECT_EQ(frame.id, JSON_IPC_FROM_CLIENT_MSG);
    EXPECT_EQ(frame.payload, R"({"result":-3,"cookieValue":"secret-token-4711"})");
    ASSERT_TRUE(r.receiver.waitFor("complete"));
    r.release();
    EXPECT_EQ(r.receiver.take(), (Lines{"op 0 https://login.example/start", "complete"}));
    EXPECT_EQ(capture.countContaining("secret-token-4711"), 0U);
    EXPECT_TRUE(Logged(capture).empty()) << Logged(capture).front();
}

TEST(BrowserIpcClient, SecondRegistrationFailsAndLeavesTheFirstAlone) {
    CaptureLogger capture;
    Registered r;
    RecordingReceiver other;
    IBrowserIpcClient* second = r.client;  // overwritten with null
    EXPECT_FALSE(RegisterBrowserIpcClient(r.agent->port(), &other, second));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(Logged(capture),
              (Lines{"E CBrowserIpcClient::createSingletonInstance: CBrowserIpcClient instance "
                     "already initialized",
                     "E RegisterBrowserIpcClient: CBrowserIpcClient::createSingletonInstance "
                     "failed: 0xFEDB0008"}));
    // The first client still works both ways.
    ASSERT_EQ(r.agent->writeFrame(0, R"({"browserCmd":-3})", 5s), Status::kOk);
    ASSERT_TRUE(r.receiver.waitFor("op -3 "));
    CBrowserResult ready(WEB_HELPER_RESULT_READY);
    EXPECT_EQ(r.client->SendBrowserResult(ready), 0);
    AgentChannel::Frame frame;
    ASSERT_EQ(r.agent->readFrame(frame, 5s), Status::kOk);
    EXPECT_EQ(frame.payload, R"({"result":0})");
    EXPECT_TRUE(other.take().empty());
}

TEST(BrowserIpcClient, RegisterAfterUnregisterSucceeds) {
    CaptureLogger capture;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Registered r;
        ASSERT_NE(r.client, nullptr);
        CBrowserResult ready(WEB_HELPER_RESULT_READY);
        EXPECT_EQ(r.client->SendBrowserResult(ready), 0);
        AgentChannel::Frame frame;
        ASSERT_EQ(r.agent->readFrame(frame, 5s), Status::kOk);
        r.release();
        // Released means closed: the agent sees the end of the connection.
        EXPECT_EQ(r.agent->readFrame(frame, 5s), Status::kClosed);
    }
    EXPECT_TRUE(Logged(capture).empty());
}

TEST(BrowserIpcClient, ChannelFailureIsLoggedAtEachLevelAndLeavesNoInstance) {
    const struct {
        const char* name;
        std::uint16_t port;
        const char* code;
    } cases[] = {{"refused", ClosedPort(), "0xFE0A0002"}, {"port 0", 0, "0xFE0A0001"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLogger capture;
        RecordingReceiver receiver;
        IBrowserIpcClient* client = nullptr;
        EXPECT_FALSE(RegisterBrowserIpcClient(c.port, &receiver, client));
        EXPECT_EQ(client, nullptr);
        const std::string code = c.code;
        EXPECT_EQ(Logged(capture),
                  (Lines{"E CBrowserIpcClient::CBrowserIpcClient: CJsonIpcClient failed: " + code,
                         "E CBrowserIpcClient::createSingletonInstance: CBrowserIpcClient "
                         "failed: " +
                             code,
                         "E RegisterBrowserIpcClient: CBrowserIpcClient::createSingletonInstance "
                         "failed: " +
                             code}));
        EXPECT_TRUE(receiver.take().empty());
        // No instance was kept: registering with a live agent works.
        Registered r;
        EXPECT_NE(r.client, nullptr);
    }
}

TEST(BrowserIpcClient, UnregisteringNullOnlyLogs) {
    CaptureLogger capture;
    UnregisterBrowserIpcClient(nullptr);
    EXPECT_EQ(Logged(capture), (Lines{"E UnregisterBrowserIpcClient: Invalid parameter"}));
}

TEST(BrowserIpcClient, ClientThatIsNotTheInstanceIsDeletedAtOnce) {
    CaptureLogger capture;
    Registered r;
    auto agent = NewAgent();
    RecordingReceiver receiver;
    ResultCode result = -1;
    IBrowserIpcClient* loose = new CBrowserIpcClient(agent->port(), &receiver, result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(agent->accept(5s), Status::kOk);
    UnregisterBrowserIpcClient(loose);  // deleted: its agent sees the connection end
    AgentChannel::Frame frame;
    EXPECT_EQ(agent->readFrame(frame, 5s), Status::kClosed);
    // The instance and its count are untouched: a second registration still fails...
    IBrowserIpcClient* second = nullptr;
    EXPECT_FALSE(RegisterBrowserIpcClient(r.agent->port(), &receiver, second));
    // ...and the instance itself still works.
    CBrowserResult ready(WEB_HELPER_RESULT_READY);
    EXPECT_EQ(r.client->SendBrowserResult(ready), 0);
    ASSERT_EQ(r.agent->readFrame(frame, 5s), Status::kOk);
}

TEST(BrowserIpcClient, IncomingMessagesAreCheckedBeforeTheReceiverSeesThem) {
    const char* const fn = "E CBrowserIpcClient::OnMsgReceived: ";
    const struct {
        const char* name;
        std::uint32_t id;
        std::string payload;
        Lines events;
        Lines log;
    } cases[] = {
        {"id 1",
         1,
         R"({"browserCmd":0,"url":"https://a.example/"})",
         {},
         {std::string(fn) + "Unexpected message [id 1]"}},
        {"id 0xFFFFFFFF",
         0xFFFFFFFFU,
         "",
         {},
         {std::string(fn) + "Unexpected message [id 4294967295]"}},
        {"empty", 0, "", {"invalid"}, {std::string(fn) + "Invalid browser operation message"}},
        {"not json",
         0,
         "browserCmd=0",
         {"invalid"},
         {std::string(fn) + "Failed to deserialize browser operation message"}},
        {"fraction",
         0,
         R"({"browserCmd":1.5})",
         {"invalid"},
         {std::string(fn) + "Failed to deserialize browser operation message"}},
        {"url not a string",
         0,
         R"({"browserCmd":0,"url":1})",
         {"invalid"},
         {std::string(fn) + "Failed to deserialize browser operation message"}},
        {"valid without url", 0, R"({"browserCmd":-3})", {"op -3 "}, {}},
        {"valid with url",
         0,
         R"({"browserCmd":-1,"url":"https://b.example/?x=1"})",
         {"op -1 https://b.example/?x=1"},
         {}},
    };
    CaptureLogger capture;
    Registered r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        ASSERT_EQ(r.agent->writeFrame(c.id, c.payload, 5s), Status::kOk);
        // Frames are handled in order: once the marker arrives, the case has been handled.
        ASSERT_EQ(r.agent->writeFrame(0, R"({"browserCmd":99,"url":"marker"})", 5s), Status::kOk);
        ASSERT_TRUE(r.receiver.waitFor("op 99 marker"));
        Lines expected = c.events;
        expected.push_back("op 99 marker");
        EXPECT_EQ(r.receiver.take(), expected);
        EXPECT_EQ(Logged(capture), c.log);
    }
}

TEST(BrowserIpcClient, SendOutcomesReachTheReceiverOnlyForId0) {
    const struct {
        bool complete;
        std::uint32_t id;
        Lines events;
        Lines log;
    } cases[] = {
        {true, 0, {"complete"}, {}},
        {true, 3, {}, {"E CBrowserIpcClient::OnIpcSendComplete: Unexpected message ID 3"}},
        {false, 0, {"error"}, {}},
        {false, 3, {}, {"E CBrowserIpcClient::OnIpcSendError: Unexpected message ID 3"}},
    };
    CaptureLogger capture;
    RecordingReceiver receiver;
    ResultCode result = 0;
    // Not connected: no channel thread, so the calls below are the only ones.
    ExposedClient client(ClosedPort(), &receiver, result);
    ASSERT_NE(result, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.complete) + " " + std::to_string(c.id));
        capture.clear();
        if (c.complete) {
            client.OnIpcSendComplete(c.id);
        } else {
            client.OnIpcSendError(c.id);
        }
        EXPECT_EQ(receiver.take(), c.events);
        EXPECT_EQ(Logged(capture), c.log);
    }
}

TEST(BrowserIpcClient, UnserializableResultIsRefusedAndNothingIsSent) {
    CaptureLogger capture;
    Registered r;
    CBrowserResult bad(WEB_HELPER_RESULT_SSO_TOKEN);
    bad.SetCookieValue("tok\xff");
    EXPECT_EQ(r.client->SendBrowserResult(bad), MakeResultCode(0xFEDB000AU));
    CBrowserResult ready(WEB_HELPER_RESULT_READY);
    EXPECT_EQ(r.client->SendBrowserResult(ready), 0);
    AgentChannel::Frame frame;
    ASSERT_EQ(r.agent->readFrame(frame, 5s), Status::kOk);
    EXPECT_EQ(frame.payload, R"({"result":0})");
    ASSERT_TRUE(r.receiver.waitFor("complete"));
    EXPECT_EQ(r.agent->readFrame(frame, 200ms), Status::kTimeout);
    EXPECT_EQ(r.receiver.take(), (Lines{"complete"}));
    EXPECT_TRUE(Logged(capture).empty());
}

TEST(BrowserIpcClient, LostAgentGivesOneReceiveErrorAndSendErrors) {
    CaptureLogger capture;
    Registered r;
    r.agent->closeClient();
    ASSERT_TRUE(r.receiver.waitFor("receiveError"));
    // The first results may still be taken by the kernel; the reset makes later ones fail.
    for (int n = 0; n < 50 && r.receiver.count("error") == 0; ++n) {
        CBrowserResult ready(WEB_HELPER_RESULT_READY);
        EXPECT_EQ(r.client->SendBrowserResult(ready), 0);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(r.receiver.waitFor("error"));
    EXPECT_EQ(r.receiver.count("receiveError"), 1U);
    EXPECT_TRUE(Logged(capture).empty());
}

TEST(BrowserIpcClient, ReleaseWhileOperationsAndResultsAreInFlight) {
    CaptureLogger capture;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Registered r;
        r.receiver.answerWith = r.client;  // answer every operation from inside the callback
        std::atomic<bool> stop{false};
        std::thread agent([&] {
            const std::string wire = AgentChannel::encodeFrame(0, R"({"browserCmd":-3})") +
                                     AgentChannel::encodeFrame(0, "junk") +
                                     AgentChannel::encodeFrame(1, "x");
            for (int n = 0; n < 5000 && !stop; ++n) {
                if (r.agent->writeRaw(wire, 2s) != Status::kOk) {
                    break;
                }
            }
        });
        std::thread sender([&] {
            for (int n = 0; n < 2000 && !stop; ++n) {
                CBrowserResult ready(WEB_HELPER_RESULT_READY);
                r.client->SendBrowserResult(ready);
            }
        });
        ASSERT_TRUE(r.receiver.waitFor("invalid"));
        stop = true;
        sender.join();  // the client must not be used once it is released
        r.receiver.answerWith = nullptr;
        r.release();
        std::this_thread::sleep_for(20ms);
        agent.join();
        EXPECT_EQ(r.receiver.callbacksAfterRelease.load(), 0);
    }
}

}  // namespace
