#include "Common/Network/HttpServer/HttpServerListener.h"

#include <chrono>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "Common/Base/EndpointText.h"
#include "Common/Base/ExclusiveAddress.h"
#include "Common/Base/PortHolder.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpServerPeerCheck.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "Common/Network/LogNames.h"

using boost::asio::ip::tcp;

namespace {

// How long a listener that ran out of descriptors waits before it accepts again.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Accept failures that pass by themselves: the process or the system is out of descriptors or
// memory for the moment, and the connection waits in the backlog until an accept can take it.
bool IsResourceShortage(const boost::system::error_code& error) {
    return error == boost::asio::error::no_descriptors ||
           error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::asio::error::no_buffer_space || error == boost::asio::error::no_memory;
}

}  // namespace

HttpServerListener::HttpServerListener(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                                       tcp::endpoint listenOn, bool isSecure,
                                       std::shared_ptr<ISessionHandler> sessionHandler,
                                       ResultCode& result)
    : HttpServerListener(io, tls, std::move(listenOn), isSecure, std::move(sessionHandler),
                         IfAddressMissing::kFail, result) {}

HttpServerListener::HttpServerListener(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                                       tcp::endpoint listenOn, bool isSecure,
                                       std::shared_ptr<ISessionHandler> sessionHandler,
                                       IfAddressMissing missing, ResultCode& result)
    : ioContext(io),
      sslContext(tls),
      acceptor(io),
      endpoint(std::move(listenOn)),
      ifMissing(missing),
      socket(io),
      secure(isSecure),
      handler(std::move(sessionHandler)),
      retryTimer(io) {
    open(HttpServerLogName::kListenerConstructor, result);
}

// A step of opening the acceptor: its line carries the name open()'s lines carry.
bool HttpServerListener::passOver(const char* operation,
                                  const boost::system::error_code& error) const {
    if (ifMissing != IfAddressMissing::kPassOver ||
        (error != boost::asio::error::address_family_not_supported &&
         error != boost::system::errc::address_not_available)) {
        return false;
    }
    LOG_INFO(operation,
             "Not listening on %s: this machine has no such address (%s); the server's other "
             "addresses are served",
             EndpointText(endpoint).c_str(), error.message().c_str());
    return true;
}

// Log lines carry operation, the construction or the resume whose steps these are.
void HttpServerListener::open(const char* operation, ResultCode& result) {
    boost::system::error_code error;
    acceptor.open(endpoint.protocol(), error);
    if (error) {
        if (passOver(operation, error)) {
            result = HttpServerResult::kAddressMissing;
            return;
        }
        LOG_ERROR(operation, "Failed to open acceptor: %s", error.message().c_str());
        result = HttpServerResult::kAcceptorOpenFailed;
        return;
    }
    if (endpoint.address().is_v6()) {
        // One address family per listener: an IPv6 listener beside an IPv4 one must not also
        // claim the IPv4 addresses (a dual-stack "::" would take 0.0.0.0 as well).
        acceptor.set_option(boost::asio::ip::v6_only(true), error);
        if (error) {
            LOG_ERROR(operation, "Failed to open acceptor: %s", error.message().c_str());
            result = HttpServerResult::kAcceptorOpenFailed;
            return;
        }
    }

    // The platform's exclusive-address option (or what stands in for it). A refusal is thrown
    // and leaves the server's start as an exception: the option is asked for in that form.
    SetExclusiveAddressUse(acceptor);

    acceptor.bind(endpoint, error);
    if (error) {
        if (passOver(operation, error)) {
            result = HttpServerResult::kAddressMissing;
            return;
        }
        LOG_ERROR(operation, "Failed to bind acceptor: %s", error.message().c_str());
        if (error == boost::asio::error::address_in_use) {
            LogPortHolder(operation, endpoint.port(), FindPortHolder(endpoint));
        }
        result = HttpServerResult::kAcceptorBindFailed;
        return;
    }

    acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
    if (error) {
        LOG_ERROR(operation, "Failed to listen acceptor: %s", error.message().c_str());
        result = HttpServerResult::kAcceptorListenFailed;
        return;
    }
    // A later bind after the address was lost takes the same port, also when 0 was asked for.
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    if (!error) {
        endpoint = bound;
    }
    listening = true;
    result = 0;
}

// Follows a bind failure: its lines carry the name of the bind's operation.
void LogPortHolder(const char* operation, std::uint16_t boundPort, const PortHolder& holder) {
    const unsigned port = boundPort;
    switch (holder.kind) {
        case PortHolder::Kind::kProcess:
            LOG_ERROR(operation, "port %u is held by pid %d (%s)", port,
                      static_cast<int>(holder.pid), holder.name.c_str());
            break;
        case PortHolder::Kind::kOtherUser:
            LOG_ERROR(operation, "port %u is held by a process of another user (uid %u)", port,
                      static_cast<unsigned>(holder.uid));
            break;
        case PortHolder::Kind::kThisUserNotFound:
            LOG_ERROR(operation,
                      "port %u is held by a process of this user that could not be found", port);
            break;
        case PortHolder::Kind::kNotFound:
            LOG_ERROR(operation, "port %u is held by a process that could not be found", port);
            break;
        case PortHolder::Kind::kNotTold:
            break;
    }
}

HttpServerListener::~HttpServerListener() = default;

