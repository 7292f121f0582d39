// Sends browser results from the helper's end of the IPC channel (CBrowserIpcClient) to a
// loopback agent that reads everything, stalls, or vanishes, and checks what goes out:
//
// Input: one byte for the peer (its value modulo 3: 0 reads everything as it comes, 1 reads
// nothing until every result has been handed over and a while has passed, 2 reads a number of
// bytes given by the next two bytes, times 64, and then resets the connection; for this peer the
// value divided by 3, modulo 4, is the number of the last records that are sent only after it has
// gone, one at a time, each once the one before has its outcome), then records of one result each:
// a code byte (signed), a length byte L (its top bit: a large token, the text repeated to about
// (L & 0x7F) + 1 times 9000 bytes, so that a frame can pass the 1 MiB payload limit and a few can
// pass the 4 MiB send queue), L & 0x7F bytes of token text. A record with no text and no top bit
// carries no token. At most 12 records.
//
// Properties:
// - SendBrowserResult refuses exactly the tokens that are not UTF-8, with
//   kResultNotSerializable, and queues every other result.
// - Every queued result gets exactly one callback, complete or error, in time.
// - The agent receives whole frames (id 0, the result's serialisation) of queued results, in the
//   order they were sent, none twice. A payload over 1 MiB never goes out. A result is left out
//   only when it did not fit in the 4 MiB queue: its frame and the frames queued before it
//   exceed 4 MiB.
// - A peer that reads (at once or after stalling) receives every result that was not left out,
//   and their number is the number of completions; the others got errors.
// - A peer that vanishes receives a prefix of that stream.
// - A result sent after the peer has gone gets its outcome in time; once one of them (within the
//   payload limit, sent to an empty queue) has failed, the stream is broken and every later one
//   fails too.

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Base/StringConv.h"
#include "WebHelper/IPC/BrowserIPCClient.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackFixture.h"
#include "platform/BrowserMessages.h"
#include "platform/JsonIpcClient.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

class Recorder : public IBrowserIpcClientCB {
public:
    void OnReceivedBrowserOperation(const IBrowserOperationV2&) override {}
    void OnReceivedInvalidBrowserOperation() override {}
    void OnBrowserResultSendComplete() override { add(true); }
    void OnBrowserResultSendError() override { add(false); }
    void OnIpcReceiveError() override {}

    // Waits (bounded) until count outcomes are in; gives the completions and errors so far.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout, std::size_t& complete,
                 std::size_t& failed) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool all =
            changed.wait_for(lock, timeout, [&] { return completions + errors >= count; });
        complete = completions;
        failed = errors;
        return all;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        completions = 0;
        errors = 0;
    }

private:
    void add(bool complete) {
        std::lock_guard<std::mutex> lock(mutex);
        ++(complete ? completions : errors);
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t completions = 0;
    std::size_t errors = 0;
};

loopback::Listener* g_agent = nullptr;
Recorder* g_recorder = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InstallFuzzLog<NullLog>("fuzz_ipc_send");
    static loopback::Listener agent;
    static Recorder recorder;
    g_agent = &agent;
    g_recorder = &recorder;
    return 0;
}

