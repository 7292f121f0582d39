// Sends every input to the server's HTTPS listener, through its TLS path (an HttpServer with one
// HTTPS port on 127.0.0.1, a P-256 key and a self-signed certificate made at start-up), in one of
// two ways chosen by the first byte:
//
// - even: the bytes go to the listener as they are, as the TLS records of a client before and
//   during the handshake (ClientHello, alerts, anything else). OpenSSL is the system's and not in
//   its fuzzing build mode, so no handshake that the fuzzer writes can complete: this fuzzes the
//   record and handshake reading, and the session's handling of a handshake that fails. When the
//   byte is 2 modulo 4 the client then stalls (it keeps its side open and sends nothing more), to
//   a second server whose handshake deadline is a few milliseconds: the handshake runs out of
//   time, after the server's first flight when the bytes were a whole ClientHello.
// - odd: an OpenSSL client makes a real handshake first, and the bytes go as HTTP inside the TLS
//   connection: this fuzzes the HTTP reading over TLS and the session's TLS shutdown.
//
// Properties: no crash or leak; the server ends every connection in time (a stalled handshake by
// its deadline); before a handshake it sends only TLS records (content type 20 to 23, version
// 3.x, length at most 2^14 + 2048), never plain text; over TLS every answer is an HTTP/1.x
// response; and the listener takes the next connection (the server stays up).

#include <unistd.h>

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
#include "fuzz/LoopbackFixture.h"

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

// The deadline of the server that stalled handshakes go to: short, so that each costs little, and
// long enough that the bytes written before the stall are read first.
constexpr std::chrono::milliseconds kStallDeadline{10};

struct Server {
    boost::asio::io_context io;
    std::shared_ptr<HttpServer> server;
    std::shared_ptr<HttpServer> stalling;
    std::uint16_t port = 0;
    std::uint16_t stallingPort = 0;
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

bool RunUntil(const bool& done, std::chrono::milliseconds limit) {
    return loopback::RunUntil(g_server->io, done, limit);
}

// An HTTPS server on 127.0.0.1 with an ephemeral port, the given deadlines and one route; its
// port.
std::uint16_t StartServer(std::shared_ptr<HttpServer>& server, const SessionDeadlines& deadlines) {
    HttpServerConfig config;
    config.address = "127.0.0.1";
    config.httpsPorts = {0};
    config.certificateFile = g_certificateFile;
    config.privateKeyFile = g_keyFile;
    config.deadlines = deadlines;
    ResultCode built = 0;
    server = std::make_shared<HttpServer>(config, g_server->io, built);
    server->routeMgr.get("/health", [](std::shared_ptr<HttpRequest>& request) {
        request->respond(std::make_shared<HttpResponse>(200U));
    });
    Require(built == 0 && server->start() == 0, "the HTTPS server starts");
    return server->boundPorts().at(0);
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
    InstallFuzzLog<NullLog>("fuzz_https_session");
    static Server server;
    g_server = &server;
    MakeTlsFiles(g_certificateFile, g_keyFile);
    std::atexit(RemoveFiles);
    // Short deadlines: a request the input leaves unfinished (nothing here can end the TLS
    // stream without waiting for the server) costs the request-read time of every run.
    SessionDeadlines deadlines;
    deadlines.requestRead = 200ms;
    deadlines.tlsHandshake = 1s;
    deadlines.tlsShutdown = 200ms;
    deadlines.responseWrite = 1s;
    server.port = StartServer(server.server, deadlines);
    deadlines.tlsHandshake = kStallDeadline;
    server.stallingPort = StartServer(server.stalling, deadlines);
    server.client.set_verify_mode(boost::asio::ssl::verify_none);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    boost::system::error_code ignored;
    boost::asio::io_context& io = g_server->io;
    if ((data[0] & 1) == 0) {
        const bool stall = (data[0] & 2) != 0;
        tcp::socket socket = loopback::Connect(io, stall ? g_server->stallingPort : g_server->port);
        bool written = false;
        boost::asio::async_write(
            socket, boost::asio::buffer(bytes),
            [&](const boost::system::error_code&, std::size_t) { written = true; });
        Require(RunUntil(written, 5s), "the bytes are taken in time");
        if (!stall) {
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        std::string received;
        Require(loopback::ReadToEnd(io, socket, received, 5s),
                stall ? "the server's deadline ends a stalled handshake"
                      : "the server ends the connection in time");
        CheckRecords(received);
        loopback::ResetClose(socket);
        return 0;
    }
    boost::asio::ssl::stream<tcp::socket> stream(loopback::Connect(io, g_server->port),
                                                 g_server->client);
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
    Require(loopback::ReadToEnd(io, stream, received, 8s),
            "the server ends the TLS connection in time");
    Require(received.empty() || received.compare(0, 7, "HTTP/1.") == 0,
            "over TLS the server answers with HTTP/1.x responses");
    loopback::ResetClose(stream.next_layer());
    return 0;
}
