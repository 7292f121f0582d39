#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <thread>

#include <gtest/gtest.h>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;

namespace {

// Servers with TLS material made for the test, and a client TLS context that trusts anything.
class TlsTest : public ServerFixture {
protected:
    // A started server on the test's material; the client is connected to its HTTPS port with
    // the handshake done.
    std::shared_ptr<HttpServer> startAndConnect(TlsClient& client) {
        // HTTPS ports come before plain ones in boundPorts(), so index 0 is the TLS port. This
        // function returns a value, so it can't use ASSERT macros; callers check HasFailure()
        // before they use the client.
        auto server = makeServer(TlsConfig(material, "chain.pem", "key.pem"));
        EXPECT_EQ(server->start(), 0);
        EXPECT_TRUE(ConnectTls(client, server->boundPorts().at(0)));
        return server;
    }

    // Keys and files are made anew for each test, since the test framework builds a fresh fixture
    // every time. The folder goes with this member, so paths into it hold only while the fixture
    // lives.
    TlsMaterial material;
    boost::asio::ssl::context clientTls{boost::asio::ssl::context::tls_client};
};

}  // namespace

TEST_F(TlsTest, LoadsMaterialSetsTheWorkaroundOptionsAndLogsOnce) {
    auto server = makeServer(TlsConfig(material, "chain.pem", "key.pem"));
    SSL_CTX* handle = server->getSSLContext().native_handle();
    // The baseline is read after construction but before start(), which is where the context is
    // loaded. The difference between the two readings is therefore what start() itself adds.
    const std::uint64_t before = SSL_CTX_get_options(handle);
    ASSERT_EQ(server->start(), 0);
    const std::uint64_t after = SSL_CTX_get_options(handle);
    EXPECT_EQ(after & 0x80000854U, 0x80000854U);
    // Nothing else is added, so no protocol version is switched off.
    EXPECT_EQ(after, before | 0x80000854U);
    // Checked by name as well, so the test does not rest on the numeric mask alone for this
    // option.
    EXPECT_NE(after & SSL_OP_NO_COMPRESSION, 0U);
    const std::vector<std::uint16_t> ports = server->boundPorts();
    ASSERT_EQ(ports.size(), 2U);
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{
            "I HttpServer::loadSSLContext: loaded SSL context",
            "I HttpServer::start: Listening on https://127.0.0.1:" + std::to_string(ports[0]),
            "I HttpServer::start: Listening on http://127.0.0.1:" + std::to_string(ports[1])}));
}

TEST_F(TlsTest, ServesRequestsOverTlsAndOffersTheWholeChainInFileOrder) {
    TlsClient client(io, clientTls);
    auto server = startAndConnect(client);
    ASSERT_FALSE(HasFailure());

    // On the client side this stack includes the server's own certificate. The connection owns it,
    // so it must not be freed here. The root is not in chain.pem and so is not expected among the
    // names.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.stream().native_handle());
    ASSERT_NE(chain, nullptr);
    std::vector<std::string> names;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        names.push_back(CommonNameOf(sk_X509_value(chain, i)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"127.0.0.1", "Test Intermediate 2",
                                               "Test Intermediate 1"}));

    // Two requests go out in one write. "/health" is registered and "/nothing" is not, so the
    // bytes must be a 200 followed by a 404, in request order.
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(2));
    EXPECT_EQ(client.received(), kOk11 + kNotFound11);
    EXPECT_TRUE(ErrorLines(log).empty());
}

TEST_F(TlsTest, ClosingRequestEndsWithACloseNotification) {
    TlsClient client(io, clientTls);
    auto server = startAndConnect(client);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // Once the answer has arrived, reading goes on to the end of the stream, so the error that
    // ended it can be examined below.
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received(), kClose11);
    // A TLS end of stream (close notification), not a cut connection.
    EXPECT_EQ(client.readError(), boost::asio::error::eof);
}

