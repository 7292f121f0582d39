#pragma once

// Helpers shared by the server's tests: a bounded event-loop driver, a loopback client that keeps
// every received byte (plain or TLS), run-time generated keys and certificates, the server's
// answers as they appear on the wire, and a fixture that makes servers with a "/health" route.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "Common/Network/HttpServer/HttpServer.h"
#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "tests/support/CaptureLogger.h"

namespace http_server_fixture {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// A session handler that answers every request with an empty 200 and counts them.
class CountingHandler : public ISessionHandler {
public:
    void handleRequest(std::shared_ptr<SessionBase>& session) override;
    int requests = 0;
};

// Runs ioContext until done() holds or timeout passes; true when done() held.
bool RunUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done,
              std::chrono::milliseconds timeout = 5s);

// Runs ioContext for a fixed time, to let the other side act (or show that it does not).
void RunFor(boost::asio::io_context& ioContext, std::chrono::milliseconds duration);

// Number of complete response heads in text. Every response of the server has an empty body,
// so each ends with its empty line.
std::size_t CountHeads(const std::string& text);

// A port that was free a moment ago (bound and released again).
std::uint16_t FreePort();

// The "E ..." lines of log, in order.
std::vector<std::string> ErrorLines(const CaptureLogger& log);

// ---- The server's answers on the wire ----------------------------------------------------------

// The fields every answer of the server carries after its status line.
inline constexpr std::string_view kFixedFields =
    "Content-Type: text/html\r\nX-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n"
    "Cache-Control: no-store\r\n";
// An empty answer: statusLine (without its line end), the fixed fields, then extraFields (each
// ending in CRLF) before "Content-Length: 0".
std::string EmptyAnswer(const std::string& statusLine, const std::string& extraFields = "");
// The empty 302 to location that a kept-alive HTTP/1.1 request gets.
std::string Redirect11(const std::string& location);
// HTTP/1.1 200 and 404, kept alive; 200 with "Connection: close". Inline, so that they are made
// before the constants of any test file that includes this header.
inline const std::string kOk11 = EmptyAnswer("HTTP/1.1 200 OK");
inline const std::string kNotFound11 = EmptyAnswer("HTTP/1.1 404 Not Found");
inline const std::string kClose11 = EmptyAnswer("HTTP/1.1 200 OK", "Connection: close\r\n");

// ---- Loopback clients --------------------------------------------------------------------------

// Loopback client on a caller's io_context. Every operation is asynchronous and bounded; received
// bytes accumulate in received(). State lives in a shared block so that a read still pending when
// the client goes away completes harmlessly. Made for tcp::socket and for a TLS stream over one
// (Client, TlsClient).
template <class Stream>
class BasicClient {
public:
    // args: what Stream takes after the io_context (a TLS client's context).
    template <class... Args>
    explicit BasicClient(boost::asio::io_context& ioContext, Args&&... args)
        : io(ioContext), state(std::make_shared<State>(ioContext, std::forward<Args>(args)...)) {}

    bool connect(std::uint16_t port, const char* address = "127.0.0.1",
                 std::chrono::milliseconds timeout = 5s);
    // TLS only: client handshake.
    bool handshake(boost::system::error_code& result, std::chrono::milliseconds timeout = 5s);
    bool send(const std::string& bytes, std::chrono::milliseconds timeout = 5s);
    // Reads until count response heads have arrived in total, or the peer closes, or timeout.
    bool readHeads(std::size_t count, std::chrono::milliseconds timeout = 5s);
    // Reads until the peer closes (end of stream or any error), or timeout; true when closed.
    bool readToClose(std::chrono::milliseconds timeout = 5s);
    // Half-close: no more requests from this side.
    void shutdownSend();
    void close();

    const std::string& received() const;
    bool closed() const;
    boost::system::error_code readError() const;
    Stream& stream();
    boost::system::error_code connectError;

private:
    struct State {
        template <class... Args>
        explicit State(Args&&... args) : stream(std::forward<Args>(args)...) {}
        Stream stream;
        std::string received;
        char chunk[4096] = {};
        bool reading = false;
        bool closed = false;
        boost::system::error_code error;
    };

    tcp::socket& lowest();
    static void startRead(const std::shared_ptr<State>& shared);
    bool readUntil(const std::function<bool()>& enough, std::chrono::milliseconds timeout);

    boost::asio::io_context& io;
    std::shared_ptr<State> state;
};

using Client = BasicClient<tcp::socket>;
using TlsClient = BasicClient<boost::asio::ssl::stream<tcp::socket>>;

// Connects every one of clients to port, in order.
::testing::AssertionResult ConnectAll(std::initializer_list<std::reference_wrapper<Client>> clients,
                                      std::uint16_t port);
// Connects client to port and completes the TLS handshake; the failure says which step failed.
::testing::AssertionResult ConnectTls(TlsClient& client, std::uint16_t port);

// ---- TLS material made at run time -------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct CertDeleter {
    void operator()(X509* cert) const;
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// key in PEM, encrypted with AES-256 under phrase.
std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& phrase);
// The subject's common name of cert.
std::string CommonNameOf(X509* cert);

// A root, two intermediates and a server certificate, written to a fresh temporary folder that
// goes with the object: "chain.pem" holds server, intermediate 2, intermediate 1 in that order;
// "server.pem" the server's certificate alone, "key.pem" its key, "other-key.pem" a key of no
// certificate, "garbage.pem" text that is no PEM.
class TlsMaterial {
public:
    TlsMaterial();
    ~TlsMaterial();
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;

    std::string path(const std::string& name) const;
    void write(const std::string& name, const std::string& text) const;

    std::filesystem::path folder;
    KeyPtr rootKey, intermediate1Key, intermediate2Key, serverKey, otherKey;
    CertPtr root, intermediate1, intermediate2, server;
};

// ---- Servers -----------------------------------------------------------------------------------

// A configuration with the given plain ports (one ephemeral port by default) and nothing else.
HttpServerConfig PlainConfig(std::vector<std::uint16_t> ports = {0});
// One HTTPS and one plain ephemeral port, with the named files of material (an empty name leaves
// the file unset).
HttpServerConfig TlsConfig(const TlsMaterial& material, const std::string& chain = "chain.pem",
                           const std::string& key = "key.pem");

// A log capture, an io_context run by the test, and servers on it whose "/health" answers an
// empty 200 and counts its calls.
class ServerFixture : public ::testing::Test {
protected:
    // A server made from config, "/health" registered; not started.
    std::shared_ptr<HttpServer> makeServer(const HttpServerConfig& config);
    // Sends request on a new connection and returns everything read until count answers arrived
    // (or the connection closed).
    std::string exchange(std::uint16_t port, const std::string& request, std::size_t count = 1);

    CaptureLogger log;
    boost::asio::io_context io;
    int healthCalls = 0;
};

#ifdef _WIN32
// The line (as CaptureLogger::lines() writes it) that names the holder of a listener of this
// process on 127.0.0.1:port, from what the system's TCP table says of it: this process by its
// image's name, or, where the table names process id 0 (Wine), a holder that could not be found.
std::string WindowsPortHolderLine(std::uint16_t port);
#endif

}  // namespace http_server_fixture
