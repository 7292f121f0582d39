// Sends every input as the bytes of one loopback connection to the helper's own local server and
// checks what comes back. The controller is the real one, built once and run() on its own thread
// against a fake agent on a loopback port (so the token result really crosses the IPC channel);
// its server listens on an ephemeral port and is started again whenever a token request has
// stopped it.
//
// The answers are predicted from the input: the HTTP library's request parser (the one the
// sessions use, with the same limits) splits it into requests, and each gets
//   GET /health                          -> 200
//   GET /api/sso/<letters, digits, _, %> -> 302 to the escaped return URL when sanitizeReturnUrl
//                                           accepts it (read against the page the request
//                                           names), else 200; the server then stops, so no
//                                           later request on the connection is answered;
//                                           404 instead when a Sec-Fetch-Dest is not "document"
//   anything else                        -> 404
// until a request fails to parse, the input ends, or a response closes the connection.
//
// Properties: no crash or leak; exactly the predicted answers, in order; each one a well-formed
// HTTP/1.0 or HTTP/1.1 response with the fixed header set, "Content-Length: 0" and no body; a
// "Location" with no control character, space or non-ASCII byte, which parses to a host that
// sanitizeReturnUrl accepts and that names no part of this machine; the agent receives exactly
// the token (-10 when it is not UTF-8); and no log line shows the token.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/Base/LocalNames.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "Common/Network/HttpServer/HttpServerRoute.h"
#include "Common/Network/HttpUtility.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "ExternalBrowserHelper/ReturnUrlPolicy.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LocalHost.h"
#include "fuzz/LoopbackFixture.h"
#include "platform/BrowserMessages.h"
#include "platform/URIUtility.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// ---- What the server should answer ------------------------------------------------------

struct Expected {
    unsigned status = 0;
    unsigned version = 11;   // the version the answer carries
    std::string connection;  // the "Connection" value, empty when there is none
    std::string location;    // empty when there is none
    std::string page;        // the URL of the page the redirect was read against
};

struct Prediction {
    std::vector<Expected> answers;
    std::optional<std::string> token;  // decoded token of the one token request served
    std::string capturedToken;         // the same as it stood in the path
};

bool IsTokenChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '%';
}

// The token as the path carries it, when the path is the token route's.
std::optional<std::string> TokenOfPath(const std::string& path) {
    static const std::string prefix = "/api/sso/";
    if (path.size() > HttpServerRoute::kMaxPathLength || path.size() <= prefix.size() ||
        path.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    const std::string token = path.substr(prefix.size());
    for (const char c : token) {
        if (!IsTokenChar(c)) {
            return std::nullopt;
        }
    }
    return token;
}

// Reads one request off the front of input the way the session's read does when the peer has
// sent everything and then ended its side: the whole input is in the buffer, and the end of the
// stream follows it. Empty when the read fails or the stream ends first.
// The connection options of every "Connection" line: "close" anywhere closes; otherwise
// HTTP/1.1 keeps the connection and HTTP/1.0 keeps it only when "keep-alive" is listed.
bool KeepsConnection(const http::request<http::string_body>& request) {
    bool close = false;
    bool keepAlive = false;
    for (const auto& field : request) {
        if (!boost::beast::iequals(field.name_string(), "Connection")) {
            continue;
        }
        const std::string value(field.value());
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t end = value.find(',', start);
            end = end == std::string::npos ? value.size() : end;
            std::string token = value.substr(start, end - start);
            token.erase(0, token.find_first_not_of(" \t"));
            token.erase(token.find_last_not_of(" \t") + 1);
            close = close || boost::beast::iequals(token, "close");
            keepAlive = keepAlive || boost::beast::iequals(token, "keep-alive");
            start = end + 1;
        }
    }
    return !close && (request.version() >= 11 || keepAlive);
}

std::optional<http::request<http::string_body>> ReadRequest(std::string_view& input) {
    if (input.empty()) {
        return std::nullopt;  // end of stream before a new request
    }
    http::request_parser<http::string_body> parser;
    std::size_t used = 0;
    boost::beast::error_code ec;
    // As the library's read does: parse what the buffer holds; when the parser wants more (or
    // the buffer is empty), the next read finds the end of the stream.
    while (!parser.is_done()) {
        if (used < input.size()) {
            const std::size_t n =
                parser.put(boost::asio::buffer(input.data() + used, input.size() - used), ec);
            used += n;
            if (ec != http::error::need_more) {
                if (ec) {
                    return std::nullopt;
                }
                // The session's read would spin on a parser that takes nothing and wants nothing.
                Require(n > 0 || parser.is_done(), "the request parser makes progress");
                continue;
            }
            ec = {};
        }
        if (!parser.got_some()) {
            return std::nullopt;
        }
        parser.put_eof(ec);
        if (ec || !parser.is_done()) {
            return std::nullopt;
        }
    }
    input.remove_prefix(used);
    return parser.release();
}

