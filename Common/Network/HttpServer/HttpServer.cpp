#include "Common/Network/HttpServer/HttpServer.h"

#include <cstdint>
#include <iterator>
#include <sstream>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/error_code.hpp>

#include "Common/Base/AsciiText.h"
#include "Common/Base/EndpointText.h"
#include "Common/Base/LogRateLimiter.h"
#include "Common/Base/TlsLibrary.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/LogNames.h"
#include "platform/FileUtility.h"

namespace {
// The TLS library's default workarounds as OpenSSL 1.1.1 defines SSL_OP_ALL: CRYPTOPRO_TLSEXT_BUG,
// DONT_INSERT_EMPTY_FRAGMENTS, LEGACY_SERVER_CONNECT, TLSEXT_PADDING, SAFARI_ECDHE_ECDSA_BUG. Set
// as this value so that the same options hold whatever the installed OpenSSL calls SSL_OP_ALL.
// Set through OpenSSL's own 64-bit option type: Asio's context::options is a long, which has 32
// bits on Windows and cannot hold bit 31 unsigned.
constexpr std::uint64_t kDefaultWorkarounds = 0x80000854U;

// Any web page in a browser on this machine can send requests with a Host of its choosing.
LogRateLimiter g_misdirectedLog;
// Any local program can leave the Host out.
LogRateLimiter g_missingHostLog;

// "http://127.0.0.1:29786", "https://[::1]:8443": where a listener can be reached, for the log.
std::string ListenerUrl(const HttpServerListener& listener) {
    return std::string(listener.isSecure() ? "https://" : "http://") +
           EndpointText(listener.localEndpoint());
}

}  // namespace

class HttpServer::Gate : public ISessionHandler {
public:
    explicit Gate(std::weak_ptr<HttpServer> owner) : server(std::move(owner)) {}

    void handleRequest(std::shared_ptr<SessionBase>& session) override {
        // Held for the dispatch: a handler that drops the server still returns into it.
        if (const std::shared_ptr<HttpServer> owner = server.lock()) {
            owner->handleRequest(session);
        }
    }
    SessionDeadlines sessionDeadlines() const override {
        const std::shared_ptr<HttpServer> owner = server.lock();
        return owner ? owner->sessionDeadlines() : SessionDeadlines{};
    }
    std::uint64_t requestBodyLimit() const override {
        const std::shared_ptr<HttpServer> owner = server.lock();
        return owner ? owner->requestBodyLimit() : HttpServerConfig::kDefaultBodyLimit;
    }
    std::shared_ptr<BurstMemoryRelease> sessionMemory() const override {
        const std::shared_ptr<HttpServer> owner = server.lock();
        return owner ? owner->sessionMemory() : nullptr;
    }

private:
    std::weak_ptr<HttpServer> server;
};

HttpServer::HttpServer(const HttpServerConfig& serverConfig, boost::asio::io_context& io,
                       ResultCode& result)
    : config(serverConfig),
      ioContext(io),
      sslContext((PrepareTlsLibrary(), boost::asio::ssl::context::sslv23)),
      memory(serverConfig.releaseMemoryAfterBursts ? std::make_shared<BurstMemoryRelease>()
                                                   : nullptr) {
    result = 0;
}

HttpServer::~HttpServer() {
    stop();
}

ResultCode HttpServer::start() {
    ResultCode result = loadSSLContext();
    if (result != 0) {
        LOG_RETURN_CODE(HttpServerLogName::kStart, "loadSSLContext", result);
        return result;
    }

    // IPv6 form first, then IPv4; throws on anything else.
    std::vector<boost::asio::ip::address> addresses{boost::asio::ip::make_address(config.address)};
    for (const std::string& more : config.additionalAddresses) {
        addresses.push_back(boost::asio::ip::make_address(more));
    }

    peerCheck.reset();
    if (config.sameUserPeersOnly) {
        peerCheck = std::make_shared<HttpServerPeerCheck>(config.socketOwnerLookup);
    }
    peerCheckCalibrated = false;

    for (const bool secure : {true, false}) {
        for (const std::uint16_t port : secure ? config.getHttpsPorts() : config.getHttpPorts()) {
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                result =
                    addListener(addresses[i], port, secure,
                                i == 0 ? IfAddressMissing::kFail : IfAddressMissing::kPassOver);
                if (result != 0) {
                    LOG_RETURN_CODE(HttpServerLogName::kStart,
                                    HttpServerLogName::kListenerConstructor, result);
                    return result;
                }
            }
        }
    }
    return 0;
}

