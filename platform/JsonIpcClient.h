#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ResultCode.h"

// Message id of every message the client sends to the agent.
inline constexpr std::uint32_t JSON_IPC_FROM_CLIENT_MSG = 0;
// Largest payload a frame may carry; a longer one is a protocol violation.
inline constexpr std::uint32_t kJsonIpcMaxPayload = 1048576;
// Unsent data (whole frames) that may wait in the send queue; a send beyond it fails at once.
inline constexpr std::size_t kJsonIpcMaxQueuedBytes = 4 * 1048576;
// The longest the constructor waits for the connection.
inline constexpr std::chrono::milliseconds kJsonIpcConnectTimeout{5000};

// The time-out and owner check of a connection (platform/JsonIpcClientInternal.h).
struct JsonIpcConnectOptions;

// Client end of the agent's JSON IPC channel: a TCP connection to 127.0.0.1:<port>.
//
// Wire format, both directions: message id (uint32, network order), payload length N (uint32,
// network order), N payload bytes.
//
// The constructor connects within at most 5 seconds, checks that the agent's end belongs to this
// process's user or to root (a channel to another user's program would take its orders and hand
// it the token), and starts the channel's own thread, on which every callback arrives. Derived
// classes call StartReceiving() at the end of their constructor (so that no callback reaches a
// half-built object) and Close() at the start of their destructor (so that none reaches a
// half-destroyed one).
//
// Sends still queued when Close() runs are dropped: they get neither OnIpcSendComplete nor
// OnIpcSendError. A SendMsg after Close() does nothing. Writes use MSG_NOSIGNAL, so a peer that
// has gone away yields OnIpcSendError, never SIGPIPE.
class CJsonIpcClient {
public:
    // result: 0 when connected; RuntimeResult::kInvalidArgument for port 0, kConnectFailed when
    // the connection is refused, kTimeout when it is not made in time, kPeerRefused when the
    // agent's end belongs to another user or its owner cannot be found, kSocketOptionFailed when
    // TCP_NODELAY cannot be set on the connection (with an 'E' line).
    CJsonIpcClient(std::uint16_t port, ResultCode& result);
    virtual ~CJsonIpcClient();
    CJsonIpcClient(const CJsonIpcClient&) = delete;
    CJsonIpcClient& operator=(const CJsonIpcClient&) = delete;

protected:
    // As above with other connect options; for the library's own tests.
    CJsonIpcClient(std::uint16_t port, const JsonIpcConnectOptions& options, ResultCode& result);

    // Queues one frame and returns at once; callable from any thread. Frames go out whole and in
    // call order; OnIpcSendComplete(id) follows once a frame is written, OnIpcSendError(id) when
    // it cannot be (channel closed or failed, payload too long, or too much unsent data queued).
    virtual void SendMsg(std::uint32_t id, const std::string& payload);

    virtual void OnMsgReceived(std::uint32_t id, const std::uint8_t* data,
                               std::uint32_t length) = 0;
    virtual void OnIpcSendComplete(std::uint32_t id) = 0;
    virtual void OnIpcSendError(std::uint32_t id) = 0;
    // End of stream, a read error or a protocol violation; called once, reading stops.
    virtual void OnIpcReceiveError() = 0;

    // Starts reading frames; OnMsgReceived and OnIpcReceiveError may follow from now on. Does
    // nothing when the connection was not made, when already started, or after Close().
    void StartReceiving();
    // Closes the channel and joins its thread; no callback runs after it returns. Idempotent.
    // Never called from one of the channel's own callbacks.
    void Close();

private:
    class Channel;
    std::shared_ptr<Channel> channel;
};