// A request that a page made for an image, script, frame or fetch().
bool IsSubresource(const http::request<http::string_body>& request) {
    const auto range = request.equal_range("Sec-Fetch-Dest");
    for (auto field = range.first; field != range.second; ++field) {
        if (field->value() != "document") {
            return true;
        }
    }
    return false;
}

Prediction Predict(const std::string& bytes) {
    Prediction prediction;
    std::string_view input(bytes);
    for (;;) {
        std::optional<http::request<http::string_body>> request = ReadRequest(input);
        if (!request) {
            break;
        }
        Expected answer;
        // The parser takes HTTP/1.0 and HTTP/1.1 only; the answer carries the same version.
        answer.version = request->version();
        Require(answer.version == 10 || answer.version == 11, "a parsed request is HTTP/1.x");
        const bool keep = KeepsConnection(*request);
        if (answer.version == 11 && !keep) {
            answer.connection = "close";
        } else if (answer.version == 10 && keep) {
            answer.connection = "keep-alive";
        }

        const std::string target(request->target());
        const std::size_t question = target.find('?');
        const std::string path = target.substr(0, question);
        const bool get = request->method() == http::verb::get;
        std::optional<std::string> captured = get ? TokenOfPath(path) : std::nullopt;
        if (get && path == "/health") {
            answer.status = 200;
        } else if (captured && IsSubresource(*request)) {
            answer.status = 404;  // not a token: the server keeps running
            captured.reset();
        } else if (captured) {
            std::string token;
            if (CURIUtility::URIDecode(*captured, token) != RuntimeResult::kSuccess) {
                token = *captured;
            }
            prediction.token = token;
            prediction.capturedToken = *captured;
            std::string location;
            for (const auto& field : *request) {
                if (field.name() == http::field::location) {
                    location = std::string(field.value());
                    break;
                }
            }
            std::string returnUrl = location;
            if (question != std::string::npos) {
                const std::size_t end = target.find('?', question + 1);
                const auto query =
                    HttpUtility::ParseUrlParams(target.substr(question + 1, end - question - 1));
                returnUrl = query->get<std::string>("return", location);
            }
            answer.status = 200;
            std::string host((*request)[http::field::host]);
            answer.page = "http://" + (host.empty() ? std::string("127.0.0.1") : host) + target;
            if (!returnUrl.empty() &&
                ExternalBrowserSSOController::sanitizeReturnUrl(
                    returnUrl, answer.page, LocalNames(LocalNameSources::system())) == 0) {
                answer.status = 302;
                CURIUtility::URIEncodeFullPath(WhatwgUrl::replaceHostWithAscii(returnUrl),
                                               answer.location);
            }
        } else {
            answer.status = 404;
        }
        prediction.answers.push_back(answer);
        // The token stops the server: a further request finds it gone and gets no answer.
        if (captured || !keep) {
            break;
        }
    }
    return prediction;
}

// ---- What the server did answer ---------------------------------------------------------

struct Response {
    unsigned version = 0;
    unsigned status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> fields;
};

bool IsTokenByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b > 0x20 && b < 0x7F && c != ':';
}

bool IsFieldValueByte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x7F;
}

// Splits what came back into responses; fails the input on anything but well-formed HTTP/1.x
// responses without a body.
std::vector<Response> ParseResponses(const std::string& bytes) {
    std::vector<Response> responses;
    std::size_t at = 0;
    const auto line = [&bytes, &at]() {
        const std::size_t end = bytes.find("\r\n", at);
        Require(end != std::string::npos, "every line of an answer ends with CR LF");
        std::string text = bytes.substr(at, end - at);
        at = end + 2;
        return text;
    };
    while (at < bytes.size()) {
        Response response;
        const std::string status = line();
        Require(status.size() >= 13 && status.compare(0, 7, "HTTP/1.") == 0 &&
                    (status[7] == '0' || status[7] == '1') && status[8] == ' ' &&
                    status[9] >= '1' && status[9] <= '5' && status[10] >= '0' &&
                    status[10] <= '9' && status[11] >= '0' && status[11] <= '9' &&
                    status[12] == ' ',
                "the status line is HTTP/1.0 or HTTP/1.1, a three-digit code and a space");
        response.version = status[7] == '0' ? 10 : 11;
        response.status = static_cast<unsigned>(std::atoi(status.substr(9, 3).c_str()));
        response.reason = status.substr(13);
        for (const char c : response.reason) {
            Require(IsFieldValueByte(c), "the reason phrase is printable");
        }
        for (;;) {
            const std::string field = line();
            if (field.empty()) {
                break;
            }
            const std::size_t colon = field.find(": ");
            Require(colon != std::string::npos && colon > 0, "a field is a name, ': ' and a value");
            const std::string name = field.substr(0, colon);
            const std::string value = field.substr(colon + 2);
            for (const char c : name) {
                Require(IsTokenByte(c), "a field name is a token");
            }
            for (const char c : value) {
                Require(IsFieldValueByte(c), "a field value holds no control character");
            }
            response.fields.emplace_back(name, value);
        }
        responses.push_back(std::move(response));
    }
    return responses;
}