// A step of start(): its line carries the start's name.
ResultCode HttpServer::addListener(const boost::asio::ip::address& address, std::uint16_t port,
                                   bool secure, IfAddressMissing ifMissing) {
    if (!gate) {
        // shared_from_this() throws std::bad_weak_ptr when the server is not owned by a shared
        // pointer.
        gate = std::make_shared<Gate>(std::weak_ptr<HttpServer>(shared_from_this()));
    }
    ResultCode result = 0;
    const boost::asio::ip::tcp::endpoint endpoint(address, port);
    auto listener = std::make_shared<HttpServerListener>(ioContext, sslContext, endpoint, secure,
                                                         gate, ifMissing, result);
    if (result == HttpServerResult::kAddressMissing) {
        // Said by the listener; the other addresses are served.
        return 0;
    }
    if (result != 0) {
        // Dropping the listener here closes its acceptor.
        return result;
    }
    if (peerCheck) {
        // The self-check runs once per start, on the first listener that is bound.
        if (!peerCheckCalibrated) {
            peerCheckCalibrated = true;
            peerCheck->calibrate(listener->localEndpoint());
        }
        listener->setPeerCheck(peerCheck);
    }
    listener->doAccept();
    listeners.push_back(listener);
    LOG_INFO(HttpServerLogName::kStart, "Listening on %s", ListenerUrl(*listener).c_str());
    return 0;
}

void HttpServer::stop() {
    for (const std::shared_ptr<HttpServerListener>& listener : listeners) {
        const std::string url = ListenerUrl(*listener);
        listener->close();
        LOG_INFO(HttpServerLogName::kStop, "Stopped listening on %s", url.c_str());
    }
    listeners.clear();
}

void HttpServer::suspend() {
    for (const std::shared_ptr<HttpServerListener>& listener : listeners) {
        const std::string url = ListenerUrl(*listener);
        if (listener->suspend()) {
            LOG_INFO(HttpServerLogName::kSuspend,
                     "Stopped listening on %s; the address stays bound, so connections are "
                     "refused and no other program can take it",
                     url.c_str());
        } else {
            LOG_INFO(HttpServerLogName::kSuspend, "Stopped listening on %s", url.c_str());
        }
    }
    gate.reset();
}

ResultCode HttpServer::resume() {
    if (!gate) {
        gate = std::make_shared<Gate>(weak_from_this());
    }
    for (const std::shared_ptr<HttpServerListener>& listener : listeners) {
        const ResultCode result = listener->resume(gate);
        if (result == HttpServerResult::kAddressMissing) {
            // An additional address the machine no longer has (said by the listener).
            continue;
        }
        if (result != 0) {
            LOG_RETURN_CODE(HttpServerLogName::kResume, HttpServerLogName::kListenerResume, result);
            return result;
        }
        LOG_INFO(HttpServerLogName::kResume, "Listening on %s", ListenerUrl(*listener).c_str());
    }
    return 0;
}

std::string HttpServer::toString() const {
    std::ostringstream text;
    text << routeMgr.toString();
    return text.str();
}

std::vector<std::uint16_t> HttpServer::boundPorts() const {
    std::vector<std::uint16_t> ports;
    for (const std::shared_ptr<HttpServerListener>& listener : listeners) {
        ports.push_back(listener->localEndpoint().port());
    }
    return ports;
}

HttpServer::HostVerdict HttpServer::judgeHost(
    const boost::beast::http::request<boost::beast::http::string_body>& request) const {
    if (config.allowedHosts.empty()) {
        return HostVerdict::kServed;
    }
    const auto hosts = request.equal_range(boost::beast::http::field::host);
    if (hosts.first == hosts.second) {
        // HTTP/1.1 requires the field; HTTP/1.0 clients may leave it out.
        return request.version() >= 11 ? HostVerdict::kMissing : HostVerdict::kServed;
    }
    if (std::next(hosts.first) != hosts.second) {
        return HostVerdict::kMisdirected;
    }
    const std::string_view host = hosts.first->value();
    for (const std::string& allowed : config.allowedHosts) {
        if (platform_ascii::EqualsIgnoreCase(host, std::string_view(allowed))) {
            return HostVerdict::kServed;
        }
    }
    return HostVerdict::kMisdirected;
}

namespace {

// An empty answer of status that ends the connection, whatever the request asked for:
// "Connection: close" in its usual place, before "Content-Length".
std::shared_ptr<SessionBase::Response> ClosingAnswer(
    unsigned status, const boost::beast::http::request<boost::beast::http::string_body>& request) {
    auto answer = std::make_shared<HttpResponse>(status)->buildMessage(request);
    answer->erase(boost::beast::http::field::content_length);
    answer->set(boost::beast::http::field::connection, "close");
    answer->prepare_payload();
    return answer;
}

}  // namespace

