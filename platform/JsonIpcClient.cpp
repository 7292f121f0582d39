#include "platform/JsonIpcClient.h"

#include "Common/Base/SocketOwner.h"
#include "platform/AppLogInternal.h"
#include "platform/JsonIpcClientInternal.h"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kHeaderSize = 8;

void PutUint32(std::uint32_t value, char* out) {
    out[0] = static_cast<char>((value >> 24) & 0xFFU);
    out[1] = static_cast<char>((value >> 16) & 0xFFU);
    out[2] = static_cast<char>((value >> 8) & 0xFFU);
    out[3] = static_cast<char>(value & 0xFFU);
}

std::uint32_t GetUint32(const std::uint8_t* in) {
    return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
           (static_cast<std::uint32_t>(in[2]) << 8) | static_cast<std::uint32_t>(in[3]);
}

}  // namespace

// The connection, its io_context and the one thread that runs it. Every handler, and so every
// callback of the owner, runs on that thread; only the admission of new sends (queue accounting)
// and the closed flag are shared with other threads, under `mutex`, which is never held while a
// callback runs.
//
// Handlers capture the raw `this`: the thread is joined before the channel goes away, and handlers
// that never ran are destroyed with the io_context without touching the channel.
class CJsonIpcClient::Channel {
public:
    explicit Channel(CJsonIpcClient& client) : owner(client), socket(io) {}
    ~Channel() { close(); }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    ResultCode connect(std::uint16_t port, const JsonIpcConnectOptions& options);
    void startReceiving();
    void send(std::uint32_t id, const std::string& payload);
    void close();

private:
    struct Frame {
        std::uint32_t id = 0;
        std::string bytes;  // header and payload, written with one operation
    };

    void doReadHeader();
    void onReadHeader(const boost::system::error_code& ec);
    void doReadBody();
    void onReadBody(const boost::system::error_code& ec);
    void deliver();
    void failReceive();

    void enqueue(Frame frame);
    void doWrite();
    void onWrite(const boost::system::error_code& ec);
    void releaseQueued(std::size_t bytes);
    ResultCode checkPeer(const SocketOwnerLookup& lookup) const;

    CJsonIpcClient& owner;

    // Used on the I/O thread only (and by connect() before the thread exists). Declared before the
    // io_context so that buffers of cancelled operations outlive it.
    std::array<std::uint8_t, kHeaderSize> header{};
    std::vector<std::uint8_t> body;
    std::uint32_t bodyId = 0;
    bool receiving = false;
    bool receiveFailed = false;
    std::deque<Frame> writeQueue;
    bool writeFailed = false;

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread thread;

    // Serialises close() as a whole, so that every caller returns only once the thread is gone.
    std::mutex closeMutex;
    // Shared between SendMsg callers, StartReceiving, close() and the I/O thread.
    std::mutex mutex;
    bool running = false;  // connected and the thread started
    bool closed = false;
    std::size_t queuedBytes = 0;  // frames admitted by send() and not yet written or failed
};

ResultCode CJsonIpcClient::Channel::connect(std::uint16_t port,
                                            const JsonIpcConnectOptions& options) {
    if (port == 0) {
        return RuntimeResult::kInvalidArgument;
    }
    // The io_context runs on this thread until the connection is made or the time is up; the
    // channel's thread starts only for a usable connection.
    bool done = false;
    boost::system::error_code connectError;
    socket.async_connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
        [&done, &connectError](const boost::system::error_code& ec) {
            done = true;
            connectError = ec;
        });
    io.run_for(std::min(options.connectTimeout, kJsonIpcConnectTimeout));
    boost::system::error_code ignored;
    if (!done) {
        // Closing cancels the attempt; run its handler so that nothing refers to the locals.
        socket.close(ignored);
        io.restart();
        io.run();
        return RuntimeResult::kTimeout;
    }
    io.restart();
    if (connectError) {
        socket.close(ignored);
        return RuntimeResult::kConnectFailed;
    }
    if (options.checkPeerOwner) {
        const ResultCode refused = checkPeer(options.lookup);
        if (refused != RuntimeResult::kSuccess) {
            socket.close(ignored);
            return refused;
        }
    }
    // Frames are small request/answer messages: do not let them wait for earlier ACKs.
    boost::system::error_code optionError;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), optionError);
    if (optionError) {
        LOG_ERROR("CJsonIpcClient::CJsonIpcClient", "Cannot set TCP_NODELAY on the channel: %s",
                  optionError.message().c_str());
        socket.close(ignored);
        return RuntimeResult::kSocketOptionFailed;
    }

    work.emplace(boost::asio::make_work_guard(io));
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = true;
    }
    thread = std::thread([this] { io.run(); });
    return RuntimeResult::kSuccess;
}

// Another local user could listen on the agent's port while the agent is down and feed the
// helper browser operations (a login URL of its choosing) or read its results (the token).
ResultCode CJsonIpcClient::Channel::checkPeer(const SocketOwnerLookup& lookup) const {
    const SocketOwner own = OwnSocketOwner(socket, lookup);
    if (!own.known) {
        LOG_ERROR("CJsonIpcClient::CJsonIpcClient",
                  "Owner of the channel's own socket unknown (%s): the agent's end is not checked",
                  own.reason.c_str());
        return RuntimeResult::kSuccess;
    }
    const SocketOwner peer = PeerSocketOwner(socket, lookup);
    if (!peer.known) {
        LOG_ERROR("CJsonIpcClient::CJsonIpcClient",
                  "Refused the channel: owner of the agent's end unknown (%s)",
                  peer.reason.c_str());
        return RuntimeResult::kPeerRefused;
    }
    if (peer.uid != own.uid && peer.uid != 0) {
        LOG_ERROR("CJsonIpcClient::CJsonIpcClient",
                  "Refused the channel: the agent's end belongs to uid %u, not to this user "
                  "(uid %u) or root",
                  peer.uid, own.uid);
        return RuntimeResult::kPeerRefused;
    }
    return RuntimeResult::kSuccess;
}

