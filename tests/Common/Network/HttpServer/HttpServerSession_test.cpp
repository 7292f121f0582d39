#include "Common/Network/HttpServer/HttpServerSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServerListener.h"
#include "tests/Common/Network/HttpServer/HttpServerFixture.h"
#include "tests/support/CaptureLogger.h"

using namespace http_server_fixture;
namespace http = boost::beast::http;

namespace {

// A session handler whose answer each test scripts.
class ScriptedHandler : public ISessionHandler {
public:
    void handleRequest(std::shared_ptr<SessionBase>& session) override {
        const auto& request = session->currentRequest();
        targets.push_back(std::string(request.target()));
        locationFields.push_back(request.count(http::field::location));
        onRequest(session);
    }
    SessionDeadlines sessionDeadlines() const override { return deadlines; }

    std::function<void(std::shared_ptr<SessionBase>&)> onRequest;
    SessionDeadlines deadlines;
    std::vector<std::string> targets;
    std::vector<std::size_t> locationFields;
};

// The message is built from the session's current request, so the same status gives different
// bytes by version and Connection field: 200 is kClosed10 for a bare HTTP/1.0 request but kOk11
// for a bare HTTP/1.1 one.
void Answer(std::shared_ptr<SessionBase>& session, unsigned status) {
    session->writeResponse(HttpResponse(status).buildMessage(session->currentRequest()));
}

const std::string kKept10 = EmptyAnswer("HTTP/1.0 200 OK", "Connection: keep-alive\r\n");
const std::string kClosed10 = EmptyAnswer("HTTP/1.0 200 OK");

// Gives each test its own io_context, listener and log. The order of the members matters, since
// they are destroyed from the last to the first.
class SessionTest : public ::testing::Test {
protected:
    // Listens on port 0, which lets the system pick a free port, and reads the real number back
    // from the listener. The result starts at -1, so a constructor that never sets it fails the
    // check too.
    void SetUp() override {
        handler = std::make_shared<ScriptedHandler>();
        handler->onRequest = [](std::shared_ptr<SessionBase>& session) { Answer(session, 200); };
        ResultCode result = -1;
        listener = std::make_shared<HttpServerListener>(
            io, tls, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), false, handler,
            result);
        // A fatal failure in SetUp skips the test body, so no test runs against a listener that
        // did not open.
        ASSERT_EQ(result, 0);
        listener->doAccept();
        port = listener->localEndpoint().port();
    }

    // Closing only queues the completion of pending operations. The short run afterwards lets
    // those handlers finish and release what they hold while the fixture's members still exist.
    void TearDown() override {
        listener->close();
        RunFor(io, 20ms);
    }

    // Connects client and has one request ("GET /") answered on it.
    ::testing::AssertionResult connectAndAskOnce(Client& client) {
        // The conditions stop at the first failure, so nothing is sent on a connection that was
        // not made. On success one answer is already in the client's received text, and a later
        // readHeads has to ask for 2.
        if (!client.connect(port) || !client.send("GET / HTTP/1.1\r\n\r\n") ||
            !client.readHeads(1)) {
            return ::testing::AssertionFailure() << "no answer to GET / on port " << port;
        }
        return ::testing::AssertionSuccess();
    }

    // Errors logged by the sessions, as "function: message".
    std::vector<std::string> errors() const {
        // Keeps records of importance 'E' only. A test that demands complete silence checks
        // log.records() instead, which also shows the other levels.
        std::vector<std::string> found;
        for (const LogRecord& record : log.records()) {
            if (record.importance == 'E') {
                found.push_back(record.function + ": " + record.message);
            }
        }
        return found;
    }

    // Declared first and so destroyed last: whatever is logged while the listener or the
    // io_context goes down still finds the capture in place.
    CaptureLogger log;
    // Has to outlive the listener, whose acceptor works on it, and therefore stands above it.
    boost::asio::io_context io;
    boost::asio::ssl::context tls{boost::asio::ssl::context::sslv23};
    // The owning reference to the handler. Resetting it makes the handler expire for the sessions.
    std::shared_ptr<ScriptedHandler> handler;
    std::shared_ptr<HttpServerListener> listener;
    std::uint16_t port = 0;
};