const char* ReasonOf(unsigned status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        default:
            return "";
    }
}

void CheckLocation(const std::string& location, const std::string& page) {
    for (const char c : location) {
        const auto b = static_cast<unsigned char>(c);
        Require(b > 0x20 && b < 0x7F, "Location holds no control character, space or non-ASCII");
    }
    const WhatwgUrl parsed(NarrowToWide(location));
    Require(parsed.isValid() && (parsed.getKind() == WhatwgUrl::Kind::kHttp ||
                                 parsed.getKind() == WhatwgUrl::Kind::kHttps),
            "Location parses as an http or https URL");
    Require(ExternalBrowserSSOController::sanitizeReturnUrl(
                location, page, LocalNames(LocalNameSources::system())) == 0,
            "sanitizeReturnUrl accepts the Location that was sent");
    Require(!localhost_check::Read(WideToNarrow(parsed.getHost())).local,
            "the Location's host names no part of this machine");
}

void CheckAnswer(const Response& got, const Expected& expected) {
    Require(got.status == expected.status, "each answer has the predicted status");
    Require(got.version == expected.version, "each answer has the request's HTTP version");
    Require(got.reason == ReasonOf(got.status), "the reason phrase is the standard one");
    std::vector<std::pair<std::string, std::string>> fields = {{"Content-Type", "text/html"},
                                                               {"X-Frame-Options", "DENY"}};
    if (!expected.location.empty()) {
        fields.emplace_back("Content-Security-Policy", "default-src 'none'");
    }
    fields.emplace_back("Referrer-Policy", "no-referrer");
    fields.emplace_back("Cache-Control", "no-store");
    if (!expected.location.empty()) {
        fields.emplace_back("Location", expected.location);
    }
    if (!expected.connection.empty()) {
        fields.emplace_back("Connection", expected.connection);
    }
    fields.emplace_back("Content-Length", "0");
    Require(got.fields == fields, "each answer carries exactly the fixed fields, in order");
    if (!expected.location.empty()) {
        CheckLocation(expected.location, expected.page);
    }
}

// ---- The helper and its peers -----------------------------------------------------------

struct Helper {
    LockedMessageLog& log = InstallFuzzLog<LockedMessageLog>("fuzz_http_request");
    boost::system::error_code agentError;
    AgentChannel agent{agentError};
    std::unique_ptr<ExternalBrowserSSOController> controller;
    std::future<ResultCode> running;
};

Helper* g_helper = nullptr;

// Terminates the helper the agent's way when the fuzzer ends, so that run() returns and the
// controller is taken apart before the statics it logs through.
void StopHelper() {
    Helper& helper = *g_helper;
    helper.agent.writeFrame(0, CBrowserOperation(BROWSER_CMD_TERMINATE, "").Serialize(), 2s);
    if (helper.running.wait_for(5s) == std::future_status::ready) {
        helper.controller.reset();
    }
}

// Writes the bytes on a new connection, ends the sending side and collects everything that comes
// back until the server closes; each step within its own time.
std::string Exchange(std::uint16_t port, const std::string& bytes) {
    static boost::asio::io_context io;
    tcp::socket socket = loopback::Connect(io, port, 2s);

    // A server that stops reading early (a request it cannot parse) may refuse the rest; that
    // is its right, so the write's outcome is not checked.
    bool written = false;
    boost::asio::async_write(
        socket, boost::asio::buffer(bytes),
        [&](const boost::system::error_code&, std::size_t) { written = true; });
    Require(loopback::RunUntil(io, written, 2s), "the request bytes are taken in time");
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);

    std::string received;
    Require(loopback::ReadToEnd(io, socket, received, 5s),
            "the server ends the connection in time");
    loopback::ResetClose(socket);
    return received;
}