void HttpServerListener::doAccept() {
    // Each connection gets a strand of its own: its socket carries it, and with it every
    // completion handler of the session it is handed to.
    socket = tcp::socket(boost::asio::make_strand(ioContext));
    acceptor.async_accept(
        socket, boost::beast::bind_front_handler(&HttpServerListener::onAccept, shared_from_this(),
                                                 acceptRound.load()));
}

void HttpServerListener::onAccept(std::uint64_t round, const boost::system::error_code& error) {
    // An accept started before a suspension that completed all the same: its connection goes
    // with the next accept's socket, and the loop of the new round is the only one.
    if (round != acceptRound.load()) {
        return;
    }
    handleAccept(error);
}

void HttpServerListener::handleAccept(const boost::system::error_code& error) {
    if (error) {
        // Closing the acceptor aborts the pending accept; that ends the loop without a word.
        if (error == boost::asio::error::operation_aborted) {
            return;
        }
        if (IsResourceShortage(error)) {
            // Ending the loop here would leave the server deaf for good, although descriptors
            // come back as soon as connections close. Logged once per shortage, not per retry.
            const auto now = std::chrono::steady_clock::now();
            if (!lastShortage || now - *lastShortage >= kShortageQuiet) {
                LOG_ERROR(HttpServerLogName::kListenerHandleAccept, "accept failed: '%s'",
                          error.message().c_str());
            }
            lastShortage = now;
            retryTimer.expires_after(kAcceptRetryDelay);
            retryTimer.async_wait(boost::beast::bind_front_handler(
                &HttpServerListener::onRetryTimer, shared_from_this(), acceptRound.load()));
            return;
        }
        LOG_ERROR(HttpServerLogName::kListenerHandleAccept, "accept failed: '%s'",
                  error.message().c_str());
        return;
    }

    const std::shared_ptr<ISessionHandler> sessionHandler = handler.lock();
    if (!sessionHandler) {
        LOG_ERROR(HttpServerLogName::kListenerHandleAccept, "session handler expired");
        return;
    }
    if (!admitConnection(socket)) {
        doAccept();
        return;
    }

    if (secure) {
        auto session = std::make_shared<SessionHttps>(ioContext, std::move(socket), sslContext,
                                                      sessionHandler);
        session->doHandshake();
    } else {
        auto session = std::make_shared<SessionHttp>(ioContext, std::move(socket), sessionHandler);
        session->doRead();
    }
    doAccept();
}

bool HttpServerListener::admitConnection(tcp::socket& connection) {
    if (!peerCheck || peerCheck->admit(connection)) {
        return true;
    }
    boost::system::error_code ignored;
    connection.close(ignored);
    return false;
}

void HttpServerListener::setPeerCheck(std::shared_ptr<const HttpServerPeerCheck> check) {
    peerCheck = std::move(check);
}

void HttpServerListener::onRetryTimer(std::uint64_t round, const boost::system::error_code& error) {
    // close() and suspend() cancel the timer; an acceptor closed or suspended in the meantime
    // ends the loop quietly as well.
    if (error || !acceptor.is_open() || round != acceptRound.load()) {
        return;
    }
    doAccept();
}

bool HttpServerListener::suspend() {
    listening = false;
    ++acceptRound;
    retryTimer.cancel();
    boost::system::error_code error;
    acceptor.cancel(error);
    error = HoldAddressWithoutListening(acceptor);
    if (!error) {
        return true;
    }
    LOG_ERROR(HttpServerLogName::kListenerSuspend,
              "%s is free while the server does not listen: it could not be kept (%s)",
              EndpointText(endpoint).c_str(), error.message().c_str());
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return false;
}

ResultCode HttpServerListener::resume(const std::shared_ptr<ISessionHandler>& sessionHandler) {
    // Its accept loop runs: a second loop would start an accept into the socket that the pending
    // one takes its connection in. Nothing the loop uses is touched, as the loop may be running
    // on another thread.
    if (listening) {
        return 0;
    }
    handler = sessionHandler;
    if (acceptor.is_open()) {
        const boost::system::error_code error = ListenOnHeldAddress(acceptor);
        if (error) {
            LOG_ERROR(HttpServerLogName::kListenerResume, "Failed to listen acceptor: %s",
                      error.message().c_str());
            // Opened, bound and listened afresh by the next resume.
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return HttpServerResult::kAcceptorListenFailed;
        }
        listening = true;
    } else {
        ResultCode result = 0;
        open(HttpServerLogName::kListenerResume, result);
        if (result != 0) {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            return result;
        }
    }
    // resume() may run on another thread than the I/O loop's: the accept loop goes on there,
    // after whatever completion of the round before is still queued.
    boost::asio::post(ioContext, boost::beast::bind_front_handler(&HttpServerListener::doAccept,
                                                                  shared_from_this()));
    return 0;
}

void HttpServerListener::close() {
    listening = false;
    retryTimer.cancel();
    boost::system::error_code error;
    acceptor.close(error);
    if (error) {
        LOG_ERROR(HttpServerLogName::kListenerClose, "Acceptor close failed: %s",
                  error.message().c_str());
    }
}

tcp::endpoint HttpServerListener::localEndpoint() const {
    boost::system::error_code error;
    const tcp::endpoint bound = acceptor.local_endpoint(error);
    return error ? tcp::endpoint() : bound;
}
