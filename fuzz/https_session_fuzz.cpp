// Sends every input to the server's HTTPS listener, through its TLS path (an HttpServer with one
// HTTPS port on 127.0.0.1, a P-256 key and a self-signed certificate made at start-up), in one of
// two ways chosen by the first byte:
//
// - even: the bytes go to the listener as they are, as the TLS records of a client before and
//   during the handshake (ClientHello, alerts, anything else). OpenSSL is the system's and not in
//   its fuzzing build mode, so no handshake that the fuzzer writes can complete: this fuzzes the
//   record and handshake reading, and the session's handling of a handshake that fails.
// - odd: an OpenSSL client makes a real handshake first, and the bytes go as HTTP inside the TLS
//   connection: this fuzzes the HTTP reading over TLS and the session's TLS shutdown.
//
// Properties: no crash or leak; the server ends every connection in time; before a handshake it
// sends only TLS records (content type 20 to 23, version 3.x, length at most 2^14 + 2048), never
// plain text; over TLS every answer is an HTTP/1.x response; and the listener takes the next
// connection (the server stays up).

#include <unistd.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "fuzz/FuzzCheck.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

std::string Pem(void (*write)(BIO*, void*), void* object) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio, object);
    std::string text(BIO_ctrl_pending(bio), '\0');
    BIO_read(bio, text.data(), static_cast<int>(text.size()));
    BIO_free(bio);
    return text;
}

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in a folder of their own.
void MakeTlsFiles(std::string& certificateFile, std::string& keyFile) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    Require(key != nullptr, "a key is made");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    Require(X509_sign(cert, key, EVP_sha256()) > 0, "the certificate is signed");
    const std::string certPem = Pem(
        [](BIO* bio, void* object) { PEM_write_bio_X509(bio, static_cast<X509*>(object)); }, cert);
    const std::string keyPem = Pem(
        [](BIO* bio, void* object) {
            PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0,
                                     nullptr, nullptr);
        },
        key);
    X509_free(cert);
    EVP_PKEY_free(key);

    const char* tmp = std::getenv("TMPDIR");
    std::string folder =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_https.XXXXXX";
    Require(::mkdtemp(folder.data()) != nullptr, "a folder for the TLS files is made");
    certificateFile = folder + "/cert.pem";
    keyFile = folder + "/key.pem";
    for (const auto& [path, text] : {std::pair{certificateFile, certPem}, {keyFile, keyPem}}) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        Require(file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                    std::fclose(file) == 0,
                "the TLS files are written");
    }
}

struct Server {
    boost::asio::io_context io;
    std::shared_ptr<HttpServer> server;
    std::uint16_t port = 0;
    boost::asio::ssl::context client{boost::asio::ssl::context::tls_client};
};

Server* g_server = nullptr;
std::string g_certificateFile;
std::string g_keyFile;

void RemoveFiles() {
    std::remove(g_certificateFile.c_str());
    std::remove(g_keyFile.c_str());
    const std::string folder = g_keyFile.substr(0, g_keyFile.rfind('/'));
    ::rmdir(folder.c_str());
}

// Runs the loop until done or the time is up.
bool RunUntil(const bool& done, std::chrono::milliseconds limit) {
    boost::asio::io_context& io = g_server->io;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_one_for(10ms);
    }
    return done;
}

// Reads from stream until it ends; true when it ended in time.
template <class Stream>
bool ReadToEnd(Stream& stream, std::string& received, std::chrono::milliseconds limit) {
    std::array<char, 16384> chunk{};
    bool ended = false;
    bool pending = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        if (!pending) {
            pending = true;
            stream.async_read_some(boost::asio::buffer(chunk),
                                   [&](const boost::system::error_code& ec, std::size_t n) {
                                       pending = false;
                                       received.append(chunk.data(), n);
                                       ended = static_cast<bool>(ec);
                                   });
        }
        g_server->io.restart();
        g_server->io.run_one_for(10ms);
    }
    if (pending) {
        boost::system::error_code ignored;
        stream.lowest_layer().cancel(ignored);
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (pending && std::chrono::steady_clock::now() < until) {
            g_server->io.restart();
            g_server->io.run_one_for(10ms);
        }
    }
    return ended;
}

