/*
 * Lets a test play client and server in one thread over loopback. The client helpers look
 * blocking, but each starts an asynchronous operation and then runs the shared io_context through
 * RunUntil until a callback reports the end or time runs out; a server built on the same context
 * makes progress during those waits. A client's bytes gather in a shared state that outlives the
 * client while a read is pending. For TLS, a fresh chain of keys and certificates is written to a
 * temporary folder that goes away with its owner.
 */
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"

#include <fstream>
#include <random>
#include <thread>
#include <type_traits>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include "Common/Base/SocketOwnerInternal.h"
#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace http_server_fixture {

// Counts the request before answering it, so a client that has the answer in hand can rely on the
// count.
void CountingHandler::handleRequest(std::shared_ptr<SessionBase>& session) {
    ++requests;
    session->writeResponse(HttpResponse(200).buildMessage(session->currentRequest()));
}

// The condition is tested before the clock, so one that already holds gives true even with a zero
// timeout. It is tested again after each handler, and a wait can overrun the timeout by about one
// 10 ms step or the length of a handler.
bool RunUntil(boost::asio::io_context& ioContext, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A context that has run out of work counts as stopped and would run nothing more, even
        // after new operations are started on it, until it is restarted.
        if (ioContext.stopped()) {
            ioContext.restart();
        }
        // Zero means that no handler ran, either because 10 ms passed or because there is no work
        // at all. In the second case the call returns at once, and the sleep keeps the loop from
        // spinning.
        if (ioContext.run_one_for(10ms) == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

// The condition never holds, so the context runs for the full duration and the false result means
// nothing here.
void RunFor(boost::asio::io_context& ioContext, std::chrono::milliseconds duration) {
    RunUntil(
        ioContext, [] { return false; }, duration);
}

std::size_t CountHeads(const std::string& text) {
    std::size_t count = 0;
    // The search goes on 4 characters after each match, past the whole blank line, so two empty
    // answers in a row count as 2. A blank line inside a body counts as well.
    for (std::size_t at = text.find("\r\n\r\n"); at != std::string::npos;
         at = text.find("\r\n\r\n", at + 4)) {
        ++count;
    }
    return count;
}

// Port 0 makes the system choose. The acceptor closes on return, so the number is free at that
// moment but not reserved.
std::uint16_t FreePort() {
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

std::vector<std::string> ErrorLines(const CaptureLogger& log) {
    std::vector<std::string> found;
    for (const std::string& line : log.lines()) {
        // Searching backwards from position 0 can match only at the start, so an "E " further
        // along in a line does not count.
        if (line.rfind("E ", 0) == 0) {
            found.push_back(line);
        }
    }
    return found;
}

// ---- The server's answers on the wire ----------------------------------------------------------

std::string EmptyAnswer(const std::string& statusLine, const std::string& extraFields) {
    // extraFields goes in front of Content-Length as it is, so each field in it must end with its
    // own line break.
    return statusLine + "\r\n" + std::string(kFixedFields) + extraFields +
           "Content-Length: 0\r\n\r\n";
}

std::string Redirect11(const std::string& location) {
    // A redirect also forbids the page any content of its own.
    return "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nX-Frame-Options: DENY\r\n"
           "Content-Security-Policy: default-src 'none'\r\nReferrer-Policy: no-referrer\r\n"
           "Cache-Control: no-store\r\nLocation: " +
           location + "\r\nContent-Length: 0\r\n\r\n";
}

// ---- Loopback clients --------------------------------------------------------------------------

template <class Stream>
bool BasicClient<Stream>::connect(std::uint16_t port, const char* address,
                                  std::chrono::milliseconds timeout) {
    // The handler writes to these locals by reference, so it must have run before this method
    // returns.
    bool done = false;
    boost::system::error_code result;
    lowest().async_connect(tcp::endpoint(boost::asio::ip::make_address(address), port),
                           [&](const boost::system::error_code& error) {
                               result = error;
                               done = true;
                           });
    if (!RunUntil(
            io, [&] { return done; }, timeout)) {
        // Closing the socket makes the pending connect complete with an error; the second wait
        // lets that handler run while the locals still exist. connectError keeps its former value
        // on this path.
        lowest().close();
        RunUntil(
            io, [&] { return done; }, 1s);
        return false;
    }
    connectError = result;
    return !result;
}

template <class Stream>
bool BasicClient<Stream>::handshake(boost::system::error_code& result,
                                    std::chrono::milliseconds timeout) {
    // A plain socket has no handshake to call, so this has to be decided at compile time.
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        result = boost::asio::error::operation_not_supported;
        return false;
    } else {
        bool done = false;
        state->stream.async_handshake(boost::asio::ssl::stream_base::client,
                                      [&](const boost::system::error_code& error) {
                                          result = error;
                                          done = true;
                                      });
        return RunUntil(
                   io, [&] { return done; }, timeout) &&
               !result;
    }
}

template <class Stream>
bool BasicClient<Stream>::send(const std::string& bytes, std::chrono::milliseconds timeout) {
    // The handler shares ownership of the bytes and both flags: after a timeout the write is still
    // pending and goes on using them once this method has returned.
    auto data = std::make_shared<std::string>(bytes);
    auto done = std::make_shared<bool>(false);
    auto failed = std::make_shared<bool>(false);
    boost::asio::async_write(
        state->stream, boost::asio::buffer(*data),
        [data, done, failed](const boost::system::error_code& error, std::size_t) {
            *failed = static_cast<bool>(error);
            *done = true;
        });
    return RunUntil(
               io, [&] { return *done; }, timeout) &&
           !*failed;
}

template <class Stream>
bool BasicClient<Stream>::readHeads(std::size_t count, std::chrono::milliseconds timeout) {
    // The count covers all that has arrived since the client was made, not since the last call:
    // the second answer on a connection needs a count of 2.
    return readUntil([&] { return CountHeads(state->received) >= count; }, timeout);
}

template <class Stream>
bool BasicClient<Stream>::readToClose(std::chrono::milliseconds timeout) {
    // With a condition that never holds, only a close or the timeout ends the wait. readUntil then
    // returns false either way, so the closed flag gives the answer.
    readUntil([] { return false; }, timeout);
    return state->closed;
}

template <class Stream>
void BasicClient<Stream>::shutdownSend() {
    // Ends only the sending half, so answers can still be read. On a TLS client this acts on the
    // TCP socket below and sends no TLS close notification.
    boost::system::error_code ignored;
    lowest().shutdown(tcp::socket::shutdown_send, ignored);
}

template <class Stream>
void BasicClient<Stream>::close() {
    // A pending read ends with an error, but its handler, and with it the closed flag, waits until
    // the context runs again.
    boost::system::error_code ignored;
    lowest().close(ignored);
}

template <class Stream>
const std::string& BasicClient<Stream>::received() const {
    return state->received;
}

template <class Stream>
bool BasicClient<Stream>::closed() const {
    return state->closed;
}

template <class Stream>
boost::system::error_code BasicClient<Stream>::readError() const {
    // Holds no error until a read fails; an orderly end of the stream is also reported here, as an
    // error.
    return state->error;
}

template <class Stream>
Stream& BasicClient<Stream>::stream() {
    return state->stream;
}

template <class Stream>
tcp::socket& BasicClient<Stream>::lowest() {
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
        return state->stream;
    } else {
        // The layer under the TLS stream is the TCP socket, which is what connect, shutdown and
        // close work on.
        return state->stream.next_layer();
    }
}

// Reads in a chain: each handler starts the next read until one fails. The handler owns a share of
// the state, so stream and buffer stay valid even if the client is destroyed first.
template <class Stream>
void BasicClient<Stream>::startRead(const std::shared_ptr<State>& shared) {
    shared->reading = true;
    shared->stream.async_read_some(
        boost::asio::buffer(shared->chunk),
        [shared](const boost::system::error_code& error, std::size_t bytes) {
            shared->reading = false;
            // The bytes are kept before the error is looked at, so data that arrives together with
            // an error is not lost.
            shared->received.append(shared->chunk, bytes);
            if (error) {
                shared->closed = true;
                shared->error = error;
                return;
            }
            startRead(shared);
        });
}

template <class Stream>
bool BasicClient<Stream>::readUntil(const std::function<bool()>& enough,
                                    std::chrono::milliseconds timeout) {
    // A wait that timed out leaves its read pending. Starting another would put two reads on the
    // same buffer, so the pending one is reused, and after a close none is started.
    if (!state->reading && !state->closed) {
        startRead(state);
    }
    // A close ends the wait early, but the call succeeds only if enough had arrived by then.
    return RunUntil(
               io, [&] { return enough() || state->closed; }, timeout) &&
           enough();
}

// The method bodies stand in this source file, so other files can link only against the two stream
// types instantiated here.
template class BasicClient<tcp::socket>;
template class BasicClient<boost::asio::ssl::stream<tcp::socket>>;

::testing::AssertionResult ConnectAll(std::initializer_list<std::reference_wrapper<Client>> clients,
                                      std::uint16_t port) {
    // Used only in the failure message: the position, from 0, of the client that failed. Later
    // clients are not tried.
    std::size_t index = 0;
    for (Client& client : clients) {
        if (!client.connect(port)) {
            return ::testing::AssertionFailure()
                   << "client " << index << " got no connection to port " << port << ": "
                   << client.connectError.message();
        }
        ++index;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ConnectTls(TlsClient& client, std::uint16_t port) {
    if (!client.connect(port)) {
        return ::testing::AssertionFailure()
               << "no connection to port " << port << ": " << client.connectError.message();
    }
    boost::system::error_code error;
    if (!client.handshake(error)) {
        return ::testing::AssertionFailure() << "handshake failed: " << error.message();
    }
    return ::testing::AssertionSuccess();
}

// ---- TLS material made at run time -------------------------------------------------------------

void KeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

void CertDeleter::operator()(X509* cert) const {
    X509_free(cert);
}

namespace {

KeyPtr MakeKey() {
    return KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // Without a configuration database, the value text has to be complete in itself and cannot
    // refer to sections elsewhere.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(extension);
}

// A certificate for commonName and key, signed by issuerKey under issuer's name (self-signed when
// issuer is null).
CertPtr MakeCert(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                 bool authority, long serial) {
    CertPtr cert(X509_new());
    // The field counts from zero: 2 stands for X.509 version 3, the version that allows
    // extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day from now, so a slightly slow clock does not reject a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    // The name is copied, so a self-signed certificate must have its subject filled in before this
    // call.
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    AddExtension(cert.get(), signer, NID_basic_constraints,
                 authority ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (!authority) {
        // A client that connects by address checks it against this entry, not the common name.
        // Only the end certificate needs one.
        AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    // The signature covers all the fields set above, so signing comes last; a later change would
    // make it invalid.
    X509_sign(cert.get(), issuerKey, EVP_sha256());
    return cert;
}

// Takes over the BIO and frees it, so the caller must not use it again. If nothing was written to
// it, the text is empty.
std::string ReadBio(BIO* bio) {
    std::string text(BIO_ctrl_pending(bio), '\0');
    if (!text.empty()) {
        BIO_read(bio, text.data(), static_cast<int>(text.size()));
    }
    BIO_free(bio);
    return text;
}

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    return ReadBio(bio);
}

std::string KeyPem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // With no cipher and no phrase the key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return ReadBio(bio);
}

}  // namespace

std::string EncryptedKeyPem(EVP_PKEY* key, const std::string& phrase) {
    BIO* bio = BIO_new(BIO_s_mem());
    // The phrase goes in with its length, so it needs no terminator.
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(),
                             reinterpret_cast<const unsigned char*>(phrase.data()),
                             static_cast<int>(phrase.size()), nullptr, nullptr);
    return ReadBio(bio);
}

std::string CommonNameOf(X509* cert) {
    // The zeros matter: when the certificate has no common name, the call leaves the buffer alone
    // and the result is empty. Names longer than 255 characters are cut.
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof(text));
    return text;
}

TlsMaterial::TlsMaterial() {
    std::random_device random;
    // Two random numbers in the name keep test programs that run at the same time out of each
    // other's folders.
    folder = std::filesystem::temp_directory_path() /
             ("http-server-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(folder);
    rootKey = MakeKey();
    intermediate1Key = MakeKey();
    intermediate2Key = MakeKey();
    serverKey = MakeKey();
    otherKey = MakeKey();
    // Made from the top down, since each certificate needs its issuer's name and key: the root
    // signs intermediate 1, that signs intermediate 2, and that signs the server's.
    root = MakeCert("Test Root", rootKey.get(), nullptr, rootKey.get(), true, 1);
    intermediate1 =
        MakeCert("Test Intermediate 1", intermediate1Key.get(), root.get(), rootKey.get(), true, 2);
    intermediate2 = MakeCert("Test Intermediate 2", intermediate2Key.get(), intermediate1.get(),
                             intermediate1Key.get(), true, 3);
    server = MakeCert("127.0.0.1", serverKey.get(), intermediate2.get(), intermediate2Key.get(),
                      false, 4);
    // TLS expects the server's own certificate first and each issuer after the one it signed. The
    // root is left out, because a client has to hold it already to trust the chain.
    write("chain.pem",
          CertPem(server.get()) + CertPem(intermediate2.get()) + CertPem(intermediate1.get()));
    write("server.pem", CertPem(server.get()));
    write("key.pem", KeyPem(serverKey.get()));
    // A well-formed key that belongs to none of the certificates, for a mismatch between
    // certificate and key.
    write("other-key.pem", KeyPem(otherKey.get()));
    write("garbage.pem", "this is no PEM text\n");
}

TlsMaterial::~TlsMaterial() {
    // With an error code the removal reports failure instead of throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

std::string TlsMaterial::path(const std::string& name) const {
    return (folder / name).string();
}

void TlsMaterial::write(const std::string& name, const std::string& text) const {
    // Binary mode keeps the line ends as given on Windows too. The temporary stream closes at the
    // end of the statement, so the file is complete on return.
    std::ofstream(folder / name, std::ios::binary) << text;
}

// ---- Servers -----------------------------------------------------------------------------------

HttpServerConfig PlainConfig(std::vector<std::uint16_t> ports) {
    HttpServerConfig config;
    config.httpPorts = std::move(ports);
    return config;
}

HttpServerConfig TlsConfig(const TlsMaterial& material, const std::string& chain,
                           const std::string& key) {
    HttpServerConfig config;
    // Port 0 lets the system choose, so a test must ask the started server for its real ports.
    config.httpsPorts = {0};
    config.httpPorts = {0};
    // An empty name must stay empty: joined to the folder, it would give the folder's own path.
    config.certificateFile = chain.empty() ? "" : material.path(chain);
    config.privateKeyFile = key.empty() ? "" : material.path(key);
    return config;
}

std::shared_ptr<HttpServer> ServerFixture::makeServer(const HttpServerConfig& config) {
    // Starts as a failure, so the check below also catches a constructor that never sets it.
    ResultCode result = -1;
    auto server = std::make_shared<HttpServer>(config, io, result);
    EXPECT_EQ(result, 0);
    // The route refers to the fixture, so the server must not handle requests after the fixture is
    // gone.
    server->routeMgr.get("/health", [this](std::shared_ptr<HttpRequest>& request) {
        ++healthCalls;
        request->respond(std::make_shared<HttpResponse>(200U));
    });
    return server;
}

std::string ServerFixture::exchange(std::uint16_t port, const std::string& request,
                                    std::size_t count) {
    Client client(io);
    if (!client.connect(port) || !client.send(request)) {
        return "<no connection>";
    }
    // The result is not checked: after a timeout or an early close the caller gets what did
    // arrive, and its comparison shows the difference.
    client.readHeads(count);
    return client.received();
}

#ifdef _WIN32
std::string WindowsPortHolderLine(std::uint16_t port) {
    std::vector<TcpTableRow> rows;
    EXPECT_TRUE(ReadTcpTableRows(rows));
    const boost::asio::ip::tcp::endpoint listening(boost::asio::ip::make_address("127.0.0.1"),
                                                   port);
    const std::string prefix =
        "E HttpServerListener::HttpServerListener: port " + std::to_string(port) + " is held by ";
    for (const TcpTableRow& row : rows) {
        // A listening socket has no peer, so its remote port is 0; this leaves out accepted
        // connections on the same local port.
        if (row.local == listening && row.remote.port() == 0 && row.processId != 0) {
            wchar_t path[MAX_PATH] = {};
            // The name is this program's own whatever the row's process is, so the expected line
            // fits only a port held by the test itself.
            const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
            std::wstring name(path, length);
            // Cuts the path down to the file name. With no separator the search gives npos, and
            // npos + 1 wraps to 0, so nothing is erased.
            name.erase(0, name.find_last_of(L"\\/") + 1);
            return prefix + "pid " + std::to_string(row.processId) + " (" +
                   std::string(name.begin(), name.end()) + ")";
        }
    }
    return prefix + "a process that could not be found";
}
#endif

}  // namespace http_server_fixture