// Text that the fixed parts of the log lines hold anyway; a token inside it reveals nothing.
const std::string kFixedText =
    "resolving path=/api/sso/*** to [route] raw=/api/sso/:token method=1 "
    "regex=/api/sso/([a-zA-Z0-9_%]+) params=1 [route] raw=/health method=1 regex=/health "
    "params=0 Missing return url sanitizeReturnUrl failed: 0xFF020002 URL::URL failed: "
    "IBrowserIpcClient::SendBrowserResult failed: 0xFEDB000A CURIUtility::URIDecode failed: "
    "failed to decode: token bad url param: session handler expired read failed: "
    "shutdown failed: write failed: Unexpected empty token Not taken as a token: Sec-Fetch-Dest "
    "is '', not 'document' more like this left out No token taken: nothing follows /api/sso/ No "
    "token taken: the "
    "characters after /api/sso/ hold ones the token route does not accept (it takes letters, "
    "digits, '_' and '%'): Listening on http://127.0.0.1:29786 Stopped listening on "
    "http://127.0.0.1:29786 sending result -3 -10 Something spoke HTTPS to the plain-HTTP port "
    "29786 (a TLS ClientHello): this server takes http:// URLs only";

// The fixed text above, the controller's callback lines and every refusal rule of the return-URL
// policy.
const std::string& FixedText() {
    static const std::string text = [] {
        std::string all = kFixedText +
                          " OnBrowserResultSendComplete OnBrowserResultSendError "
                          "OnReceivedInvalidBrowserOperation OnIpcReceiveError, exiting...";
        for (int rule = 0; rule <= static_cast<int>(ReturnUrlPolicy::Refusal::kReadsDifferently);
             ++rule) {
            all += " Return URL refused: ";
            all += ReturnUrlPolicy::describe(static_cast<ReturnUrlPolicy::Refusal>(rule));
        }
        return all;
    }();
    return text;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

void CheckTokenNotLogged(const std::string& input, const std::vector<std::string>& messages,
                         const std::string& token, const std::string& captured) {
    for (const std::string* text : {&token, &captured}) {
        // Only a token that the input holds once, in its path, and that no fixed text contains,
        // can be told apart in the log.
        if (text->size() < 8 || Occurrences(input, *text) > 1 ||
            FixedText().find(*text) != std::string::npos ||
            (*text == token && token != captured && input.find(token) != std::string::npos)) {
            continue;
        }
        for (const std::string& message : messages) {
            Require(message.find(*text) == std::string::npos, "no log line shows the token");
        }
    }
}

void CheckAgentGotToken(const std::string& token) {
    AgentChannel::Frame frame;
    Require(g_helper->agent.readFrame(frame, 5s) == AgentChannel::Status::kOk,
            "the agent receives a browser result for the token request");
    const auto result = CBrowserResult::Parse(frame.payload);
    Require(frame.id == 0 && result.has_value(), "the browser result is readable");
    if (!IsValidUtf8(token)) {
        // Not serialisable: the controller logs the code and reports a token it cannot use.
        Require(result->GetResult() == WEB_HELPER_RESULT_EMPTY_TOKEN && !result->GetCookieValue(),
                "the agent receives -10 for a token that is not UTF-8");
        return;
    }
    Require(result->GetResult() == WEB_HELPER_RESULT_SSO_TOKEN && result->GetCookieValue() &&
                *result->GetCookieValue() == token,
            "the agent receives -3 with exactly the token");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static Helper helper;
    g_helper = &helper;
    Require(!helper.agentError, "the fake agent listens");
    HttpServerConfig config;
    config.httpPorts = {0};
    ResultCode result = 0;
    helper.controller =
        std::make_unique<ExternalBrowserSSOController>(config, helper.agent.port(), result);
    Require(result == 0, "the controller is built");
    ExternalBrowserSSOController* controller = helper.controller.get();
    helper.running = std::async(std::launch::async, [controller] { return controller->run(); });
    Require(helper.agent.accept(5s) == AgentChannel::Status::kOk, "the helper registers in time");
    AgentChannel::Frame ready;
    Require(helper.agent.readFrame(ready, 5s) == AgentChannel::Status::kOk,
            "the helper reports readiness in time");
    std::atexit(StopHelper);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Helper& helper = *g_helper;
    if (helper.controller->serverPorts().empty()) {
        Require(helper.controller->startHttpServer() == 0, "the local server starts again");
    }
    const std::vector<std::uint16_t> ports = helper.controller->serverPorts();
    Require(ports.size() == 1 && ports[0] != 0, "the local server listens on one port");

    helper.log.take();
    const std::string received = Exchange(ports[0], input);
    const std::vector<Response> responses = ParseResponses(received);
    const Prediction prediction = Predict(input);
    const std::vector<std::string> messages = helper.log.take();

    Require(responses.size() == prediction.answers.size(), "one answer per predicted request");
    for (std::size_t i = 0; i < responses.size(); ++i) {
        CheckAnswer(responses[i], prediction.answers[i]);
    }
    if (prediction.token) {
        CheckTokenNotLogged(input, messages, *prediction.token, prediction.capturedToken);
        CheckAgentGotToken(*prediction.token);
    }
    return 0;
}
