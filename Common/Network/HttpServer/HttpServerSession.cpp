#include "Common/Network/HttpServer/HttpServerSession.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "Common/Base/LogRateLimiter.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/LogNames.h"

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The steps of a session that can fail, and the kinds of failure told apart in the log.
enum class Step { kRead, kAnswer, kWrite, kHandshake, kShutdown, kCount };
enum class Kind { kTimeout, kTlsOnPlainPort, kOther, kCount };

// Any local process can run out a deadline at will, as often as it likes; any web page can send
// malformed requests or make the browser speak TLS to the plain port, and any local process can
// vanish in the middle of an answer. So each step's lines of each kind are let through at most
// once a second, each step and kind on its own: a flood of one does not hide the first of another.
LogRateLimiter& Limiter(Step step, Kind kind) {
    static LogRateLimiter table[static_cast<std::size_t>(Step::kCount)]
                               [static_cast<std::size_t>(Kind::kCount)];
    return table[static_cast<std::size_t>(step)][static_cast<std::size_t>(kind)];
}

// The session's one failure reporter for a step that ended with error (read, write, handshake or
// shutdown): the step's line, through the limiter of its kind. Each step logs under the name of
// its completion handler.
void Fail(Step step, const beast::error_code& error) {
    LogRateLimiter& limiter =
        Limiter(step, error == beast::error::timeout ? Kind::kTimeout : Kind::kOther);
    const std::string why = error.message();
    switch (step) {
        case Step::kRead:
            LOG_ERROR_LIMITED(limiter, HttpServerLogName::kSessionOnReadComplete, "read failed: %s",
                              why.c_str());
            return;
        case Step::kWrite:
            LOG_ERROR_LIMITED(limiter, HttpServerLogName::kSessionOnWriteComplete,
                              "write failed: %s", why.c_str());
            return;
        case Step::kHandshake:
            LOG_ERROR_LIMITED(limiter, HttpServerLogName::kSessionOnHandshakeComplete,
                              "handshake failed: %s", why.c_str());
            return;
        case Step::kShutdown:
            LOG_ERROR_LIMITED(limiter, HttpServerLogName::kSessionOnShutdownComplete,
                              "shutdown failed: %s", why.c_str());
            return;
        case Step::kAnswer:
        case Step::kCount:
            return;  // the answer step has its own line (writeResponse); kCount is no step
    }
}

// CR and LF would end the field line early and start a line of the sender's choosing; NUL cuts
// it short for many readers.
bool BreaksFieldLine(std::string_view value) {
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The start of a TLS handshake record carrying a ClientHello: content type 22 (handshake),
// record version 3.x, and, once the record header is there, handshake type 1 (ClientHello). What
// a browser sends first to an https:// URL.
bool StartsWithTlsClientHello(const beast::flat_buffer& buffer) {
    const auto* bytes = static_cast<const unsigned char*>(buffer.data().data());
    const std::size_t size = buffer.size();
    return size >= 3 && bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[2] <= 0x04 &&
           (size < 6 || bytes[5] == 0x01);
}

// The most a lingering close reads and drops, and the most one of its reads takes: a peer that
// goes on sending past that is cut off, reset or not.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kDrainChunk = 4096;

// A request the HTTP parser refused: the connection itself is sound, and the peer may have sent
// more behind it.
bool RefusedByParser(const beast::error_code& error) {
    return error.category() == beast::error_code(http::error::bad_version).category();
}

}  // namespace

SessionBase::SessionBase(const std::shared_ptr<ISessionHandler>& sessionHandler)
    : deadlines(sessionHandler ? sessionHandler->sessionDeadlines() : SessionDeadlines{}),
      bodyLimit(sessionHandler ? sessionHandler->requestBodyLimit()
                               : HttpServerConfig::kDefaultBodyLimit),
      memory(sessionHandler ? sessionHandler->sessionMemory() : nullptr),
      handler(sessionHandler) {
    if (memory) {
        memory->opened();
    }
}