void CJsonIpcClient::Channel::startReceiving() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running || closed) {
            return;
        }
    }
    boost::asio::post(io, [this] {
        if (receiving) {
            return;
        }
        receiving = true;
        doReadHeader();
    });
}

void CJsonIpcClient::Channel::doReadHeader() {
    boost::asio::async_read(
        socket, boost::asio::buffer(header),
        [this](const boost::system::error_code& ec, std::size_t) { onReadHeader(ec); });
}

void CJsonIpcClient::Channel::onReadHeader(const boost::system::error_code& ec) {
    if (ec) {
        failReceive();
        return;
    }
    bodyId = GetUint32(header.data());
    const std::uint32_t length = GetUint32(header.data() + 4);
    if (length > kJsonIpcMaxPayload) {
        failReceive();
        return;
    }
    body.resize(length);
    if (length == 0) {
        deliver();
        return;
    }
    doReadBody();
}

void CJsonIpcClient::Channel::doReadBody() {
    boost::asio::async_read(
        socket, boost::asio::buffer(body),
        [this](const boost::system::error_code& ec, std::size_t) { onReadBody(ec); });
}

void CJsonIpcClient::Channel::onReadBody(const boost::system::error_code& ec) {
    if (ec) {
        failReceive();
        return;
    }
    deliver();
}

void CJsonIpcClient::Channel::deliver() {
    // The next read starts only after the callback: it would otherwise fill `body` while the
    // receiver still reads it.
    owner.OnMsgReceived(bodyId, body.empty() ? nullptr : body.data(),
                        static_cast<std::uint32_t>(body.size()));
    doReadHeader();
}

void CJsonIpcClient::Channel::failReceive() {
    if (receiveFailed) {
        return;
    }
    receiveFailed = true;
    owner.OnIpcReceiveError();
}

void CJsonIpcClient::Channel::send(std::uint32_t id, const std::string& payload) {
    const std::size_t frameSize = kHeaderSize + payload.size();
    bool admitted = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running || closed) {
            return;
        }
        admitted = payload.size() <= kJsonIpcMaxPayload &&
                   queuedBytes + frameSize <= kJsonIpcMaxQueuedBytes;
        if (admitted) {
            queuedBytes += frameSize;
        }
    }
    if (!admitted) {
        // Reported on the channel's thread like every other outcome, after earlier sends.
        boost::asio::post(io, [this, id] { owner.OnIpcSendError(id); });
        return;
    }
    Frame frame;
    frame.id = id;
    frame.bytes.resize(frameSize);
    PutUint32(id, frame.bytes.data());
    PutUint32(static_cast<std::uint32_t>(payload.size()), frame.bytes.data() + 4);
    payload.copy(frame.bytes.data() + kHeaderSize, payload.size());
    boost::asio::post(io,
                      [this, frame = std::move(frame)]() mutable { enqueue(std::move(frame)); });
}

void CJsonIpcClient::Channel::enqueue(Frame frame) {
    if (writeFailed) {
        releaseQueued(frame.bytes.size());
        owner.OnIpcSendError(frame.id);
        return;
    }
    writeQueue.push_back(std::move(frame));
    if (writeQueue.size() == 1) {
        doWrite();
    }
}

void CJsonIpcClient::Channel::doWrite() {
    boost::asio::async_write(
        socket, boost::asio::buffer(writeQueue.front().bytes),
        [this](const boost::system::error_code& ec, std::size_t) { onWrite(ec); });
}

void CJsonIpcClient::Channel::onWrite(const boost::system::error_code& ec) {
    const std::uint32_t id = writeQueue.front().id;
    releaseQueued(writeQueue.front().bytes.size());
    writeQueue.pop_front();
    if (ec) {
        // The stream is broken: this frame and every queued one fail, in order, and so does every
        // later send.
        writeFailed = true;
        std::deque<Frame> failed;
        failed.swap(writeQueue);
        for (const Frame& frame : failed) {
            releaseQueued(frame.bytes.size());
        }
        owner.OnIpcSendError(id);
        for (const Frame& frame : failed) {
            owner.OnIpcSendError(frame.id);
        }
        return;
    }
    if (!writeQueue.empty()) {
        doWrite();
    }
    owner.OnIpcSendComplete(id);
}

void CJsonIpcClient::Channel::releaseQueued(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    queuedBytes -= bytes;
}

void CJsonIpcClient::Channel::close() {
    std::lock_guard<std::mutex> closeLock(closeMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) {
            return;
        }
        closed = true;
    }
    // stop() lets the handler that is running finish and runs no other; the ones left are
    // destroyed with the io_context.
    work.reset();
    io.stop();
    if (thread.joinable()) {
        thread.join();
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

CJsonIpcClient::CJsonIpcClient(std::uint16_t port, ResultCode& result)
    : CJsonIpcClient(port, JsonIpcConnectOptions{}, result) {}

CJsonIpcClient::CJsonIpcClient(std::uint16_t port, const JsonIpcConnectOptions& options,
                               ResultCode& result)
    : channel(std::make_shared<Channel>(*this)) {
    result = channel->connect(port, options);
}

CJsonIpcClient::~CJsonIpcClient() {
    Close();
}

void CJsonIpcClient::SendMsg(std::uint32_t id, const std::string& payload) {
    channel->send(id, payload);
}

void CJsonIpcClient::StartReceiving() {
    channel->startReceiving();
}

void CJsonIpcClient::Close() {
    channel->close();
}