void HttpServer::handleRequest(std::shared_ptr<SessionBase>& session) {
    const auto& request = session->currentRequest();
    switch (judgeHost(request)) {
        case HostVerdict::kServed:
            break;
        case HostVerdict::kMisdirected: {
            // A page on another name that resolves to this machine (DNS rebinding) would
            // otherwise read the answers and deliver requests as if it were the local page. No
            // route runs.
            const auto hosts = request.equal_range(boost::beast::http::field::host);
            LOG_ERROR_LIMITED(g_misdirectedLog, HttpServerLogName::kHandleRequest,
                              "Misdirected request refused (421): Host '%s'%s is not served here",
                              platform_ascii::PrintablePrefix(hosts.first->value(), 64).c_str(),
                              std::next(hosts.first) != hosts.second ? " and more" : "");
            session->writeResponse(ClosingAnswer(421U, request));
            return;
        }
        case HostVerdict::kMissing:
            // Which name the client meant is unknown, so the allow-list cannot be applied.
            LOG_ERROR_LIMITED(g_missingHostLog, HttpServerLogName::kHandleRequest,
                              "Bad request refused (400): an HTTP/1.1 request without Host");
            session->writeResponse(ClosingAnswer(400U, request));
            return;
    }
    if (routeMgr.resolve(session)) {
        return;
    }
    // Every miss alike (unknown path, other method, unknown method) gets an empty 404; no 405.
    const auto notFound = std::make_shared<HttpResponse>(404U);
    session->writeResponse(notFound->buildMessage(session->currentRequest()));
}

ResultCode HttpServer::loadSSLContext() {
    if (config.httpsPorts.empty()) {
        return 0;
    }

    // The key file is read before the certificate file, and both before the context is touched.
    ResultCode result = 0;
    const std::string privateKey = FileUtility(config.privateKeyFile).readString(result);
    if (result != 0) {
        LOG_RETURN_CODE(HttpServerLogName::kLoadSSLContext, "FileUtility::readString", result);
        return result;
    }
    const std::string certificateChain = FileUtility(config.certificateFile).readString(result);
    if (result != 0) {
        LOG_RETURN_CODE(HttpServerLogName::kLoadSSLContext, "FileUtility::readString", result);
        return result;
    }
    result = useTlsMaterial(certificateChain, privateKey);
    if (result != 0) {
        return result;
    }
    LOG_INFO(HttpServerLogName::kLoadSSLContext, "loaded SSL context");
    return 0;
}

// Log lines keep the name of loadSSLContext: the steps are its own.
ResultCode HttpServer::useTlsMaterial(const std::string& certificateChain,
                                      const std::string& privateKey) {
    boost::asio::ssl::context& tls = sslContext;
    SSL_CTX_set_options(tls.native_handle(), kDefaultWorkarounds);
    // An encrypted key must never make the server stop and ask for a pass phrase on the terminal
    // (the TLS library's default): none is supplied, so such a key is refused below. Installing
    // the callback cannot fail, so it has no error to report.
    tls.set_password_callback(
        [](std::size_t, boost::asio::ssl::context::password_purpose) { return std::string(); });

    // Error-code forms for the material: what OpenSSL rejects is a failed start, not a throw.
    boost::system::error_code error;

    // First certificate is the server's, the rest go to the chain in file order. Asio adds them
    // to the context's extra chain, which it does not empty, and the context lives as long as the
    // server: without the clearing each restart would offer the intermediates once more.
    SSL_CTX_clear_extra_chain_certs(tls.native_handle());
    tls.use_certificate_chain(boost::asio::buffer(certificateChain), error);
    if (error) {
        LOG_RETURN_CODE_MSG(HttpServerLogName::kLoadSSLContext,
                            "ssl::context::use_certificate_chain",
                            HttpServerResult::kCertificateChainRejected, "%s: %s",
                            config.certificateFile.c_str(), error.message().c_str());
        return HttpServerResult::kCertificateChainRejected;
    }
    tls.use_private_key(boost::asio::buffer(privateKey), boost::asio::ssl::context::pem, error);
    if (error) {
        LOG_RETURN_CODE_MSG(HttpServerLogName::kLoadSSLContext, "ssl::context::use_private_key",
                            HttpServerResult::kPrivateKeyRejected, "%s: %s",
                            config.privateKeyFile.c_str(), error.message().c_str());
        return HttpServerResult::kPrivateKeyRejected;
    }
    return 0;
}