TEST_F(TlsTest, PlainClientOnTheHttpsPortGetsNoHttpAnswer) {
    // Its line is let through once a second; an earlier test's must not hold it back.
    std::this_thread::sleep_for(1100ms);
    auto server = makeServer(TlsConfig(material, "chain.pem", "key.pem"));
    ASSERT_EQ(server->start(), 0);
    // Drops the lines logged by start(), so that records()[0] below can only come from the
    // connection.
    log.clear();
    Client client(io);
    ASSERT_TRUE(client.connect(server->boundPorts().at(0)));
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    // The server may send TLS alert bytes before it closes, so the test rules out an HTTP answer
    // rather than asking for no bytes at all.
    EXPECT_EQ(client.received().find("HTTP/"), std::string::npos);
    // The client can see the close before the server has logged it, so the loop runs until a
    // record appears. The further 20 ms give a second, unwanted record time to show up.
    ASSERT_TRUE(RunUntil(io, [&] { return !log.records().empty(); }));
    RunFor(io, 20ms);
    ASSERT_EQ(log.records().size(), 1U);
    EXPECT_EQ(log.records()[0].function, "SessionHttps::onHandshakeComplete");
    // rfind(text, 0) looks only at position 0, so a result of 0 means "starts with text".
    EXPECT_EQ(log.records()[0].message.rfind("handshake failed: ", 0), 0U)
        << log.records()[0].message;
    EXPECT_EQ(log.records()[0].file, "HttpServerSession.cpp");
}

TEST_F(TlsTest, NoHttpsPortsReadsNoFileAndLogsNothing) {
    // Both names point to no file, so any attempt to load them would make start() fail. With the
    // HTTPS list emptied, only the plain port is left.
    HttpServerConfig config = TlsConfig(material, "missing-chain.pem", "missing-key.pem");
    config.httpsPorts.clear();
    auto server = makeServer(config);
    EXPECT_EQ(server->start(), 0);
    ASSERT_EQ(server->boundPorts().size(), 1U);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I HttpServer::start: Listening on "
                                                    "http://127.0.0.1:" +
                                                    std::to_string(server->boundPorts()[0])});
}

TEST_F(TlsTest, MissingKeyFileIsReportedFirstAndNothingListens) {
    auto server = makeServer(TlsConfig(material, "missing-chain.pem", "missing-key.pem"));
    EXPECT_EQ(server->start(), RuntimeResult::kFileOpen);
    // Two files are missing but only one read failure is logged: loading stops at the first, and
    // start() passes the same code on in its own line.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "E HttpServer::loadSSLContext: FileUtility::readString failed: 0xFE0A0004",
                  "E HttpServer::start: loadSSLContext failed: 0xFE0A0004"}));
    EXPECT_TRUE(server->boundPorts().empty());
}

TEST_F(TlsTest, MissingCertificateFileFailsTheStartWithNoListenerAtAll) {
    auto server = makeServer(TlsConfig(material, "missing-chain.pem", "key.pem"));
    EXPECT_EQ(server->start(), RuntimeResult::kFileOpen);
    // The line that start() adds carries the same code but names loadSSLContext, so it does not
    // match and the count stays 1.
    EXPECT_EQ(log.countContaining("FileUtility::readString failed: 0xFE0A0004"), 1U);
    EXPECT_TRUE(server->boundPorts().empty());
}

// One row of the table: the two file names to configure, the code start() must return, and how the
// first error line continues after its function name.
struct RejectedCase {
    const char* chain;
    const char* key;
    ResultCode code;
    const char* operation;
};

class TlsRejected : public TlsTest, public ::testing::WithParamInterface<RejectedCase> {};

TEST_P(TlsRejected, MaterialTheTlsLibraryRefusesFailsTheStartWithACode) {
    const RejectedCase& c = GetParam();
    auto server = makeServer(TlsConfig(material, c.chain, c.key));
    EXPECT_EQ(server->start(), c.code);
    EXPECT_TRUE(server->boundPorts().empty());
    const std::vector<std::string> errors = ErrorLines(log);
    ASSERT_EQ(errors.size(), 2U);
    // The first line names the operation, the file and the TLS library's reason.
    const std::string file =
        material.path(c.code == HttpServerResult::kPrivateKeyRejected ? c.key : c.chain);
    EXPECT_EQ(errors[0].rfind(std::string("E HttpServer::loadSSLContext: ") + c.operation, 0), 0U)
        << errors[0];
    EXPECT_NE(errors[0].find(file + ": "), std::string::npos) << errors[0];
    // Some reason must follow the path. If a path of 30 characters starts at index 100, the path
    // and its ": " end at 132, so the line must be longer than 132.
    EXPECT_GT(errors[0].size(), errors[0].find(file + ": ") + file.size() + 2) << errors[0];
    EXPECT_EQ(log.countContaining("loaded SSL context"), 0U);
    // The key text never reaches the log.
    EXPECT_EQ(log.countContaining("PRIVATE KEY"), 0U);
}