// One row of the keep-alive table. The pointers own nothing, so the strings behind them have to
// live as long as the tests; the expected answers are therefore strings at namespace scope.
struct KeepAliveCase {
    const char* request;
    const char* response;
    bool kept;
};

class SessionKeepAlive : public SessionTest, public ::testing::WithParamInterface<KeepAliveCase> {};

}  // namespace

// Checks the answer's bytes first, then whether the connection really behaves as the answer
// announces. A kept connection must serve a second request, and one that is not kept must end
// without a further byte.
TEST_P(SessionKeepAlive, ConnectionStaysOpenOnlyWhenTheRequestKeepsIt) {
    const KeepAliveCase& c = GetParam();
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(c.request));
    ASSERT_TRUE(client.readHeads(1));
    // readHeads stops at the empty line that ends a header. The answers have no body, so the whole
    // answer is there by then.
    EXPECT_EQ(client.received(), c.response);

    if (c.kept) {
        // The same connection serves the next request.
        ASSERT_TRUE(client.send("GET /second HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(client.readHeads(2));
        // The second request is HTTP/1.1 whatever the first one was, so its answer is kOk11 even
        // after an HTTP/1.0 first answer.
        EXPECT_EQ(client.received(), std::string(c.response) + kOk11);
        EXPECT_FALSE(client.closed());
    } else {
        EXPECT_TRUE(client.readToClose());
        EXPECT_EQ(client.received(), c.response);
        // End of stream, not a reset: the server shut the connection down in order after its
        // answer.
        EXPECT_EQ(client.readError(), boost::asio::error::eof);
    }
    EXPECT_TRUE(errors().empty());
}

// The rows cover the default of each version, a token inside a list ("TE, Close"), letter case
// ("Keep-Alive") and contradicting lines, where "close" wins over "keep-alive".
INSTANTIATE_TEST_SUITE_P(
    Table, SessionKeepAlive,
    ::testing::Values(
        KeepAliveCase{"GET / HTTP/1.1\r\n\r\n", kOk11.c_str(), true},
        KeepAliveCase{"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", kOk11.c_str(), true},
        KeepAliveCase{"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", kClose11.c_str(), false},
        KeepAliveCase{"GET / HTTP/1.1\r\nConnection: TE, Close\r\n\r\n", kClose11.c_str(), false},
        KeepAliveCase{"GET / HTTP/1.0\r\n\r\n", kClosed10.c_str(), false},
        KeepAliveCase{"GET / HTTP/1.0\r\nConnection: close\r\n\r\n", kClosed10.c_str(), false},
        // Every "Connection" line counts, not only the first.
        KeepAliveCase{"GET / HTTP/1.1\r\nConnection: foo\r\nConnection: close\r\n\r\n",
                      kClose11.c_str(), false},
        KeepAliveCase{"GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n",
                      kKept10.c_str(), true},
        KeepAliveCase{"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
                      kClosed10.c_str(), false},
        KeepAliveCase{"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", kKept10.c_str(), true}));

// Four requests arrive in one write, so the session has to keep the bytes left over after each
// request for the next read. The body "hello" must be consumed as exactly 5 bytes, or the
// following request line would begin with it.
TEST_F(SessionTest, PipelinedRequestsAreAnsweredInOrderWithoutSharingHeaders) {
    handler->onRequest = [](std::shared_ptr<SessionBase>& session) {
        Answer(session, session->currentRequest().target() == "/missing" ? 404 : 200);
    };
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(
        client.send("GET /first HTTP/1.1\r\nLocation: /from-first\r\n\r\n"
                    "GET /missing HTTP/1.1\r\n\r\n"
                    "POST /third HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
                    "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    // The 404 in second place fixes the order, as four equal answers could not show a swap. Only
    // the last answer announces the close, because only the last request asked for it.
    EXPECT_EQ(client.received(), kOk11 + kNotFound11 + kOk11 + kClose11);
    EXPECT_EQ(handler->targets,
              (std::vector<std::string>{"/first", "/missing", "/third", "/last"}));
    // The first request's Location field is gone when the second one is read.
    EXPECT_EQ(handler->locationFields, (std::vector<std::size_t>{1, 0, 0, 0}));
    EXPECT_TRUE(errors().empty());
}

// Interleaves two connections: the first stops before the empty line that ends its header, the
// second is served completely, then the first is completed.
TEST_F(SessionTest, ConnectionsDoNotShareState) {
    Client first(io);
    Client second(io);
    ASSERT_TRUE(ConnectAll({first, second}, port));
    // The first connection leaves half a request in its session's buffer.
    ASSERT_TRUE(first.send("GET /partial HTTP/1.1\r\nLocation: /x\r\n"));
    ASSERT_TRUE(second.send("GET /other HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(second.readHeads(1));
    EXPECT_EQ(second.received(), kOk11);
    ASSERT_TRUE(first.send("\r\n"));
    ASSERT_TRUE(first.readHeads(1));
    EXPECT_EQ(first.received(), kOk11);
    // "/other" comes first although "/partial" was sent first, so an unfinished request on one
    // connection does not hold up another.
    EXPECT_EQ(handler->targets, (std::vector<std::string>{"/other", "/partial"}));
    EXPECT_EQ(handler->locationFields, (std::vector<std::size_t>{0, 1}));
}

// Only the sending side is shut down, so the client can still see how the server reacts. The check
// on log.records() covers every level, not just errors.
TEST_F(SessionTest, PeerClosingBeforeAnyRequestEndsTheSessionSilently) {
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    client.shutdownSend();
    // The session answers the end of stream by shutting its own sending side down.
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.readError(), boost::asio::error::eof);
    EXPECT_TRUE(client.received().empty());
    EXPECT_TRUE(handler->targets.empty());
    EXPECT_TRUE(log.records().empty());
}

// A kept session is waiting for the next request when the stream ends. With no byte of a new
// request received this is a normal end, whereas an end inside a header is the "partial message"
// failure of the table further down.
TEST_F(SessionTest, EndOfStreamBetweenRequestsShutsDownSilently) {
    Client client(io);
    ASSERT_TRUE(connectAndAskOnce(client));
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received(), kOk11);
    EXPECT_EQ(client.readError(), boost::asio::error::eof);
    EXPECT_TRUE(log.records().empty());
}

// The request is a std::string because one row is built at run time. The message is the text
// expected after "read failed: ".
struct ReadFailureCase {
    std::string request;
    std::string message;
};

class SessionReadFailure : public SessionTest,
                           public ::testing::WithParamInterface<ReadFailureCase> {};

// Each request must fail in the parser: the handler is not called, the client gets no byte and
// exactly one line gives the reason.
TEST_P(SessionReadFailure, DropsTheConnectionWithoutAnswer) {
    // The line is let through once a second: an earlier case's must not hold this one back.
    std::this_thread::sleep_for(1100ms);
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send(GetParam().request));
    // Ends the stream for every row, but only the "partial message" row depends on it; without it
    // the session would go on waiting for the rest of that header.
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose());
    EXPECT_TRUE(client.received().empty());
    EXPECT_TRUE(handler->targets.empty());
    ASSERT_TRUE(log.waitFor("read failed", 1s));
    // Gives a surplus second line the time to appear, since the next check demands exactly one.
    RunFor(io, 20ms);
    EXPECT_EQ(errors(), std::vector<std::string>{"SessionBase::onReadComplete: read failed: " +
                                                 GetParam().message});
}

// The 8200 bytes of the first row exceed the 8192 byte header limit by themselves. 1048577 is 1
// MiB plus 1, and no body follows, so the announced length alone is refused. The row with two
// spaces after GET has an empty target.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionReadFailure,
    ::testing::Values(
        ReadFailureCase{"GET / HTTP/1.1\r\nX-Big: " + std::string(8200, 'a') + "\r\n\r\n",
                        "header limit exceeded"},
        ReadFailureCase{"GET / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", "body limit exceeded"},
        ReadFailureCase{"GET /\r\n\r\n", "bad target"},
        ReadFailureCase{"GET / HTTP/1.1x\r\n\r\n", "bad version"},
        ReadFailureCase{"G(T / HTTP/1.1\r\n\r\n", "bad method"},
        ReadFailureCase{"GET  HTTP/1.1\r\n\r\n", "bad target"},
        ReadFailureCase{"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "bad field"},
        ReadFailureCase{"GET / HTTP/1.1\r\nHost: x\r\n", "partial message"}));

struct LingeringCase {
    const char* name;
    // What follows the kept-alive requests: a request that ends the connection, then more.
    std::string last;
    std::string lastAnswer;
};

class SessionLingeringClose : public SessionTest,
                              public ::testing::WithParamInterface<LingeringCase> {};

// A peer that pipelines many requests, then one that ends the connection (refused, or answered
// with "Connection: close"), then more bytes, and reads only after it has sent everything. Its
// small receive buffer keeps most answers in the server's send queue when the session ends; were
// the socket closed on the unread bytes, the reset would discard them.
TEST_P(SessionLingeringClose, AnswersAlreadyWrittenReachThePeer) {
    constexpr int kKept = 40;
    Client client(io);
    client.stream().open(tcp::v4());
    client.stream().set_option(boost::asio::socket_base::receive_buffer_size(2048));
    ASSERT_TRUE(client.connect(port));
    std::string requests;
    std::string answers;
    for (int i = 0; i < kKept; ++i) {
        requests += "GET / HTTP/1.1\r\n\r\n";
        answers += kOk11;
    }
    // Far more than the session reads ahead of the request it is parsing.
    const std::string more = "GET / HTTP/1.1\r\n\r\n" + std::string(16 * 1024, 'x');
    ASSERT_TRUE(client.send(requests + GetParam().last + more));
    client.shutdownSend();
    // The server answers everything it reads and ends the session before the peer reads.
    RunFor(io, 200ms);
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.readError(), boost::asio::error::eof);
    EXPECT_EQ(CountHeads(client.received()), kKept + (GetParam().lastAnswer.empty() ? 0 : 1));
    EXPECT_TRUE(client.received() == answers + GetParam().lastAnswer);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionLingeringClose,
    ::testing::Values(LingeringCase{"Refused", "GET / HTTP/1.1x\r\n\r\n", ""},
                      LingeringCase{"Closing", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
                                    kClose11}),
    [](const ::testing::TestParamInfo<LingeringCase>& test) { return test.param.name; });

