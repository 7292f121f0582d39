#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "Common/Network/HttpServer/BurstMemoryRelease.h"
#include "Common/Network/HttpServer/HttpServerConfig.h"

class SessionBase;

// Whoever serves the requests a session reads (the server). Sessions hold it only weakly.
class ISessionHandler {
public:
    virtual ~ISessionHandler() = default;
    // Called once per request read, on the session's strand. The answer comes, now or later,
    // through session->writeResponse().
    virtual void handleRequest(std::shared_ptr<SessionBase>& session) = 0;
    // The deadlines of the sessions this handler serves; asked once, when a session is made.
    virtual SessionDeadlines sessionDeadlines() const { return {}; }
    // The largest request body its sessions read; asked once, when a session is made.
    virtual std::uint64_t requestBodyLimit() const { return HttpServerConfig::kDefaultBodyLimit; }
    // Told of every session's start and end, when not null; asked once, when a session is made.
    virtual std::shared_ptr<BurstMemoryRelease> sessionMemory() const { return nullptr; }
};

// One accepted connection and its request loop: read a request, hand it to the handler, write the
// one response, then read the next request or shut the connection down. The transport steps
// (doRead, doWrite, doShutdown, doDrain) are written once, in SessionTransport, over the stream of
// the derived class. A session keeps itself alive through the shared pointers bound into its
// pending operations; nothing else tracks it.
//
// The connection's socket carries the strand it was accepted on (one strand per connection), and
// every completion handler runs on that executor: the steps of one session never overlap. Every
// read, write, handshake and TLS shutdown runs under a deadline (SessionDeadlines).
class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    explicit SessionBase(const std::shared_ptr<ISessionHandler>& sessionHandler);
    virtual ~SessionBase();
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;

    virtual void doRead() = 0;
    virtual void doShutdown() = 0;
    virtual void doWrite() = 0;
    // Reads and drops what the peer still sends after the sending side is shut down.
    virtual void doDrain() = 0;

    // The only way a response reaches the connection. Must run on the session's strand (inside
    // the handler's invocation, or posted to the strand). Each request is answered at most once:
    // an answer while no request waits for one, or for a request other than requestNumber (when
    // given, see currentRequestNumber), is refused and dropped. A response whose header values
    // hold CR, LF or NUL is not sent; an empty 500 answers the request instead.
    void writeResponse(const std::shared_ptr<Response>& message);
    void writeResponse(const std::shared_ptr<Response>& message, std::uint64_t requestNumber);

    // The request being handled; replaced by the next read.
    const boost::beast::http::request<boost::beast::http::string_body>& currentRequest() const {
        return request;
    }
    // Numbers the requests of this connection from 1; names the request being handled.
    std::uint64_t currentRequestNumber() const { return requestNumber; }

protected:
    // The connection under the transport's layers; carries the deadlines.
    virtual boost::beast::tcp_stream& lowestLayer() = 0;
    // Whether the bytes read come out of TLS (the request loop reads plain text either way).
    virtual bool encrypted() const = 0;

    SessionDeadlines deadlines;
    std::uint64_t bodyLimit;
    // Hears of this session's start and end; may be null.
    std::shared_ptr<BurstMemoryRelease> memory;
    // Kept for the whole connection: bytes read past one request begin the next one.
    boost::beast::flat_buffer buffer;
    std::weak_ptr<ISessionHandler> handler;
    // Parses the request being read; its message becomes `request` once complete.
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser;
    boost::beast::http::request<boost::beast::http::string_body> request;
    std::uint64_t requestNumber = 0;
    // A request has been handed to the handler and waits for its answer.
    bool awaitingAnswer = false;
    // The response being written; kept until its write completes.
    std::shared_ptr<Response> response;
    // Bytes read and dropped by the lingering close.
    std::size_t drained = 0;

private:
    // The transport starts the operations that complete here.
    template <class Derived>
    friend class SessionTransport;

    // Completion handlers of the request loop.
    void onReadComplete(boost::beast::error_code error, std::size_t bytes);
    void onWriteComplete(bool close, boost::beast::error_code error, std::size_t bytes);
    void onShutdownComplete(boost::beast::error_code error);
    void onDrainComplete(boost::beast::error_code error, std::size_t bytes);
    // Hands the request just read to the handler.
    void handleRequest();
    // Logs why a read that failed with error ended the connection.
    void reportReadFailure(const boost::beast::error_code& error);
};

// The transport steps of the request loop, one body for both transports: Derived holds the
// connection as its member `stream` (a tcp_stream, or a TLS stream over one), and every read,
// write and shutdown of the session goes through it.
template <class Derived>
class SessionTransport : public SessionBase {
public:
    using SessionBase::SessionBase;

    void doRead() override;
    void doShutdown() override;
    void doWrite() override;
    void doDrain() override;

protected:
    boost::beast::tcp_stream& lowestLayer() override;
    bool encrypted() const override;

private:
    Derived& derived() { return static_cast<Derived&>(*this); }
    // Whether Derived's stream is TLS over the connection rather than the plain tcp_stream.
    static constexpr bool overTls() {
        return !std::is_same_v<decltype(Derived::stream), boost::beast::tcp_stream>;
    }
};

// Plain TCP transport.
class SessionHttp : public SessionTransport<SessionHttp> {
public:
    // The socket's executor is the connection's strand.
    SessionHttp(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket&& connection,
                const std::shared_ptr<ISessionHandler>& sessionHandler);
    ~SessionHttp() override;

private:
    friend class SessionTransport<SessionHttp>;

    boost::beast::tcp_stream stream;
};

// TLS transport with the server's TLS context. Started with doHandshake.
class SessionHttps : public SessionTransport<SessionHttps> {
public:
    SessionHttps(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket&& connection,
                 boost::asio::ssl::context& sslContext,
                 const std::shared_ptr<ISessionHandler>& sessionHandler);
    ~SessionHttps() override;

    void doHandshake();

private:
    friend class SessionTransport<SessionHttps>;

    void onHandshakeComplete(boost::beast::error_code error);

    boost::beast::ssl_stream<boost::beast::tcp_stream> stream;
};