SessionBase::~SessionBase() {
    if (memory) {
        // The session's buffers, parser and request are freed after this body; what they held is
        // released at the next release, which a burst's end brings soon enough.
        memory->closed();
    }
}

void SessionBase::onReadComplete(beast::error_code error, std::size_t /*bytes*/) {
    // The peer closed cleanly before starting another request.
    if (error == http::error::end_of_stream) {
        doShutdown();
        return;
    }
    if (error) {
        reportReadFailure(error);
        // Answers to the requests before the refused one may still be on their way: the plain
        // connection is shut down and closed the lingering way rather than dropped.
        if (RefusedByParser(error) && !encrypted()) {
            doShutdown();
        }
        return;
    }
    request = parser->release();
    parser.reset();
    handleRequest();
}

// Reports for onReadComplete: its lines carry that handler's name.
void SessionBase::reportReadFailure(const beast::error_code& error) {
    if (error == beast::error::timeout) {
        // A kept-alive connection that stayed idle is no fault (browsers keep one open after
        // every page); a request that began and never ended is. Either way the connection goes.
        const bool started = buffer.size() > 0 || (parser && parser->got_some());
        if (started) {
            Fail(Step::kRead, error);
        }
        return;
    }
    if (!encrypted() && StartsWithTlsClientHello(buffer)) {
        // Otherwise only "bad method" would tell of it: an https:// URL that names this port.
        beast::error_code ignored;
        const unsigned port = lowestLayer().socket().local_endpoint(ignored).port();
        LOG_ERROR_LIMITED(Limiter(Step::kRead, Kind::kTlsOnPlainPort),
                          HttpServerLogName::kSessionOnReadComplete,
                          "Something spoke HTTPS to the plain-HTTP port %u (a TLS "
                          "ClientHello): this server takes http:// URLs only",
                          port);
        return;
    }
    Fail(Step::kRead, error);
}

void SessionBase::handleRequest() {
    ++requestNumber;
    awaitingAnswer = true;
    const std::shared_ptr<ISessionHandler> server = handler.lock();
    if (!server) {
        LOG_ERROR(HttpServerLogName::kSessionHandleRequest, "session handler expired");
        return;
    }
    std::shared_ptr<SessionBase> self = shared_from_this();
    server->handleRequest(self);
}

void SessionBase::writeResponse(const std::shared_ptr<Response>& message) {
    writeResponse(message, requestNumber);
}

void SessionBase::writeResponse(const std::shared_ptr<Response>& message,
                                std::uint64_t answeredRequest) {
    // Once answered, a request stays answered: a late answer must neither reach the wire nor
    // start a second read beside the pending one.
    if (!awaitingAnswer || answeredRequest != requestNumber) {
        LOG_ERROR(HttpServerLogName::kSessionWriteResponse, "HTTP response already written!");
        return;
    }
    awaitingAnswer = false;
    response = message;
    for (const auto& field : *message) {
        if (BreaksFieldLine(field.value())) {
            LOG_ERROR_LIMITED(Limiter(Step::kAnswer, Kind::kOther),
                              HttpServerLogName::kSessionWriteResponse,
                              "response field '%s' holds CR, LF or NUL: answering 500 instead",
                              std::string(field.name_string()).c_str());
            response = HttpResponse(500).buildMessage(request);
            break;
        }
    }
    doWrite();
}

void SessionBase::onWriteComplete(bool close, beast::error_code error, std::size_t /*bytes*/) {
    response.reset();
    if (error) {
        Fail(Step::kWrite, error);
        return;
    }
    if (close) {
        doShutdown();
        return;
    }
    doRead();
}

void SessionBase::onShutdownComplete(beast::error_code error) {
    if (error) {
        Fail(Step::kShutdown, error);
    }
}

