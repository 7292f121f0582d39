#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "Common/Base/PortHolder.h"
#include "platform/ResultCode.h"

class ISessionHandler;
class HttpServerPeerCheck;

namespace HttpServerResult {
inline constexpr ResultCode kAcceptorOpenFailed = MakeResultCode(0xFF01000AU);
inline constexpr ResultCode kAcceptorBindFailed = MakeResultCode(0xFF01000BU);
inline constexpr ResultCode kAcceptorListenFailed = MakeResultCode(0xFF01000CU);
// The machine has no such address (its family is not supported, or no interface has it); only a
// listener told to pass such an address over reports it.
inline constexpr ResultCode kAddressMissing = MakeResultCode(0xFF01000FU);
}  // namespace HttpServerResult

// What a listener does when the machine does not have its address: fail as for any other error,
// or report kAddressMissing with one 'I' line, for a server that serves its other addresses.
enum class IfAddressMissing { kFail, kPassOver };

// Serves one endpoint: a listening acceptor that takes connections one at a time and wraps each in
// a plain or a TLS session handed the server as its handler. Each pending accept holds the
// listener, so it must be owned by a shared pointer.
class HttpServerListener : public std::enable_shared_from_this<HttpServerListener> {
public:
    // result is 0 when the acceptor is listening, otherwise the code of the step that failed.
    HttpServerListener(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                       boost::asio::ip::tcp::endpoint endpoint, bool isSecure,
                       std::shared_ptr<ISessionHandler> sessionHandler, ResultCode& result);
    HttpServerListener(boost::asio::io_context& io, boost::asio::ssl::context& tls,
                       boost::asio::ip::tcp::endpoint endpoint, bool isSecure,
                       std::shared_ptr<ISessionHandler> sessionHandler, IfAddressMissing ifMissing,
                       ResultCode& result);
    ~HttpServerListener();
    HttpServerListener(const HttpServerListener&) = delete;
    HttpServerListener& operator=(const HttpServerListener&) = delete;

    // Issues one asynchronous accept.
    void doAccept();
    // Starts a session for the accepted connection and accepts the next one. An accept that fails
    // for want of descriptors or memory is tried again after a short delay; any other failure ends
    // the loop.
    void handleAccept(const boost::system::error_code& error);

    // A shortage is logged once; it counts as over only when this long has passed without an
    // accept meeting one. A flood that outlasts the descriptors frees them in bursts (its
    // connections reach their deadlines together), and each burst lets a few accepts through
    // before the shortage is back: that is still the same shortage, not a new one.
    static constexpr std::chrono::seconds kShortageQuiet{5};
    // Closes the acceptor; the pending accept (or a pending retry) then ends the loop quietly.
    void close();
    // Stops accepting and listening while the address stays bound (HoldAddressWithoutListening):
    // connections are refused and no other socket can take the address. Returns false, with an
    // 'E' line, when the address could not be kept; the acceptor is closed then.
    bool suspend();
    // Listens and accepts again after suspend(), handing the connections accepted from then on to
    // sessionHandler; an acceptor that lost its address is opened, bound and put to listen afresh,
    // with the constructor's codes and lines (under this operation's name). On a listener that
    // listens (never suspended, or resumed already) it does nothing and returns 0.
    ResultCode resume(const std::shared_ptr<ISessionHandler>& sessionHandler);
    // Every connection accepted from now on must pass check; set before doAccept().
    void setPeerCheck(std::shared_ptr<const HttpServerPeerCheck> check);

    // The endpoint the acceptor is bound to (the real port when port 0 was asked for); a default
    // endpoint once the acceptor is closed.
    boost::asio::ip::tcp::endpoint localEndpoint() const;
    // Whether it hands its connections to TLS sessions.
    bool isSecure() const { return secure; }

private:
    // Opens, binds and listens; result is 0 or the code of the step that failed. Its lines carry
    // operation: the construction's name, or the resume's when a resume opens afresh.
    void open(const char* operation, ResultCode& result);
    // Whether error says that the machine has no such address, and the listener is to pass it
    // over (then logged as such, under operation).
    bool passOver(const char* operation, const boost::system::error_code& error) const;
    void onAccept(std::uint64_t round, const boost::system::error_code& error);
    void onRetryTimer(std::uint64_t round, const boost::system::error_code& error);
    // Decides, right after the accept and before anything is read, whether the connection is
    // served; a refused one is closed here.
    bool admitConnection(boost::asio::ip::tcp::socket& connection);

    boost::asio::io_context& ioContext;
    // Handed to TLS sessions; a plain listener keeps it but never uses it.
    boost::asio::ssl::context& sslContext;
    boost::asio::ip::tcp::acceptor acceptor;
    // What the acceptor is bound to (the port the system chose, once bound to port 0).
    boost::asio::ip::tcp::endpoint endpoint;
    IfAddressMissing ifMissing;
    // Target of the pending accept; each connection is moved out of it into its session.
    boost::asio::ip::tcp::socket socket;
    bool secure;
    std::weak_ptr<ISessionHandler> handler;
    // Delays the next accept while the process is out of descriptors.
    boost::asio::steady_timer retryTimer;
    // When an accept last met a shortage; none yet when empty.
    std::optional<std::chrono::steady_clock::time_point> lastShortage;
    // Who may connect; null admits everyone.
    std::shared_ptr<const HttpServerPeerCheck> peerCheck;
    // Counts the suspensions: a completion of an accept or retry started before the latest one
    // belongs to a loop that has ended.
    std::atomic<std::uint64_t> acceptRound{0};
    // Whether the acceptor listens and its accept loop runs: from a successful open to the next
    // suspend or close. Touched only by those calls and resume, which the owner makes one at a
    // time, never by the loop.
    bool listening = false;
};

// Says who holds a port that a bind could not take ("port N is held by ..."), when the system
// told (nothing for PortHolder::Kind::kNotTold): the first thing to find out when another
// program sits on the port. Its lines carry operation, the name of the bind's.
void LogPortHolder(const char* operation, std::uint16_t port, const PortHolder& holder);