TEST_F(SessionTest, LingeringCloseEndsByItsDeadline) {
    handler->deadlines.lingeringClose = 100ms;
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    // The peer reads the answer and the end of stream but keeps its own side open.
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received(), kClose11);
    RunFor(io, 1s);
    // A socket that has been closed answers the first byte with a reset, which fails the next
    // send; one that still lingers takes both.
    boost::system::error_code error;
    client.stream().send(boost::asio::buffer("x", 1), 0, error);
    EXPECT_FALSE(error);
    RunFor(io, 100ms);
    client.stream().send(boost::asio::buffer("y", 1), 0, error);
    EXPECT_TRUE(error == boost::asio::error::connection_reset ||
                error == boost::asio::error::broken_pipe)
        << error.message();
}

// What any page can make the browser send, as often as it likes: one line a second, then the
// count of those left out.
TEST_F(SessionTest, ReadFailuresAreLoggedAtMostOnceASecond) {
    std::this_thread::sleep_for(1100ms);
    // Three failures within one second: the first is logged, the other two are only counted.
    for (int i = 0; i < 3; ++i) {
        Client client(io);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("G(T / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(client.readToClose());
    }
    RunFor(io, 20ms);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"SessionBase::onReadComplete: read failed: bad method"});
    // Once the second is over, the fourth failure is logged and carries the count of 2. The count
    // is not kept by reason: the line says "bad target" while the two left out were "bad method".
    std::this_thread::sleep_for(1100ms);
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    RunFor(io, 20ms);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "SessionBase::onReadComplete: read failed: bad method",
                            "SessionBase::onReadComplete: read failed: bad target (2 more like "
                            "this left out)"}));
}