void SessionBase::onDrainComplete(beast::error_code error, std::size_t bytes) {
    drained += bytes;
    // The peer's end of stream ends the lingering close; so does its deadline, a reset or the
    // limit. None of them is a fault: the socket closes when the session goes.
    if (error || drained >= kDrainLimit) {
        return;
    }
    doDrain();
}

template <class Derived>
void SessionTransport<Derived>::doRead() {
    // A fresh parser per request (8192 bytes of header, the handler's body limit); this also
    // drops every header of the previous request.
    request = {};
    parser.emplace();
    parser->body_limit(bodyLimit);
    // One deadline for the whole request, from now until its last byte.
    lowestLayer().expires_after(deadlines.requestRead);
    http::async_read(derived().stream, buffer, *parser,
                     beast::bind_front_handler(&SessionBase::onReadComplete, shared_from_this()));
}

template <class Derived>
void SessionTransport<Derived>::doWrite() {
    const bool close = response->need_eof();
    lowestLayer().expires_after(deadlines.responseWrite);
    http::async_write(
        derived().stream, *response,
        beast::bind_front_handler(&SessionBase::onWriteComplete, shared_from_this(), close));
}

template <class Derived>
void SessionTransport<Derived>::doShutdown() {
    if constexpr (!overTls()) {
        // Plain TCP has nothing to say at the end: the sending side is shut down at once.
        beast::error_code error;
        derived().stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, error);
        if (error) {
            onShutdownComplete(error);
            return;
        }
        // Closing with the peer's bytes unread would make the system answer with a reset, which
        // throws away whatever of the answers has been sent but not yet delivered. So what still
        // comes is read and dropped first, under one deadline for the whole lingering close.
        lowestLayer().expires_after(deadlines.lingeringClose);
        doDrain();
    } else {
        // Sends the close notification and waits, bounded, for the peer's; the socket itself
        // closes when the session goes.
        lowestLayer().expires_after(deadlines.tlsShutdown);
        derived().stream.async_shutdown(
            beast::bind_front_handler(&SessionBase::onShutdownComplete, shared_from_this()));
    }
}

template <class Derived>
void SessionTransport<Derived>::doDrain() {
    buffer.clear();
    lowestLayer().async_read_some(
        buffer.prepare(kDrainChunk),
        beast::bind_front_handler(&SessionBase::onDrainComplete, shared_from_this()));
}

template <class Derived>
beast::tcp_stream& SessionTransport<Derived>::lowestLayer() {
    return beast::get_lowest_layer(derived().stream);
}

template <class Derived>
bool SessionTransport<Derived>::encrypted() const {
    return overTls();
}

template class SessionTransport<SessionHttp>;
template class SessionTransport<SessionHttps>;

SessionHttp::SessionHttp(boost::asio::io_context& /*ioContext*/,
                         boost::asio::ip::tcp::socket&& connection,
                         const std::shared_ptr<ISessionHandler>& sessionHandler)
    : SessionTransport(sessionHandler), stream(std::move(connection)) {}

SessionHttp::~SessionHttp() = default;

SessionHttps::SessionHttps(boost::asio::io_context& /*ioContext*/,
                           boost::asio::ip::tcp::socket&& connection,
                           boost::asio::ssl::context& sslContext,
                           const std::shared_ptr<ISessionHandler>& sessionHandler)
    : SessionTransport(sessionHandler), stream(std::move(connection), sslContext) {}

SessionHttps::~SessionHttps() = default;

void SessionHttps::doHandshake() {
    lowestLayer().expires_after(deadlines.tlsHandshake);
    stream.async_handshake(
        boost::asio::ssl::stream_base::server,
        beast::bind_front_handler(&SessionHttps::onHandshakeComplete,
                                  std::static_pointer_cast<SessionHttps>(shared_from_this())));
}

void SessionHttps::onHandshakeComplete(beast::error_code error) {
    if (error) {
        Fail(Step::kHandshake, error);
        return;
    }
    doRead();
}
