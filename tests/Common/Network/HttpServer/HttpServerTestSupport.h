#pragma once

// Helpers shared by the server's tests: a bounded event-loop driver, a loopback client that keeps
// every received byte (plain or TLS), and run-time generated keys and certificates.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerSession.h"

namespace h3test {

// A session handler that answers every request with an empty 200 and counts them.
class CountingHandler : public ISessionHandler {
public:
    void handleRequest(std::shared_ptr<SessionBase>& session) override {
        ++requests;
        session->writeResponse(HttpResponse(200).buildMessage(session->currentRequest()));
    }
    int requests = 0;
};

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

// Runs ioContext until done() holds or timeout passes; true when done() held.
inline bool runUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done,
                     std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (ioContext.stopped()) {
            ioContext.restart();
        }
        if (ioContext.run_one_for(10ms) == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

// Runs ioContext for a fixed time, to let the other side act (or show that it does not).
inline void runFor(boost::asio::io_context& ioContext, std::chrono::milliseconds duration) {
    runUntil(
        ioContext, [] { return false; }, duration);
}

// Number of complete response heads in text. Every response of the server has an empty body,
// so each ends with its empty line.
inline std::size_t countHeads(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("\r\n\r\n"); at != std::string::npos;
         at = text.find("\r\n\r\n", at + 4)) {
        ++count;
    }
    return count;
}

// Loopback client on a caller's io_context. Every operation is asynchronous and bounded; received
// bytes accumulate in received(). State lives in a shared block so that a read still pending when
// the client goes away completes harmlessly.
template <class Stream>
class BasicClient {
public:
    template <class... Args>
    explicit BasicClient(boost::asio::io_context& ioContext, Args&&... args)
        : io(ioContext), state(std::make_shared<State>(ioContext, std::forward<Args>(args)...)) {}

    bool connect(std::uint16_t port, const char* address = "127.0.0.1",
                 std::chrono::milliseconds timeout = 5s) {
        bool done = false;
        boost::system::error_code result;
        lowest().async_connect(tcp::endpoint(boost::asio::ip::make_address(address), port),
                               [&](const boost::system::error_code& error) {
                                   result = error;
                                   done = true;
                               });
        if (!runUntil(
                io, [&] { return done; }, timeout)) {
            lowest().close();
            runUntil(
                io, [&] { return done; }, 1s);
            return false;
        }
        connectError = result;
        return !result;
    }

    // TLS only: client handshake.
    bool handshake(boost::system::error_code& result, std::chrono::milliseconds timeout = 5s) {
        bool done = false;
        state->stream.async_handshake(boost::asio::ssl::stream_base::client,
                                      [&](const boost::system::error_code& error) {
                                          result = error;
                                          done = true;
                                      });
        return runUntil(
                   io, [&] { return done; }, timeout) &&
               !result;
    }

    bool send(const std::string& bytes, std::chrono::milliseconds timeout = 5s) {
        auto data = std::make_shared<std::string>(bytes);
        auto done = std::make_shared<bool>(false);
        auto failed = std::make_shared<bool>(false);
        boost::asio::async_write(
            state->stream, boost::asio::buffer(*data),
            [data, done, failed](const boost::system::error_code& error, std::size_t) {
                *failed = static_cast<bool>(error);
                *done = true;
            });
        return runUntil(
                   io, [&] { return *done; }, timeout) &&
               !*failed;
    }

    // Reads until count response heads have arrived in total, or the peer closes, or timeout.
    bool readHeads(std::size_t count, std::chrono::milliseconds timeout = 5s) {
        return readUntil([&] { return countHeads(state->received) >= count; }, timeout);
    }

    // Reads until the peer closes (end of stream or any error), or timeout; true when closed.
    bool readToClose(std::chrono::milliseconds timeout = 5s) {
        readUntil([] { return false; }, timeout);
        return state->closed;
    }

    // Half-close: no more requests from this side.
    void shutdownSend() {
        boost::system::error_code ignored;
        lowest().shutdown(tcp::socket::shutdown_send, ignored);
    }

    void close() {
        boost::system::error_code ignored;
        lowest().close(ignored);
    }