// An https:// URL that names the plain port: the browser's first bytes are a TLS ClientHello,
// and the line says so instead of "bad method". A real TLS client's handshake is used.
TEST_F(SessionTest, TlsClientHelloOnThePlainPortIsNamedAsSuch) {
    std::this_thread::sleep_for(1100ms);
    const std::string line =
        "SessionBase::onReadComplete: Something spoke HTTPS to the "
        "plain-HTTP port " +
        std::to_string(port) + " (a TLS ClientHello): this server takes http:// URLs only";
    boost::asio::ssl::context clientTls{boost::asio::ssl::context::tls_client};
    // Three connections in quick succession give one line and a count of 2, which the later
    // connection then reports.
    for (int i = 0; i < 3; ++i) {
        TlsClient client(io, clientTls);
        ASSERT_TRUE(client.connect(port));
        boost::system::error_code handshake;
        EXPECT_FALSE(client.handshake(handshake, 5s));
        // handshake() also returns false when it times out, and then leaves the error empty. A set
        // error therefore proves that the server ended the attempt instead of leaving the client
        // waiting.
        EXPECT_TRUE(handshake) << "the plain port must not complete a TLS handshake";
    }
    ASSERT_TRUE(log.waitFor("Something spoke HTTPS", 1s));
    RunFor(io, 20ms);
    EXPECT_EQ(errors(), std::vector<std::string>{line}) << "one line for the burst";
    EXPECT_TRUE(handler->targets.empty());

    std::this_thread::sleep_for(1100ms);
    TlsClient client(io, clientTls);
    ASSERT_TRUE(client.connect(port));
    boost::system::error_code handshake;
    EXPECT_FALSE(client.handshake(handshake, 5s));
    RunFor(io, 20ms);
    // The repeated text is the same line with the count appended, so the port is named again as
    // well.
    EXPECT_EQ(errors(), (std::vector<std::string>{line, line + " (2 more like this left out)"}));
}

