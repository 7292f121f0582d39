// Plays the agent: for every input, a new CBrowserIpcClient connects to a loopback listener, the
// input goes to it as the byte stream of the channel, and the sending side is shut. The client's
// callbacks and log lines must be exactly those that a plain reading of the stream predicts:
//
// frames of (id, length, payload), both numbers 32-bit in network order, read one after another;
// a length above kJsonIpcMaxPayload, a cut header or a cut payload ends the reading. Then
//   id != 0                       -> no callback, 'E' "Unexpected message [id <id>]"
//   id 0, empty payload           -> OnReceivedInvalidBrowserOperation, "Invalid browser ..."
//   id 0, payload not an operation -> OnReceivedInvalidBrowserOperation, "Failed to deserialize
//   ..." id 0, an operation            -> OnReceivedBrowserOperation with its command and URL
// and after the last frame exactly one OnIpcReceiveError. Every wait is bounded.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "WebHelper/IPC/BrowserIPCClient.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackFixture.h"
#include "platform/BrowserMessages.h"
#include "platform/JsonIpcClient.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

struct Event {
    enum Kind { kOperation, kInvalid, kSendComplete, kSendError, kReceiveError } kind;
    std::int32_t command = 0;
    std::string url;
    bool operator==(const Event& other) const {
        return kind == other.kind && command == other.command && url == other.url;
    }
};

// The callback receiver; called on the channel's thread, read by the fuzzer's.
class Recorder : public IBrowserIpcClientCB {
public:
    void OnReceivedBrowserOperation(const IBrowserOperationV2& operation) override {
        add({Event::kOperation, operation.GetBrowserCmd(), operation.GetURL()});
    }
    void OnReceivedInvalidBrowserOperation() override { add({Event::kInvalid, 0, {}}); }
    void OnBrowserResultSendComplete() override { add({Event::kSendComplete, 0, {}}); }
    void OnBrowserResultSendError() override { add({Event::kSendError, 0, {}}); }
    void OnIpcReceiveError() override { add({Event::kReceiveError, 0, {}}); }

    // Waits (bounded) for the receive error, then hands over every event so far.
    bool waitForEnd(std::chrono::milliseconds timeout, std::vector<Event>& out) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool ended = changed.wait_for(lock, timeout, [this] { return endSeen; });
        out.swap(events);
        events.clear();
        endSeen = false;
        return ended;
    }

private:
    void add(Event event) {
        std::lock_guard<std::mutex> lock(mutex);
        if (event.kind == Event::kReceiveError) {
            endSeen = true;
        }
        events.push_back(std::move(event));
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
    bool endSeen = false;
};

// The callbacks and log lines the stream should give.
void Predict(const std::string& stream, std::vector<Event>& events,
             std::vector<std::string>& lines) {
    std::size_t at = 0;
    while (stream.size() - at >= 8) {
        const std::uint32_t id = loopback::Uint32At(stream, at);
        const std::uint32_t length = loopback::Uint32At(stream, at + 4);
        if (length > kJsonIpcMaxPayload || stream.size() - at - 8 < length) {
            break;
        }
        const std::string payload = stream.substr(at + 8, length);
        at += 8 + length;
        if (id != 0) {
            lines.push_back("Unexpected message [id " + std::to_string(id) + "]");
            continue;
        }
        if (payload.empty()) {
            lines.emplace_back("Invalid browser operation message");
            events.push_back({Event::kInvalid, 0, {}});
            continue;
        }
        CBrowserOperation operation;
        if (!operation.Deserialize(payload)) {
            lines.emplace_back("Failed to deserialize browser operation message");
            events.push_back({Event::kInvalid, 0, {}});
            continue;
        }
        events.push_back({Event::kOperation, operation.GetBrowserCmd(), operation.GetURL()});
    }
    events.push_back({Event::kReceiveError, 0, {}});
}

loopback::Listener* g_agent = nullptr;
Recorder* g_recorder = nullptr;
LockedMessageLog* g_log = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<LockedMessageLog>("fuzz_ipc_frames");
    static loopback::Listener agent;
    static Recorder recorder;
    g_agent = &agent;
    g_recorder = &recorder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string stream(reinterpret_cast<const char*>(data), size);
    loopback::Listener& agent = *g_agent;
    g_log->take();

    CBrowserIpcClient* client = nullptr;
    const ResultCode created =
        CBrowserIpcClient::createSingletonInstance(agent.port, g_recorder, client);
    Require(created == 0 && client != nullptr, "the client connects to the loopback agent");

    tcp::socket peer = agent.accept();

    bool written = false;
    boost::system::error_code writeError;
    boost::asio::async_write(peer, boost::asio::buffer(stream),
                             [&](const boost::system::error_code& ec, std::size_t) {
                                 writeError = ec;
                                 written = true;
                             });
    const bool writtenInTime = loopback::RunUntil(agent.io, written, 5s);
    boost::system::error_code ignored;
    peer.shutdown(tcp::socket::shutdown_send, ignored);

    std::vector<Event> events;
    const bool ended = g_recorder->waitForEnd(5s, events);
    CBrowserIpcClient::releaseSingletonInstance(client);
    loopback::ResetClose(peer);
    Require(writtenInTime && !writeError, "the stream is written in time");
    Require(ended, "the receive error arrives in time once the stream ends");

    std::vector<Event> expected;
    std::vector<std::string> lines;
    Predict(stream, expected, lines);
    Require(events == expected, "the callbacks are those the frames of the stream give, in order");
    Require(g_log->take() == lines, "the log lines are those the frames of the stream give");
    return 0;
}
