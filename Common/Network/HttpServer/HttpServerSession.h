#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

class SessionBase;

// Whoever serves the requests a session reads (the server). Sessions hold it only weakly.
class ISessionHandler {
public:
    virtual ~ISessionHandler() = default;
    // Called once per request read, on the session's strand. The answer comes, now or later,
    // through session->writeResponse().
    virtual void handleRequest(std::shared_ptr<SessionBase>& session) = 0;
};

// One accepted connection and its request loop: read a request, hand it to the handler, write the
// one response, then read the next request or shut the connection down. The transport steps are
// the derived classes'. A session keeps itself alive through the shared pointers bound into its
// pending operations; nothing else tracks it.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
public:
    SessionBase(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket&& connection,
                const std::shared_ptr<ISessionHandler>& sessionHandler);
    virtual ~SessionBase();
    SessionBase(const SessionBase&) = delete;
    SessionBase& operator=(const SessionBase&) = delete;

    virtual void doRead() = 0;
    virtual void doShutdown() = 0;
    virtual void doWrite() = 0;

    // The only way a response reaches the connection. Must run on the session's strand (inside
    // the handler's invocation, or posted to the strand). A second response while one is pending
    // is refused.
    void writeResponse(
        const std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>>&
            message);

    // The request being handled; replaced by the next read.
    const boost::beast::http::request<boost::beast::http::string_body>& currentRequest() const {
        return request;
    }

    // Completion handlers of the request loop.
    void onReadComplete(boost::beast::error_code error, std::size_t bytes);
    void onWriteComplete(boost::beast::error_code error, std::size_t bytes, bool close);
    void onShutdownComplete(boost::beast::error_code error);
    void handleRequest();

protected:
    boost::asio::ip::tcp::socket socket;
    boost::asio::io_context::strand strand;
    // Kept for the whole connection: bytes read past one request begin the next one.
    boost::beast::flat_buffer buffer;
    std::weak_ptr<ISessionHandler> handler;
    boost::beast::http::request<boost::beast::http::string_body> request;
    // Pending response: set by writeResponse, cleared when a keep-alive write has completed.
    std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> response;
};

// Plain TCP transport.
class SessionHttp : public SessionBase {
public:
    SessionHttp(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket&& connection,
                const std::shared_ptr<ISessionHandler>& sessionHandler);
    ~SessionHttp() override;

    void doRead() override;
    void doShutdown() override;
    void doWrite() override;
};

// TLS transport over the base's socket, with the server's TLS context. Started with doHandshake.
class SessionHttps : public SessionBase {
public:
    SessionHttps(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket&& connection,
                 boost::asio::ssl::context& sslContext,
                 const std::shared_ptr<ISessionHandler>& sessionHandler);
    ~SessionHttps() override;

    void doHandshake();
    void onHandshakeComplete(boost::beast::error_code error);

    void doRead() override;
    void doShutdown() override;
    void doWrite() override;

private:
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> stream;
};
