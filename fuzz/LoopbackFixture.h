#pragma once

// What the targets that talk over loopback share: a listener that plays the agent (or any peer),
// bounded runs of an io_context, reads until a condition or the end of the stream, the frames of
// the agent's channel, and a close by reset, so that no TIME_WAIT piles up over a long run. Every
// wait here is bounded; the io_context is the caller's, run on the fuzzer's thread.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"

namespace loopback {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Runs io a handler at a time until done holds or the time is up; whether done holds.
inline bool RunUntil(boost::asio::io_context& io, const bool& done,
                     std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(5ms);
    }
    return done;
}

// A listener on 127.0.0.1 with an ephemeral port.
struct Listener {
    boost::asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)};
    std::uint16_t port = acceptor.local_endpoint().port();

    // The next connection, accepted in time (the input fails otherwise).
    tcp::socket accept(std::chrono::milliseconds limit = 5s) {
        tcp::socket peer(io);
        bool accepted = false;
        boost::system::error_code error;
        acceptor.async_accept(peer, [&](const boost::system::error_code& ec) {
            error = ec;
            accepted = true;
        });
        Require(RunUntil(io, accepted, limit) && !error, "the connection is accepted in time");
        return peer;
    }
};

// A connection to 127.0.0.1:port, made in time (the input fails otherwise).
inline tcp::socket Connect(boost::asio::io_context& io, std::uint16_t port,
                           std::chrono::milliseconds limit = 5s) {
    tcp::socket socket(io);
    bool connected = false;
    boost::system::error_code error;
    socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                         [&](const boost::system::error_code& ec) {
                             error = ec;
                             connected = true;
                         });
    Require(RunUntil(io, connected, limit) && !error, "the listener takes the connection in time");
    return socket;
}

// Reads from stream (a socket, or a TLS stream over one) into received until enough() holds, the
// stream ends or the time is up; whether enough() holds or the stream ended. A read still pending
// at the end is cancelled, and its handler run, before this returns.
template <class Stream, class Enough>
bool ReadUntil(boost::asio::io_context& io, Stream& stream, std::string& received, Enough enough,
               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> chunk{};
    bool pending = false;
    bool ended = false;
    while (!enough() && !ended && std::chrono::steady_clock::now() < deadline) {
        if (!pending) {
            pending = true;
            stream.async_read_some(boost::asio::buffer(chunk),
                                   [&](const boost::system::error_code& ec, std::size_t n) {
                                       pending = false;
                                       received.append(chunk.data(), n);
                                       ended = static_cast<bool>(ec);
                                   });
        }
        io.restart();
        io.run_one_for(5ms);
    }
    if (pending) {
        boost::system::error_code ignored;
        stream.lowest_layer().cancel(ignored);
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (pending && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_one_for(5ms);
        }
    }
    return enough() || ended;
}

// Reads until the stream ends; whether it ended in time.
template <class Stream>
bool ReadToEnd(boost::asio::io_context& io, Stream& stream, std::string& received,
               std::chrono::milliseconds limit) {
    return ReadUntil(
        io, stream, received, [] { return false; }, limit);
}

// Closes with a reset rather than a FIN.
inline void ResetClose(tcp::socket& socket) {
    boost::system::error_code ignored;
    socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

// The channel's numbers: 32 bits in network order.
inline std::uint32_t Uint32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    }
    return value;
}

// One frame of the channel: id, payload length, payload.
inline std::string Frame(std::uint32_t id, const std::string& payload) {
    std::string bytes(8, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (std::size_t i = 0; i < 4; ++i) {
        const unsigned shift = 8 * (3 - static_cast<unsigned>(i));
        bytes[i] = static_cast<char>((id >> shift) & 0xFFU);
        bytes[4 + i] = static_cast<char>((length >> shift) & 0xFFU);
    }
    return bytes + payload;
}

}  // namespace loopback