// Each kind of read failure has its own limit: a ClientHello on the plain port and a bad request
// in the same second are both told.
TEST_F(SessionTest, ReadFailureKindsAreLimitedEachOnItsOwn) {
    std::this_thread::sleep_for(1100ms);
    boost::asio::ssl::context clientTls{boost::asio::ssl::context::tls_client};
    TlsClient hello(io, clientTls);
    ASSERT_TRUE(hello.connect(port));
    boost::system::error_code handshake;
    EXPECT_FALSE(hello.handshake(handshake, 5s));
    ASSERT_TRUE(log.waitFor("Something spoke HTTPS", 1s));
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("G(T / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    RunFor(io, 20ms);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "SessionBase::onReadComplete: Something spoke HTTPS to the plain-HTTP "
                            "port " +
                                std::to_string(port) +
                                " (a TLS ClientHello): this server takes http:// URLs only",
                            "SessionBase::onReadComplete: read failed: bad method"}));
}

// Bytes that only start like TLS are an ordinary bad request.
TEST_F(SessionTest, OtherBinaryBytesAreAReadFailure) {
    // Lets the one-second limit of earlier read failures run out, as this test expects its line at
    // once.
    std::this_thread::sleep_for(1100ms);
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    // A TLS record of type 22 whose handshake message is a ServerHello (2), not a ClientHello.
    ASSERT_TRUE(client.send(std::string("\x16\x03\x03\x00\x04\x02\x00\x00\x00", 9)));
    client.shutdownSend();
    EXPECT_TRUE(client.readToClose());
    RunFor(io, 20ms);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"SessionBase::onReadComplete: read failed: bad method"});
}

// The counterpart to the "header limit exceeded" row: a header that nearly fills the limit must
// still be served.
TEST_F(SessionTest, HeaderJustBelowTheLimitIsAnswered) {
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    // Request line, field and the ending empty line together stay within 8192 bytes.
    const std::string head = "GET / HTTP/1.1\r\nX-Big: ";
    // The head is 23 bytes, so 8192 - 23 - 6 = 8163 letters follow. With the 4 bytes of the two
    // line ends that makes 8190, 2 below the limit.
    ASSERT_TRUE(client.send(head + std::string(8192 - head.size() - 6, 'a') + "\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(1));
    EXPECT_EQ(client.received(), kOk11);
}

// The handler answers both pipelined requests twice. The refused 500 must neither reach the wire
// nor count as the answer to the next request, so the client sees one 200 for each and the log one
// refusal for each.
TEST_F(SessionTest, SecondAnswerToOneRequestIsRefused) {
    handler->onRequest = [](std::shared_ptr<SessionBase>& session) {
        Answer(session, 200);
        Answer(session, 500);
    };
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received(), kOk11 + kClose11);
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "SessionBase::writeResponse: HTTP response already written!",
                            "SessionBase::writeResponse: HTTP response already written!"}));
}