tcp::socket Connect() {
    tcp::socket socket(g_server->io);
    bool connected = false;
    boost::system::error_code error;
    socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), g_server->port),
                         [&](const boost::system::error_code& ec) {
                             error = ec;
                             connected = true;
                         });
    Require(RunUntil(connected, 5s) && !error, "the listener takes the connection in time");
    return socket;
}

void CheckRecords(const std::string& bytes) {
    std::size_t at = 0;
    while (bytes.size() - at >= 5) {
        const auto type = static_cast<std::uint8_t>(bytes[at]);
        const auto major = static_cast<std::uint8_t>(bytes[at + 1]);
        const std::size_t length =
            static_cast<std::size_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 8 |
            static_cast<std::uint8_t>(bytes[at + 4]);
        Require(type >= 20 && type <= 23 && major == 3 && length <= 16384 + 2048,
                "before a handshake the server sends only TLS records");
        at += 5 + length;
    }
    Require(at >= bytes.size() || bytes.size() - at < 5, "the records are whole or cut at the end");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static NullLog log;
    static long result = 0;
    static CAppLog appLog(result, "fuzz_https_session", &log);
    static Server server;
    g_server = &server;
    MakeTlsFiles(g_certificateFile, g_keyFile);
    std::atexit(RemoveFiles);
    HttpServerConfig config;
    config.address = "127.0.0.1";
    config.httpsPorts = {0};
    config.certificateFile = g_certificateFile;
    config.privateKeyFile = g_keyFile;
    // Short deadlines: a request the input leaves unfinished (nothing here can end the TLS
    // stream without waiting for the server) costs the request-read time of every run.
    config.deadlines.requestRead = 200ms;
    config.deadlines.tlsHandshake = 1s;
    config.deadlines.tlsShutdown = 200ms;
    config.deadlines.responseWrite = 1s;
    ResultCode built = 0;
    server.server = std::make_shared<HttpServer>(config, server.io, built);
    server.server->routeMgr.get("/health", [](std::shared_ptr<HttpRequest>& request) {
        request->respond(std::make_shared<HttpResponse>(200U));
    });
    Require(built == 0 && server.server->start() == 0, "the HTTPS server starts");
    server.port = server.server->boundPorts().at(0);
    server.client.set_verify_mode(boost::asio::ssl::verify_none);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    boost::system::error_code ignored;
    if ((data[0] & 1) == 0) {
        tcp::socket socket = Connect();
        bool written = false;
        boost::asio::async_write(
            socket, boost::asio::buffer(bytes),
            [&](const boost::system::error_code&, std::size_t) { written = true; });
        Require(RunUntil(written, 5s), "the bytes are taken in time");
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        std::string received;
        Require(ReadToEnd(socket, received, 5s), "the server ends the connection in time");
        CheckRecords(received);
        socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        return 0;
    }
    boost::asio::ssl::stream<tcp::socket> stream(Connect(), g_server->client);
    bool shaken = false;
    boost::system::error_code handshakeError;
    stream.async_handshake(boost::asio::ssl::stream_base::client,
                           [&](const boost::system::error_code& ec) {
                               handshakeError = ec;
                               shaken = true;
                           });
    Require(RunUntil(shaken, 5s) && !handshakeError, "the TLS handshake completes in time");
    bool written = false;
    boost::asio::async_write(
        stream, boost::asio::buffer(bytes),
        [&](const boost::system::error_code&, std::size_t) { written = true; });
    Require(RunUntil(written, 5s), "the request bytes are taken in time");
    std::string received;
    Require(ReadToEnd(stream, received, 8s), "the server ends the TLS connection in time");
    Require(received.empty() || received.compare(0, 7, "HTTP/1.") == 0,
            "over TLS the server answers with HTTP/1.x responses");
    stream.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0), ignored);
    stream.lowest_layer().close(ignored);
    return 0;
}