// Each row spoils one file and keeps the other good, so the code can have only one cause. Besides
// plain garbage, the rows cover valid PEM of the wrong kind (a key as chain, a certificate as key)
// and a sound key that does not match the certificate.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsRejected,
    ::testing::Values(
        RejectedCase{"garbage.pem", "key.pem", HttpServerResult::kCertificateChainRejected,
                     "ssl::context::use_certificate_chain failed: 0xFF01000D: "},
        RejectedCase{"key.pem", "key.pem", HttpServerResult::kCertificateChainRejected,
                     "ssl::context::use_certificate_chain failed: 0xFF01000D: "},
        RejectedCase{"chain.pem", "garbage.pem", HttpServerResult::kPrivateKeyRejected,
                     "ssl::context::use_private_key failed: 0xFF01000E: "},
        RejectedCase{"chain.pem", "server.pem", HttpServerResult::kPrivateKeyRejected,
                     "ssl::context::use_private_key failed: 0xFF01000E: "},
        RejectedCase{"chain.pem", "other-key.pem", HttpServerResult::kPrivateKeyRejected,
                     "ssl::context::use_private_key failed: 0xFF01000E: "}));

struct CutCase {
    const char* request;
    // The one 'E' line, or its start when its end is the TLS library's reason.
    const char* line;
    bool wholeLine;
};

class TlsCut : public TlsTest, public ::testing::WithParamInterface<CutCase> {};

// The client goes without a close notification once its answer is there: between two requests
// the next read fails; after a closing answer the server waits for the peer's close
// notification, which never comes.
TEST_P(TlsCut, PeerCuttingTheConnectionAfterAnAnswerIsLoggedOnce) {
    const CutCase& c = GetParam();
    TlsClient client(io, clientTls);
    auto server = startAndConnect(client);
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(client.send(c.request));
    // Waiting for the full answer first makes the cut fall after it; closing earlier could fail
    // the server at another step and log a different line.
    ASSERT_TRUE(client.readHeads(1));
    client.close();
    ASSERT_TRUE(RunUntil(io, [&] { return !ErrorLines(log).empty(); }));
    RunFor(io, 20ms);
    const std::vector<std::string> errors = ErrorLines(log);
    ASSERT_EQ(errors.size(), 1U);
    if (c.wholeLine) {
        EXPECT_EQ(errors[0], c.line);
    } else {
        EXPECT_EQ(errors[0].rfind(c.line, 0), 0U) << errors[0];
    }
}

// The first request keeps the connection alive, so the server is reading when the cut comes. The
// second asks for a close, so the server is in its TLS shutdown, where the text of the reason is
// left open.
INSTANTIATE_TEST_SUITE_P(
    Table, TlsCut,
    ::testing::Values(CutCase{"GET /health HTTP/1.1\r\n\r\n",
                              "E SessionBase::onReadComplete: read failed: stream truncated", true},
                      CutCase{"GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",
                              "E SessionBase::onShutdownComplete: shutdown failed: ", false}));

