// Sends browser results from the helper's end of the IPC channel (CBrowserIpcClient) to a
// loopback agent that reads everything, stalls, or vanishes, and checks what goes out:
//
// Input: one byte for the peer (its value modulo 3: 0 reads everything as it comes, 1 reads
// nothing until every result has been handed over and a while has passed, 2 reads a number of
// bytes given by the next two bytes, times 64, and then resets the connection), then records of
// one result each: a code byte (signed), a length byte L (its top bit: a large token, the text
// repeated to about (L & 0x7F) + 1 times 9000 bytes, so that a frame can pass the 1 MiB payload
// limit and a few can pass the 4 MiB send queue), L & 0x7F bytes of token text. A record with no
// text and no top bit carries no token. At most 12 records.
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

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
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

struct Agent {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::uint16_t port = acceptor.local_endpoint().port();
};

Agent* g_agent = nullptr;
Recorder* g_recorder = nullptr;

std::string Frame(const std::string& payload) {
    std::string bytes(8, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        bytes[4 + static_cast<std::size_t>(i)] =
            static_cast<char>((length >> (8 * (3 - i))) & 0xFFU);
    }
    return bytes + payload;
}

// Reads from peer until enough() holds, the peer's stream ends or the time is up; true unless
// the time ran out.
template <class Enough>
bool ReadUntil(tcp::socket& peer, std::string& received, Enough enough,
               std::chrono::milliseconds limit) {
    boost::asio::io_context& io = g_agent->io;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> chunk{};
    bool pending = false;
    bool ended = false;
    while (!enough() && !ended && std::chrono::steady_clock::now() < deadline) {
        if (!pending) {
            pending = true;
            peer.async_read_some(boost::asio::buffer(chunk),
                                 [&](const boost::system::error_code& ec, std::size_t n) {
                                     pending = false;
                                     received.append(chunk.data(), n);
                                     ended = ended || static_cast<bool>(ec);
                                 });
        }
        io.restart();
        io.run_one_for(5ms);
    }
    if (pending) {
        boost::system::error_code ignored;
        peer.cancel(ignored);
        io.restart();
        io.run_for(1s);
    }
    return enough() || ended;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static NullLog log;
    static long result = 0;
    static CAppLog appLog(result, "fuzz_ipc_send", &log);
    static Agent agent;
    static Recorder recorder;
    g_agent = &agent;
    g_recorder = &recorder;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) {
        return -1;
    }
    const unsigned peerMode = data[0] % 3;
    const std::size_t vanishAfter = (static_cast<std::size_t>(data[1]) << 8 | data[2]) * 64;
    std::size_t at = 3;

    struct Sent {
        std::string frame;
        bool sendable = false;  // payload within the limit
    };
    std::vector<CBrowserResult> results;
    std::vector<bool> serialisable;
    while (at + 2 <= size && results.size() < 12) {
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
        serialisable.push_back(IsValidUtf8(text));
        results.push_back(result);
    }

    Agent& agent = *g_agent;
    g_recorder->reset();
    CBrowserIpcClient* client = nullptr;
    Require(CBrowserIpcClient::createSingletonInstance(agent.port, g_recorder, client) == 0,
            "the client connects to the loopback agent");
    tcp::socket peer(agent.io);
    boost::system::error_code acceptError;
    bool accepted = false;
    agent.acceptor.async_accept(peer, [&](const boost::system::error_code& ec) {
        acceptError = ec;
        accepted = true;
    });
    agent.io.restart();
    agent.io.run_for(5s);
    Require(accepted && !acceptError, "the agent accepts in time");
    boost::system::error_code ignored;

    std::vector<Sent> sent;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const ResultCode code = client->SendBrowserResult(results[i]);
        Require((code == 0) == serialisable[i],
                "a result is queued exactly when its token is UTF-8");
        if (code != 0) {
            Require(code == BrowserIpcResult::kResultNotSerializable,
                    "a token that is not UTF-8 is refused as not serialisable");
            continue;
        }
        std::string payload;
        Require(results[i].Serialize(payload), "a queued result serialises");
        sent.push_back({Frame(payload), payload.size() <= kJsonIpcMaxPayload});
    }

    std::string received;
    std::size_t complete = 0;
    std::size_t failed = 0;
    if (peerMode == 2) {
        // It goes once it has its bytes, or once everything is written and no more will come.
        ReadUntil(
            peer, received,
            [&] {
                g_recorder->waitFor(sent.size(), 0ms, complete, failed);
                return received.size() >= vanishAfter || complete + failed == sent.size();
            },
            5s);
        peer.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        peer.close(ignored);
        Require(g_recorder->waitFor(sent.size(), 10s, complete, failed),
                "every queued result has its outcome in time after the peer vanished");
    } else {
        if (peerMode == 1) {
            // Everything that fits is queued by now; the rest waits for the stalled peer.
            g_recorder->waitFor(sent.size(), 10ms, complete, failed);
        }
        const bool allIn = ReadUntil(
            peer, received,
            [&] {
                g_recorder->waitFor(sent.size(), 0ms, complete, failed);
                return complete + failed == sent.size();
            },
            10s);
        Require(allIn && complete + failed == sent.size(),
                "every queued result has its outcome in time");
        // What the completions wrote is in the peer's buffer by now; read it to the end.
        peer.shutdown(tcp::socket::shutdown_send, ignored);
        CBrowserIpcClient::releaseSingletonInstance(client);
        client = nullptr;
        ReadUntil(
            peer, received, [] { return false; }, 5s);
        peer.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        peer.close(ignored);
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
