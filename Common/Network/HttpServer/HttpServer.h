#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "Common/Network/HttpServer/HttpServerListener.h"
#include "Common/Network/HttpServer/HttpServerPeerCheck.h"
#include "Common/Network/HttpServer/HttpServerRouteMgr.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "platform/ResultCode.h"

namespace HttpServerResult {
// The TLS library refused the certificate chain or the private key read from the configured files.
inline constexpr ResultCode kCertificateChainRejected = MakeResultCode(0xFF01000DU);
inline constexpr ResultCode kPrivateKeyRejected = MakeResultCode(0xFF01000EU);
}  // namespace HttpServerResult

// The embedded server: its configuration copy, the TLS context, the route table and one listener
// per configured port, HTTPS ones first. It answers every request its sessions read through the
// route table, or with 404. It owns no I/O loop: the creator owns and runs the io_context, which
// must outlive the server, its listeners and its sessions. Takes no lock; the caller drives it
// from one thread at a time (start may run on a thread other than the I/O thread).
class HttpServer : public ISessionHandler, public std::enable_shared_from_this<HttpServer> {
public:
    // result is always set to 0; a TLS context OpenSSL cannot create raises its exception.
    HttpServer(const HttpServerConfig& serverConfig, boost::asio::io_context& io,
               ResultCode& result);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The dispatch: a request whose Host the configuration does not allow gets an empty 421, an
    // HTTP/1.1 one without Host (when there is an allow-list) an empty 400, and the connection is
    // closed; otherwise the first route that takes it answers, else 404.
    void handleRequest(std::shared_ptr<SessionBase>& session) override;
    // The configuration's deadlines, body limit and memory release.
    SessionDeadlines sessionDeadlines() const override { return config.deadlines; }
    std::uint64_t requestBodyLimit() const override { return config.bodyLimit; }
    std::shared_ptr<BurstMemoryRelease> sessionMemory() const override { return memory; }

    // Loads the TLS material when there are HTTPS ports, then creates and starts one listener per
    // port and address (`address`, then each of `additionalAddresses`). A listener that fails
    // ends the start with its code; the listeners before it go on. An additional address the
    // machine does not have gets no listener (one 'I' line). The server must be owned by a shared
    // pointer (std::bad_weak_ptr otherwise); a malformed address raises the address parser's
    // exception.
    ResultCode start();
    // Closes every listener and forgets them; open sessions end on their own. Repeatable.
    void stop();
    // Stops every listener listening while each keeps its address bound, so that connections are
    // refused and no other program can take the addresses meanwhile; open sessions end on their
    // own. resume() listens again. A listener whose address could not be kept says so ('E').
    void suspend();
    // Listens again on every address after suspend(); a listener that lost its address binds it
    // afresh. The first listener that fails ends it with its code (the ones before it listen).
    // Listeners that listen are left as they are: a second resume, or one without a suspend,
    // changes nothing, and may run on another thread than the loop's.
    ResultCode resume();
    // The route table's description.
    std::string toString() const;

    // The ports the current listeners are bound to, in listener order (HTTPS first); shows the
    // real port of a listener configured with port 0.
    std::vector<std::uint16_t> boundPorts() const;
    // The TLS context shared by the HTTPS listeners and sessions.
    boost::asio::ssl::context& getSSLContext() { return sslContext; }

private:
    ResultCode loadSSLContext();
    // Puts the chain and key read from the files into the context, pass phrases refused.
    ResultCode useTlsMaterial(const std::string& certificateChain, const std::string& privateKey);
    enum class HostVerdict { kServed, kMisdirected, kMissing };
    HostVerdict judgeHost(
        const boost::beast::http::request<boost::beast::http::string_body>& request) const;
    ResultCode addListener(const boost::asio::ip::address& address, std::uint16_t port, bool secure,
                           IfAddressMissing ifMissing);

    // The session handler of the connections of one listening period (from a start or a resume to
    // the next suspend): it hands their requests to the server. Dropped at suspend, so that a
    // connection kept alive from before finds its handler expired, as after the server's end, and
    // no request of it is answered (one login delivers at most one token).
    class Gate;

    HttpServerConfig config;
    boost::asio::io_context& ioContext;
    // Made at construction (OpenSSL's initialisation runs then); filled at start when there are
    // HTTPS ports.
    boost::asio::ssl::context sslContext;
    // Null unless the configuration asks for memory to be given back after bursts.
    std::shared_ptr<BurstMemoryRelease> memory;

public:
    // The owner registers its routes here before start().
    HttpServerRouteMgr routeMgr;

private:
    std::vector<std::shared_ptr<HttpServerListener>> listeners;
    // The current listening period's handler; null while suspended.
    std::shared_ptr<ISessionHandler> gate;
    // The peer-user check of the current start, calibrated on its first listener; null when the
    // configuration does not ask for it.
    std::shared_ptr<HttpServerPeerCheck> peerCheck;
    bool peerCheckCalibrated = false;
};
