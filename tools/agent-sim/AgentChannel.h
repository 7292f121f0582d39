#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The agent's end of the JSON IPC channel, for the agent simulator and the tests: listens on
// 127.0.0.1 at a free port, accepts one client and exchanges frames with it (message id and
// payload length as uint32 in network order, then the payload).
//
// Every call that waits takes a time-out and returns by itself. All calls come from one thread.
// A read that times out keeps what it has received so far, so it can simply be repeated; a write
// that times out leaves the connection unusable.
class AgentChannel {
public:
    enum class Status {
        kOk,
        kTimeout,
        kClosed,    // the peer closed or reset the connection, or there is no connection
        kError,     // any other socket error
        kOversize,  // the peer announced a payload above the protocol's limit
    };

    struct Frame {
        std::uint32_t id = 0;
        std::string payload;
    };

    // Listens on 127.0.0.1 at a port chosen by the system; ec is set when that fails.
    explicit AgentChannel(boost::system::error_code& ec);
    ~AgentChannel();
    AgentChannel(const AgentChannel&) = delete;
    AgentChannel& operator=(const AgentChannel&) = delete;

    std::uint16_t port() const { return listenPort; }

    // Accepts the one client and stops listening; later connection attempts are refused.
    Status accept(std::chrono::milliseconds timeout);
    Status readFrame(Frame& frame, std::chrono::milliseconds timeout);
    Status writeFrame(std::uint32_t id, std::string_view payload,
                      std::chrono::milliseconds timeout);
    // Writes bytes as they are, for frames that are split, joined or malformed on purpose.
    Status writeRaw(std::string_view bytes, std::chrono::milliseconds timeout);
    // Closes the connection to the client (the listener, if still open, stays).
    void closeClient();

    static std::string encodeFrame(std::uint32_t id, std::string_view payload);
    static std::string encodeHeader(std::uint32_t id, std::uint32_t length);

private:
    // Runs the io_context until `done` or until the time is up; then cancels what is pending
    // and lets its handler run. True when done in time.
    bool runUntil(const bool& done, std::chrono::steady_clock::time_point deadline);
    static Status statusOf(const boost::system::error_code& ec);

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::ip::tcp::socket socket;
    std::uint16_t listenPort = 0;
    std::string inbox;  // received bytes not yet returned as frames
};