// A copy of the session pointer keeps the connection open after the handler returned without an
// answer. Until that answer is written the session must not take up "/next", although its bytes
// were sent along with the first request.
TEST_F(SessionTest, KeptSessionAnswersLaterAndReadsNothingMeanwhile) {
    std::shared_ptr<SessionBase> kept;
    handler->onRequest = [&](std::shared_ptr<SessionBase>& session) {
        // The target is tested as well because kept is null again after the late answer, when
        // "/next" comes through here and needs its 200.
        if (kept == nullptr && session->currentRequest().target() == "/later") {
            kept = session;
            return;
        }
        Answer(session, 200);
    };
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /later HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(RunUntil(io, [&] { return kept != nullptr; }));
    // Time in which a session that read ahead would hand "/next" to the handler or send something.
    RunFor(io, 50ms);
    EXPECT_TRUE(client.received().empty());
    EXPECT_EQ(handler->targets, std::vector<std::string>{"/later"});

    // Posted so that the write starts inside the io_context, as an asynchronous handler would do
    // it. The current request is still "/later" here, so the answer is built from the right one,
    // and the pointer is released only after the write was started.
    boost::asio::post(io, [&] {
        HttpResponse response(302);
        response.location = "/moved";
        kept->writeResponse(response.buildMessage(kept->currentRequest()));
        kept.reset();
    });
    ASSERT_TRUE(client.readHeads(2));
    EXPECT_EQ(client.received(), Redirect11("/moved") + kOk11);
    EXPECT_EQ(handler->targets, (std::vector<std::string>{"/later", "/next"}));
}

// The callback neither answers nor keeps the session, so nothing is left that could answer. The
// connection ends without a byte and without an error line, unlike the kept session in the test
// before.
TEST_F(SessionTest, UnansweredRequestThatNobodyKeepsClosesTheConnection) {
    handler->onRequest = [](std::shared_ptr<SessionBase>&) {};
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    EXPECT_TRUE(client.received().empty());
    EXPECT_EQ(handler->targets.size(), 1U);
    EXPECT_TRUE(errors().empty());
}

// The fixture holds the handler's owning reference, so the reset destroys it and handler->targets
// can no longer be read. The second request gets no answer, and the log gives the reason.
TEST_F(SessionTest, RequestAfterTheHandlerIsGoneIsDropped) {
    Client client(io);
    ASSERT_TRUE(connectAndAskOnce(client));
    handler.reset();
    ASSERT_TRUE(client.send("GET /again HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.readToClose());
    EXPECT_EQ(client.received(), kOk11);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"SessionBase::handleRequest: session handler expired"});
}