TEST_F(TlsTest, HttpsListenerFailureLeavesThePlainPortsUnstarted) {
    // Keeps its port bound and listening until the test ends, so the server's bind to the same
    // port must fail. The plain port is ephemeral and would have been free to bind.
    tcp::acceptor holder(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    HttpServerConfig config = TlsConfig(material, "chain.pem", "key.pem");
    config.httpsPorts = {holder.local_endpoint().port()};
    auto server = makeServer(config);
    EXPECT_EQ(server->start(), HttpServerResult::kAcceptorBindFailed);
    EXPECT_TRUE(server->boundPorts().empty());
}

// The TLS library's own way with an encrypted key is to ask for its pass phrase on the terminal
// and wait. The start runs in a child whose controlling terminal is a pseudo-terminal that this
// side watches: it must fail at once with the key's code and line, and show no prompt.
#ifndef _WIN32
// The start runs in a child whose terminal is a pseudo-terminal (POSIX only).
TEST_F(TlsTest, EncryptedKeyFailsTheStartWithoutAskingForAPassPhrase) {
    // This is the certificate's own key, so the encryption alone can make it fail, not a mismatch.
    material.write("encrypted-key.pem", EncryptedKeyPem(material.serverKey.get(), "secret phrase"));
    const HttpServerConfig config = TlsConfig(material, "chain.pem", "encrypted-key.pem");
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's own controlling
    // terminal. grantpt and unlockpt must both succeed before the child can open the other end.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string terminalName = ::ptsname(terminal);

    // The child works on its own copies of log and io. Its log lines never reach the parent, so it
    // judges them itself and reports through its exit status.
    const pid_t child = ::fork();
    if (child == 0) {
        // A new session; the first terminal it opens becomes its controlling terminal.
        ::setsid();
        const int own = ::open(terminalName.c_str(), O_RDWR);
        ::dup2(own, STDIN_FILENO);
        ResultCode result = -1;
        auto server = std::make_shared<HttpServer>(config, io, result);
        result = server->start();
        // The verdict leaves through _exit, which runs no destructors; a normal exit from the test
        // would let the child's copy of the fixture remove the folder the parent still uses.
        const bool logged =
            log.countContaining("ssl::context::use_private_key failed: 0xFF01000E: ") == 1;
        ::_exit(result == HttpServerResult::kPrivateKeyRejected && logged ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    std::string shown;
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Each round waits up to 20 ms for terminal output, then asks without blocking whether the
    // child has ended. The status stays empty until it has, which is how a hang is told from a
    // failure.
    while (!status && std::chrono::steady_clock::now() < deadline) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 20) == 1 && (p.revents & POLLIN) != 0) {
            char chunk[256];
            const ssize_t n = ::read(terminal, chunk, sizeof chunk);
            // read() may return -1, which as a size would be enormous, so anything not above 0
            // appends nothing.
            shown.append(chunk, n > 0 ? static_cast<std::size_t>(n) : 0U);
        }
        int raw = 0;
        if (::waitpid(child, &raw, WNOHANG) == child) {
            // A signal maps to 128 plus its number, for example 139 for signal 11, so a crash
            // can't pass for the success value 0.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
    }
    // A child still waiting at the deadline is killed and reaped before the assertions, since a
    // failing ASSERT returns at once and would leave it running.
    if (!status) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    ::close(terminal);
    ASSERT_TRUE(status) << "the start waited on the terminal, which shows: " << shown;
    EXPECT_EQ(*status, 0) << "the start did not fail with 0xFF01000E and its line";
    EXPECT_EQ(shown, "");
}
#endif

TEST_F(TlsTest, EveryStartOffersTheChainOnceHoweverOftenTheServerRestarts) {
    auto server = makeServer(TlsConfig(material, "chain.pem", "key.pem"));
    // The server's certificate and the two intermediates, each once, after every start.
    const std::vector<int> expected(4, 3);
    std::vector<int> offered;
    for (std::size_t start = 0; start < expected.size(); ++start) {
        ASSERT_EQ(server->start(), 0);
        TlsClient client(io, clientTls);
        ASSERT_TRUE(ConnectTls(client, server->boundPorts().at(0)));
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.stream().native_handle());
        ASSERT_NE(chain, nullptr);
        offered.push_back(sk_X509_num(chain));
        ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(client.readToClose());
        EXPECT_EQ(client.received(), kClose11);
        // The client's close notification completes the server's TLS shutdown, so that the run
        // logs no failure (which would use up the once-a-second error lines of the later tests).
        boost::system::error_code shutdownError;
        client.stream().shutdown(shutdownError);
        EXPECT_FALSE(shutdownError) << shutdownError.message();
        RunFor(io, 20ms);
        server->stop();
    }
    EXPECT_EQ(offered, expected);
    EXPECT_TRUE(ErrorLines(log).empty()) << ::testing::PrintToString(ErrorLines(log));
}