    const std::string& received() const { return state->received; }
    bool closed() const { return state->closed; }
    boost::system::error_code readError() const { return state->error; }
    Stream& stream() { return state->stream; }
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

    tcp::socket& lowest() {
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            return state->stream;
        } else {
            return state->stream.next_layer();
        }
    }

    static void startRead(const std::shared_ptr<State>& shared) {
        shared->reading = true;
        shared->stream.async_read_some(
            boost::asio::buffer(shared->chunk),
            [shared](const boost::system::error_code& error, std::size_t bytes) {
                shared->reading = false;
                shared->received.append(shared->chunk, bytes);
                if (error) {
                    shared->closed = true;
                    shared->error = error;
                    return;
                }
                startRead(shared);
            });
    }

    bool readUntil(const std::function<bool()>& enough, std::chrono::milliseconds timeout) {
        if (!state->reading && !state->closed) {
            startRead(state);
        }
        return runUntil(
                   io, [&] { return enough() || state->closed; }, timeout) &&
               enough();
    }

    boost::asio::io_context& io;
    std::shared_ptr<State> state;
};

using Client = BasicClient<tcp::socket>;
using TlsClient = BasicClient<boost::asio::ssl::stream<tcp::socket>>;

// A port that was free a moment ago (bound and released again).
inline std::uint16_t freePort() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// ---- TLS material made at run time -------------------------------------------------------------

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

inline KeyPtr makeKey() {
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

inline void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for commonName and key, signed by issuerKey under issuer's name (self-signed when
// issuer is null).
inline CertPtr makeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer,
                        EVP_PKEY* issuerKey, bool authority, long serial) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    addExtension(cert.get(), signer, NID_basic_constraints,
                 authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (!authority) {
        addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    X509_sign(cert.get(), issuerKey, EVP_sha256());
    return cert;
}

inline std::string readBio(BIO* bio) {
    std::string text(BIO_ctrl_pending(bio), '\0');
    if (!text.empty()) {
        BIO_read(bio, text.data(), static_cast<int>(text.size()));
    }
    BIO_free(bio);
    return text;
}

inline std::string certPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return readBio(bio);
}

inline std::string keyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return readBio(bio);
}

inline std::string commonNameOf(X509* cert) {
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof(text));
    return text;
}

// A root, two intermediates and a server certificate, written to a fresh temporary folder that
// goes with the object: "chain.pem" holds server, intermediate 2, intermediate 1 in that order.
class TlsMaterial {
public:
    TlsMaterial() {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("http-server-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(folder);
        rootKey = makeKey();
        intermediate1Key = makeKey();
        intermediate2Key = makeKey();
        serverKey = makeKey();
        otherKey = makeKey();
        root = makeCert("Test Root", rootKey.get(), nullptr, rootKey.get(), true, 1);
        intermediate1 = makeCert("Test Intermediate 1", intermediate1Key.get(), root.get(),
                                 rootKey.get(), true, 2);
        intermediate2 = makeCert("Test Intermediate 2", intermediate2Key.get(), intermediate1.get(),
                                 intermediate1Key.get(), true, 3);
        server = makeCert("127.0.0.1", serverKey.get(), intermediate2.get(), intermediate2Key.get(),
                          false, 4);
        write("chain.pem",
              certPem(server.get()) + certPem(intermediate2.get()) + certPem(intermediate1.get()));
        write("server.pem", certPem(server.get()));
        write("key.pem", keyPem(serverKey.get()));
        write("other-key.pem", keyPem(otherKey.get()));
        write("garbage.pem", "this is no PEM text\n");
    }
    ~TlsMaterial() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    TlsMaterial(const TlsMaterial&) = delete;
    TlsMaterial& operator=(const TlsMaterial&) = delete;

    std::string path(const std::string& name) const { return (folder / name).string(); }

    void write(const std::string& name, const std::string& text) const {
        std::ofstream(folder / name, std::ios::binary) << text;
    }

    std::filesystem::path folder;
    KeyPtr rootKey, intermediate1Key, intermediate2Key, serverKey, otherKey;
    CertPtr root, intermediate1, intermediate2, server;
};

}  // namespace h3test
