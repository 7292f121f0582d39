/*
 * Plays the agent in a measurement: it accepts one connection on loopback and trades
 * length-prefixed messages over it. accept must succeed before anything is read or written; after
 * that, pump moves bytes from the socket into inbox and nextFrame cuts whole frames out of it.
 * readFrame joins the two with a wait, while a caller that polls several sockets uses pump and
 * nextFrame directly. The object owns both sockets and closes them on destruction.
 */
#include "bench/AgentEnd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Rounds down, so 0.9 ms left gives 0. A deadline that has passed gives 0 too, because poll takes
// a negative time-out as no limit.
int MillisecondsUntil(AgentEnd::Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - AgentEnd::Clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Highest byte first: 00 00 01 02 gives 258. The caller checks that four bytes are there. The cast
// keeps a byte above 0x7F from being sign-extended.
std::uint32_t Uint32At(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

void AppendUint32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFFU));
    }
}

}  // namespace

AgentEnd::AgentEnd() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0 from the initialisation, so bind picks a free one and getsockname reads
    // back which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::runtime_error(std::string("agent listener: ") + std::strerror(errno));
    }
    listenPort = ntohs(address.sin_port);
}

AgentEnd::~AgentEnd() {
    if (client >= 0) {
        ::close(client);
    }
    if (listener >= 0) {
        ::close(listener);
    }
}

bool AgentEnd::accept(Clock::time_point deadline) {
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, MillisecondsUntil(deadline)) != 1) {
        return false;
    }
    // Non-blocking, so that pump can read until nothing is left and return instead of waiting.
    client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) {
        return false;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
}

bool AgentEnd::pump() {
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n > 0) {
            inbox.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Nothing left to read is the good end; 0 from recv means that the peer closed. Bytes
        // already in inbox stay there in both cases.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

std::optional<std::string> AgentEnd::nextFrame() {
    if (inbox.size() < 8) {
        return std::nullopt;
    }
    const std::size_t length = Uint32At(inbox, 4);
    // A length field of 12 asks for 20 bytes in all. Until they are there inbox is left untouched,
    // and a later call tries again.
    if (inbox.size() < 8 + length) {
        return std::nullopt;
    }
    std::string payload = inbox.substr(8, length);
    inbox.erase(0, 8 + length);
    return payload;
}

std::optional<std::string> AgentEnd::readFrame(Clock::time_point deadline) {
    for (;;) {
        if (std::optional<std::string> frame = nextFrame()) {
            return frame;
        }
        pollfd waiting{client, POLLIN, 0};
        if (client < 0 || ::poll(&waiting, 1, MillisecondsUntil(deadline)) != 1 || !pump()) {
            // A frame that arrived whole just before the peer closed still counts.
            return nextFrame();
        }
    }
}

bool AgentEnd::writeFrame(std::uint32_t id, std::string_view payload) {
    std::string bytes;
    AppendUint32(bytes, id);
    AppendUint32(bytes, static_cast<std::uint32_t>(payload.size()));
    bytes.append(payload);
    // A frame this small fits the socket buffer of a fresh connection in one send.
    return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

std::optional<int> AgentEnd::resultOf(const std::string& payload) {
    const std::string key = "\"result\":";
    const std::size_t at = payload.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    // atoi stops at the first character that is not a digit, so "result":-3} gives -3.
    return std::atoi(payload.c_str() + at + key.size());
}