// A handler that keeps the request and answers again after the first answer went out: the late
// answers are refused, nothing unsolicited reaches the wire, and the connection goes on serving
// (no second read beside the pending one). A stale answer is refused even while the next request
// waits for its own answer, which still goes out.
TEST_F(SessionTest, EachRequestIsAnsweredAtMostOnceEver) {
    // Holds the session and the number of the request it stands for. The number is what tells a
    // stale answer from a current one on the same session.
    HttpRequest first;
    std::shared_ptr<SessionBase> held;
    // Captures locals by reference, so no request may still be under way when the test body ends.
    handler->onRequest = [&](std::shared_ptr<SessionBase>& session) {
        const std::string target(session->currentRequest().target());
        if (target == "/first") {
            first.session = session;
            first.requestNumber = session->currentRequestNumber();
            first.respond(std::make_shared<HttpResponse>(200U));
        } else if (target == "/hold") {
            held = session;
        } else {
            Answer(session, 200);
        }
    };
    Client client(io);
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("GET /first HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(1));

    // The session now waits for the next request.
    boost::asio::post(io, [&] {
        // Two late answers by different ways, one through the request record and one straight to
        // the session. Both must be refused, which gives two of the three expected errors.
        first.respond(std::make_shared<HttpResponse>(404U));
        Answer(first.session, 500);
    });
    RunFor(io, 50ms);
    // Four more requests bring the total to 5 answers. They arrive together so that a disturbed
    // read loop would show as a missing, doubled or reordered answer.
    ASSERT_TRUE(
        client.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\nGET /d "
                    "HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(client.readHeads(5));

    // The next request is held; the first one's record answers once more.
    ASSERT_TRUE(client.send("GET /hold HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(RunUntil(io, [&] { return held != nullptr; }));
    // The session is waiting for an answer now, so only the request number can show that this one
    // belongs to "/first". It is the third refusal, and the count of answers stays at 5.
    boost::asio::post(io, [&] { first.respond(std::make_shared<HttpResponse>(404U)); });
    RunFor(io, 50ms);
    EXPECT_EQ(CountHeads(client.received()), 5U);
    // A record with the current number is accepted, which shows that the stale attempt did not use
    // up the answer of "/hold".
    boost::asio::post(io, [&] {
        HttpRequest own;
        own.session = held;
        own.requestNumber = held->currentRequestNumber();
        own.respond(std::make_shared<HttpResponse>(204U));
        held.reset();
    });
    ASSERT_TRUE(client.readHeads(6));
    RunFor(io, 50ms);

    std::string expected;
    for (int i = 0; i < 5; ++i) {
        expected += kOk11;
    }
    expected += EmptyAnswer("HTTP/1.1 204 No Content");
    EXPECT_EQ(client.received(), expected);
    EXPECT_FALSE(client.closed());
    EXPECT_EQ(handler->targets,
              (std::vector<std::string>{"/first", "/a", "/b", "/c", "/d", "/hold"}));
    EXPECT_EQ(errors(), std::vector<std::string>(
                            3, "SessionBase::writeResponse: HTTP response already written!"));
    first.session.reset();
}

// CR, LF or NUL in any field value of a response would split its header: such a response is not
// sent, the request gets an empty 500, the connection goes on, and one line names the field.
TEST_F(SessionTest, ResponseFieldWithCrLfOrNulIsReplacedByAnEmpty500) {
    // The values are std::string because one holds a NUL. Its length is given as 10 (5 + 1 + 4),
    // as a plain literal would end at the NUL.
    const struct {
        const char* field;
        std::string value;
    } cases[] = {
        {"Location", "https://app.example/\r\nSet-Cookie: a=b"},
        {"Location", "/next\nX: y"},
        {"Location", std::string("/next\0more", 10)},
        {"X-Custom", "a\rb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The line is let through once a second.
        std::this_thread::sleep_for(1100ms);
        // Leaves only this case's line for the check at the end of the loop.
        log.clear();
        handler->onRequest = [&](std::shared_ptr<SessionBase>& session) {
            if (session->currentRequest().target() != "/bad") {
                Answer(session, 200);
                return;
            }
            // The message is built with a harmless Location and the bad value is set afterwards,
            // so the check has to happen when the response is written. In the "X-Custom" case
            // Location stays harmless, and the response must still be replaced.
            HttpResponse response(302);
            response.location = "/fine";
            auto message = response.buildMessage(session->currentRequest());
            message->set(c.field, c.value);
            session->writeResponse(message);
        };
        Client client(io);
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(client.send("GET /bad HTTP/1.1\r\n\r\nGET /next HTTP/1.1\r\n\r\n"));
        ASSERT_TRUE(client.readHeads(2));
        // None of the redirect's fields may remain in the 500, and the pipelined "/next" shows
        // that the connection is still usable.
        EXPECT_EQ(client.received(), EmptyAnswer("HTTP/1.1 500 Internal Server Error") + kOk11);
        EXPECT_EQ(errors(),
                  std::vector<std::string>{"SessionBase::writeResponse: response field '" +
                                           std::string(c.field) +
                                           "' holds CR, LF or NUL: answering 500 instead"});
    }
}
