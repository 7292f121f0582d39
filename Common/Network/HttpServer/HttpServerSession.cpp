#include "Common/Network/HttpServer/HttpServerSession.h"

#include <functional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/AppLog.h"

namespace http = boost::beast::http;
using std::placeholders::_1;
using std::placeholders::_2;

SessionBase::SessionBase(boost::asio::io_context& ioContext,
                         boost::asio::ip::tcp::socket&& connection,
                         const std::shared_ptr<ISessionHandler>& sessionHandler)
    : socket(std::move(connection)), strand(ioContext), handler(sessionHandler) {}

SessionBase::~SessionBase() = default;

void SessionBase::onReadComplete(boost::beast::error_code error, std::size_t /*bytes*/) {
    // The peer closed cleanly before starting another request.
    if (error == http::error::end_of_stream) {
        doShutdown();
        return;
    }
    if (error) {
        LOG_ERROR("SessionBase::onReadComplete", "read failed: %s", error.message().c_str());
        return;
    }
    handleRequest();
}

void SessionBase::handleRequest() {
    const std::shared_ptr<ISessionHandler> server = handler.lock();
    if (!server) {
        LOG_ERROR("SessionBase::handleRequest", "session handler expired");
        return;
    }
    std::shared_ptr<SessionBase> self = shared_from_this();
    server->handleRequest(self);
}

void SessionBase::writeResponse(const std::shared_ptr<http::response<http::string_body>>& message) {
    if (response) {
        LOG_ERROR("SessionBase::writeResponse", "HTTP response already written!");
        return;
    }
    response = message;
    doWrite();
}

void SessionBase::onWriteComplete(boost::beast::error_code error, std::size_t /*bytes*/,
                                  bool close) {
    if (error) {
        LOG_ERROR("SessionBase::onWriteComplete", "write failed: %s", error.message().c_str());
        return;
    }
    if (close) {
        // The response stays set, so a late second answer is still refused.
        doShutdown();
        return;
    }
    response.reset();
    doRead();
}

void SessionBase::onShutdownComplete(boost::beast::error_code error) {
    if (error) {
        LOG_ERROR("SessionBase::onShutdownComplete", "shutdown failed: %s",
                  error.message().c_str());
    }
}

SessionHttp::SessionHttp(boost::asio::io_context& ioContext,
                         boost::asio::ip::tcp::socket&& connection,
                         const std::shared_ptr<ISessionHandler>& sessionHandler)
    : SessionBase(ioContext, std::move(connection), sessionHandler) {}

SessionHttp::~SessionHttp() = default;

void SessionHttp::doRead() {
    // The parser needs an empty message; this also drops every header of the previous request.
    request = {};
    http::async_read(socket, buffer, request,
                     boost::asio::bind_executor(strand, std::bind(&SessionBase::onReadComplete,
                                                                  shared_from_this(), _1, _2)));
}

void SessionHttp::doShutdown() {
    boost::beast::error_code error;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
    onShutdownComplete(error);
}

void SessionHttp::doWrite() {
    const bool close = response->need_eof();
    http::async_write(
        socket, *response,
        boost::asio::bind_executor(
            strand, std::bind(&SessionBase::onWriteComplete, shared_from_this(), _1, _2, close)));
}

SessionHttps::SessionHttps(boost::asio::io_context& ioContext,
                           boost::asio::ip::tcp::socket&& connection,
                           boost::asio::ssl::context& sslContext,
                           const std::shared_ptr<ISessionHandler>& sessionHandler)
    : SessionBase(ioContext, std::move(connection), sessionHandler), stream(socket, sslContext) {}

SessionHttps::~SessionHttps() = default;

void SessionHttps::doHandshake() {
    stream.async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(
            strand, std::bind(&SessionHttps::onHandshakeComplete,
                              std::static_pointer_cast<SessionHttps>(shared_from_this()), _1)));
}

void SessionHttps::onHandshakeComplete(boost::beast::error_code error) {
    if (error) {
        LOG_ERROR("SessionHttps::onHandshakeComplete", "handshake failed: %s",
                  error.message().c_str());
        return;
    }
    doRead();
}

void SessionHttps::doRead() {
    request = {};
    http::async_read(stream, buffer, request,
                     boost::asio::bind_executor(strand, std::bind(&SessionBase::onReadComplete,
                                                                  shared_from_this(), _1, _2)));
}

void SessionHttps::doShutdown() {
    // Sends the close notification; the socket itself closes when the session goes.
    stream.async_shutdown(boost::asio::bind_executor(
        strand, std::bind(&SessionBase::onShutdownComplete, shared_from_this(), _1)));
}

void SessionHttps::doWrite() {
    const bool close = response->need_eof();
    http::async_write(
        stream, *response,
        boost::asio::bind_executor(
            strand, std::bind(&SessionBase::onWriteComplete, shared_from_this(), _1, _2, close)));
}
