/*
 * Gives blocking calls with time-outs on top of asynchronous Boost.Asio operations, for one TCP
 * client on the loopback address. Accepting, reading and writing each start one operation and hand
 * it to runUntil, which drives the io_context until the handler has run or the deadline passes.
 * Received bytes collect in inbox, from which readFrame cuts whole frames, so frame borders need
 * not match what one read returns. A successful accept has to come before reading or writing;
 * without a connection those report kClosed.
 */
#include "tools/agent-sim/AgentChannel.h"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "platform/JsonIpcClient.h"

namespace {

constexpr std::size_t kHeaderSize = 8;

std::uint32_t GetUint32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // The cast matters where char is signed: a byte such as 0xFF would otherwise be
        // sign-extended and overwrite the higher bits. The bytes 00 00 01 02 give 258.
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

void AppendUint32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFFU));
    }
}

}  // namespace

// Each step runs only if the one before succeeded, so ec keeps the first failure and listenPort
// stays 0 after it.
AgentChannel::AgentChannel(boost::system::error_code& ec) : acceptor(io), socket(io) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), 0);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(1, ec);
    }
    if (!ec) {
        // The endpoint asked for port 0, so the port the system picked is known only from the
        // bound socket.
        listenPort = acceptor.local_endpoint(ec).port();
    }
}

AgentChannel::~AgentChannel() {
    boost::system::error_code ignored;
    socket.close(ignored);
    acceptor.close(ignored);
}

std::string AgentChannel::encodeHeader(std::uint32_t id, std::uint32_t length) {
    std::string out;
    AppendUint32(out, id);
    AppendUint32(out, length);
    return out;
}

std::string AgentChannel::encodeFrame(std::uint32_t id, std::string_view payload) {
    std::string out = encodeHeader(id, static_cast<std::uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

AgentChannel::Status AgentChannel::statusOf(const boost::system::error_code& ec) {
    if (!ec) {
        return Status::kOk;
    }
    // These codes mean that the connection is gone, whether through the peer or because this side
    // has closed its socket.
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
        ec == boost::asio::error::broken_pipe || ec == boost::asio::error::bad_descriptor ||
        ec == boost::asio::error::not_connected) {
        return Status::kClosed;
    }
    return Status::kError;
}

bool AgentChannel::runUntil(const bool& done, std::chrono::steady_clock::time_point deadline) {
    // A context that ran out of work in an earlier call stays stopped, and would return at once
    // without this.
    io.restart();
    io.run_until(deadline);
    if (done) {
        return true;
    }
    boost::system::error_code ignored;
    acceptor.cancel(ignored);
    socket.cancel(ignored);
    io.restart();
    // The cancelled handler writes through references to locals of the calling method, so it must
    // run before that method returns.
    io.run();
    return false;
}

AgentChannel::Status AgentChannel::accept(std::chrono::milliseconds timeout) {
    // A successful accept closes the acceptor, so a second one ends here. After a time-out it is
    // still open and accept can be repeated.
    if (!acceptor.is_open()) {
        return Status::kError;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool done = false;
    boost::system::error_code result;
    acceptor.async_accept(socket, [&done, &result](const boost::system::error_code& ec) {
        done = true;
        result = ec;
    });
    if (!runUntil(done, deadline)) {
        return Status::kTimeout;
    }
    if (result) {
        return Status::kError;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Small frames go out at once instead of waiting to be merged with later data.
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    return Status::kOk;
}

AgentChannel::Status AgentChannel::readFrame(Frame& frame, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::array<char, 65536> chunk{};
    // Bounded by the deadline: every pass either returns or waits for more bytes until it.
    for (;;) {
        // Buffered bytes are looked at before the socket, so a frame that arrived together with an
        // earlier one is returned without reading, even after the connection has closed.
        if (inbox.size() >= kHeaderSize) {
            const std::uint32_t length = GetUint32(inbox, 4);
            // Checked as soon as the header is there, so an oversized payload is never collected.
            if (length > kJsonIpcMaxPayload) {
                return Status::kOversize;
            }
            // The header's length excludes the header itself: {"result":0} has 12 bytes, so its
            // frame is complete at 20.
            if (inbox.size() >= kHeaderSize + length) {
                frame.id = GetUint32(inbox, 0);
                frame.payload = inbox.substr(kHeaderSize, length);
                inbox.erase(0, kHeaderSize + length);
                return Status::kOk;
            }
        }
        if (!socket.is_open()) {
            return Status::kClosed;
        }
        bool done = false;
        boost::system::error_code result;
        std::size_t received = 0;
        socket.async_read_some(
            boost::asio::buffer(chunk),
            [&done, &result, &received](const boost::system::error_code& ec, std::size_t n) {
                done = true;
                result = ec;
                received = n;
            });
        const bool inTime = runUntil(done, deadline);
        // Appended before the time-out check: bytes that arrived while the read was being
        // cancelled belong to the stream, and losing them would shift later frame borders.
        inbox.append(chunk.data(), received);
        if (!inTime) {
            return Status::kTimeout;
        }
        if (result) {
            return statusOf(result);
        }
    }
}

AgentChannel::Status AgentChannel::writeRaw(std::string_view bytes,
                                            std::chrono::milliseconds timeout) {
    if (!socket.is_open()) {
        return Status::kClosed;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool done = false;
    boost::system::error_code result;
    // The buffer refers to the caller's bytes without copying them; that holds because runUntil
    // returns only after the handler has run.
    boost::asio::async_write(socket, boost::asio::buffer(bytes.data(), bytes.size()),
                             [&done, &result](const boost::system::error_code& ec, std::size_t) {
                                 done = true;
                                 result = ec;
                             });
    if (!runUntil(done, deadline)) {
        return Status::kTimeout;
    }
    return statusOf(result);
}

AgentChannel::Status AgentChannel::writeFrame(std::uint32_t id, std::string_view payload,
                                              std::chrono::milliseconds timeout) {
    return writeRaw(encodeFrame(id, payload), timeout);
}

// Frames already in inbox can still be read afterwards; then readFrame reports kClosed, as
// writeRaw does at once.
void AgentChannel::closeClient() {
    boost::system::error_code ignored;
    socket.close(ignored);
}
