#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The agent's end of the helper's IPC channel, on plain sockets so that a probe can poll it
// together with an HTTP connection: listens on 127.0.0.1 at a port the system picks, accepts the
// one client and exchanges frames (message id and payload length as uint32 in network order,
// then the payload). Every wait takes a deadline.
class AgentEnd {
public:
    using Clock = std::chrono::steady_clock;

    // Throws std::runtime_error when no listening socket can be made.
    AgentEnd();
    ~AgentEnd();
    AgentEnd(const AgentEnd&) = delete;
    AgentEnd& operator=(const AgentEnd&) = delete;

    std::uint16_t port() const { return listenPort; }
    // The accepted connection, -1 before accept.
    int connection() const { return client; }

    bool accept(Clock::time_point deadline);
    // Reads whatever the connection holds now without waiting; false when it is closed or failed.
    bool pump();
    // The payload of the next complete frame received so far.
    std::optional<std::string> nextFrame();
    // Waits for the next complete frame.
    std::optional<std::string> readFrame(Clock::time_point deadline);
    bool writeFrame(std::uint32_t id, std::string_view payload);

    // The "result" code of a browser result payload, empty when it carries none.
    static std::optional<int> resultOf(const std::string& payload);

private:
    int listener = -1;
    int client = -1;
    std::uint16_t listenPort = 0;
    std::string inbox;
};