namespace {

struct Record {
    CBrowserResult result;
    bool serialisable = false;  // the token is UTF-8
};

// The records of the input from at on, at most 12.
std::vector<Record> RecordsOf(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::vector<Record> records;
    while (at + 2 <= size && records.size() < 12) {
        CBrowserResult result(static_cast<std::int8_t>(data[at]));
        const std::uint8_t length = data[at + 1];
        at += 2;
        const std::size_t textLength = std::min<std::size_t>(length & 0x7FU, size - at);
        std::string text(reinterpret_cast<const char*>(data + at), textLength);
        at += textLength;
        if ((length & 0x80U) != 0) {
            const std::size_t target = (textLength + 1) * 9000;
            const std::string piece = text.empty() ? std::string("t") : text;
            std::string large;
            while (large.size() < target) {
                large += piece;
            }
            text = large;
        }
        if (!text.empty() || (length & 0x80U) != 0) {
            result.SetCookieValue(text);
        }
        records.push_back({result, IsValidUtf8(text)});
    }
    return records;
}

// Sends one result; true when it was queued (its token is UTF-8, as it must be for that).
bool Send(CBrowserIpcClient& client, Record& record, std::string* frame, bool* sendable) {
    const ResultCode code = client.SendBrowserResult(record.result);
    Require((code == 0) == record.serialisable,
            "a result is queued exactly when its token is UTF-8");
    if (code != 0) {
        Require(code == BrowserIpcResult::kResultNotSerializable,
                "a token that is not UTF-8 is refused as not serialisable");
        return false;
    }
    std::string payload;
    Require(record.result.Serialize(payload), "a queued result serialises");
    *frame = loopback::Frame(0, payload);
    *sendable = payload.size() <= kJsonIpcMaxPayload;
    return true;
}

// The results sent after the peer has gone, each once the one before has its outcome, so that
// each meets an empty queue: one that fails within the payload limit failed on the broken stream,
// and after it none may complete. outcomes and failures: the recorder's counts before them.
void SendAfterPeerHasGone(CBrowserIpcClient& client, std::vector<Record>& late,
                          std::size_t outcomes, std::size_t failures) {
    bool broken = false;
    for (Record& record : late) {
        std::string frame;
        bool sendable = false;
        if (!Send(client, record, &frame, &sendable)) {
            continue;
        }
        std::size_t complete = 0;
        std::size_t failed = 0;
        Require(g_recorder->waitFor(++outcomes, 5s, complete, failed),
                "a result sent after the peer has gone has its outcome in time");
        const bool failedNow = failed > failures;
        failures = failed;
        Require(!broken || failedNow, "once the stream has broken, every result sent fails");
        broken = broken || (failedNow && sendable);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return -1;
    }
    const unsigned peerMode = data[0] % 3;
    const std::size_t lateCount = peerMode == 2 ? data[0] / 3 % 4 : 0;
    const std::size_t vanishAfter = (static_cast<std::size_t>(data[1]) << 8 | data[2]) * 64;
    std::vector<Record> records = RecordsOf(data, size, 3);
    const auto firstLate =
        records.end() - static_cast<std::ptrdiff_t>(std::min(lateCount, records.size()));
    std::vector<Record> late(firstLate, records.end());
    records.erase(firstLate, records.end());

    struct Sent {
        std::string frame;
        bool sendable = false;  // payload within the limit
    };
    loopback::Listener& agent = *g_agent;
    g_recorder->reset();
    CBrowserIpcClient* client = nullptr;
    Require(CBrowserIpcClient::createSingletonInstance(agent.port, g_recorder, client) == 0,
            "the client connects to the loopback agent");
    tcp::socket peer = agent.accept();
    std::vector<Sent> sent;
    for (Record& record : records) {
        Sent frame;
        if (Send(*client, record, &frame.frame, &frame.sendable)) {
            sent.push_back(frame);
        }
    }

    std::string received;
    std::size_t complete = 0;
    std::size_t failed = 0;
    if (peerMode == 2) {
        // It goes once it has its bytes, or once everything is written and no more will come.
        loopback::ReadUntil(
            agent.io, peer, received,
            [&] {
                g_recorder->waitFor(sent.size(), 0ms, complete, failed);
                return received.size() >= vanishAfter || complete + failed == sent.size();
            },
            5s);
        loopback::ResetClose(peer);
        Require(g_recorder->waitFor(sent.size(), 10s, complete, failed),
                "every queued result has its outcome in time after the peer vanished");
        SendAfterPeerHasGone(*client, late, complete + failed, failed);
    } else {
        if (peerMode == 1) {
            // Everything that fits is queued by now; the rest waits for the stalled peer.
            g_recorder->waitFor(sent.size(), 10ms, complete, failed);
        }
        const bool allIn = loopback::ReadUntil(
            agent.io, peer, received,
            [&] {
                g_recorder->waitFor(sent.size(), 0ms, complete, failed);
                return complete + failed == sent.size();
            },
            10s);
        Require(allIn && complete + failed == sent.size(),
                "every queued result has its outcome in time");
        // What the completions wrote is in the peer's buffer by now; read it to the end.
        boost::system::error_code ignored;
        peer.shutdown(tcp::socket::shutdown_send, ignored);
        CBrowserIpcClient::releaseSingletonInstance(client);
        client = nullptr;
        loopback::ReadToEnd(agent.io, peer, received, 5s);
        loopback::ResetClose(peer);
    }
    if (client != nullptr) {
        CBrowserIpcClient::releaseSingletonInstance(client);
    }
    Require(complete + failed == sent.size(), "one outcome per queued result");

    // The received stream against the frames sent, in order.
    std::size_t offset = 0;
    std::size_t whole = 0;
    std::size_t admittedBytes = 0;  // frames admitted before the one looked at
    for (const Sent& frame : sent) {
        const std::size_t left = received.size() - offset;
        const bool here = left > 0 && frame.sendable &&
                          received.compare(offset, std::min(left, frame.frame.size()), frame.frame,
                                           0, std::min(left, frame.frame.size())) == 0;
        if (here && left >= frame.frame.size()) {
            offset += frame.frame.size();
            admittedBytes += frame.frame.size();
            ++whole;
            continue;
        }
        if (here && peerMode == 2) {
            offset = received.size();  // the vanished peer's last, cut frame
            break;
        }
        if (!frame.sendable) {
            continue;
        }
        // Left out: only when the queue could not take it.
        if (peerMode != 2 || offset < received.size()) {
            Require(frame.frame.size() + admittedBytes > kJsonIpcMaxQueuedBytes,
                    "a result is left out only when the send queue cannot take it");
        }
        if (peerMode == 2 && offset == received.size()) {
            break;  // the rest went after the peer had gone
        }
    }
    Require(offset == received.size(), "the agent receives whole frames of the results, in order");
    if (peerMode != 2) {
        Require(whole == complete, "every completion is a frame the peer received");
    } else {
        Require(complete >= whole, "every frame the peer received was completed");
    }
    return 0;
}
