#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <cctype>
#include <string_view>
#include <utility>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "platform/AppLog.h"
#include "platform/BrowserApi.h"
#include "platform/BrowserMessages.h"
#include "platform/IPAddr.h"
#include "platform/LocalNames.h"
#include "platform/LogRateLimiter.h"
#include "platform/StoragePath.h"
#include "platform/StringConv.h"
#include "platform/URIUtility.h"
#include "platform/URL.h"

namespace {

constexpr const char* kTokenRoute = "/api/sso/:token";
// Everything else under the token route's prefix: what an identity provider sent that the token
// route did not take. Registered after it, so it sees only the token route's misses.
constexpr const char* kTokenPrefix = "/api/sso/";
constexpr const char* kTokenRouteMiss = "/api/sso/(.*)";
constexpr const char* kHealthRoute = "/health";
constexpr const char* kFetchDestField = "Sec-Fetch-Dest";

wchar_t AsciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c;
}

bool EqualsIgnoreCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// "localhost" and every name below it reach this machine, whatever the letter case and with or
// without the trailing dot of a fully qualified name.
bool IsLocalhostName(std::wstring host) {
    if (!host.empty() && host.back() == L'.') {
        host.pop_back();
    }
    const std::wstring suffix = L".localhost";
    return EqualsIgnoreCase(host, L"localhost") ||
           (host.size() > suffix.size() &&
            EqualsIgnoreCase(host.substr(host.size() - suffix.size()), suffix));
}

// The target for the log, with the token replaced: the route matched "/api/sso/<token>" in full,
// so everything before the query is that path.
std::string MaskTokenTarget(const std::string& target) {
    const size_t query = target.find('?');
    return "/api/sso/***" + (query == std::string::npos ? std::string() : target.substr(query));
}

// A header value for the log: printable ASCII only, cut short.
std::string Printable(std::string_view value) {
    constexpr std::size_t kMax = 32;
    std::string text;
    for (const char c : value.substr(0, kMax)) {
        text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    return value.size() > kMax ? text + "..." : text;
}

// The distinct characters of text outside the token route's alphabet (letters, digits, "_",
// "%"), in the order they first appear: printable ones as they are, others as \xHH. Never the
// text itself, which may be a token in a form the route does not take.
std::string CharactersOutsideTokenAlphabet(std::string_view text) {
    bool seen[256] = {};
    std::string list;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '_' || c == '%' || seen[byte]) {
            continue;
        }
        seen[byte] = true;
        if (!list.empty()) {
            list += ' ';
        }
        if (byte > 0x20 && byte < 0x7F) {
            list += c;
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            list += "\\x";
            list += kHex[byte >> 4];
            list += kHex[byte & 0x0F];
        }
    }
    return list.empty() ? "none" : list;
}

// The Location a return URL is sent as: its host in the ASCII form, the rest as it came, escaped.
std::string LocationFor(const std::string& returnUrl) {
    const std::string asciiHostUrl = URL::ReplaceHostWithAscii(returnUrl);
    std::string location;
    CURIUtility::URIEncodeFullPath(asciiHostUrl.empty() ? returnUrl : asciiHostUrl, location);
    return location;
}

// True when url holds a backslash before its first "?" or "#", or an "@" between its first "//"
// and the next "/", "?" or "#".
bool HasSplitReading(const std::string& url) {
    const std::size_t end = url.find_first_of("?#");
    if (url.find('\\') < end) {
        return true;
    }
    const std::size_t slashes = url.find("//");
    if (slashes == std::string::npos) {
        return false;
    }
    const std::size_t authorityEnd = url.find_first_of("/?#", slashes + 2);
    return url.find('@', slashes + 2) < authorityEnd;
}

}  // namespace

ExternalBrowserSSOController::ExternalBrowserSSOController(const HttpServerConfig& serverConfig,
                                                           std::uint16_t port, ResultCode& result)
    : config(serverConfig), ipcPort(port), keepRunning(boost::asio::make_work_guard(ioContext)) {
    result = CStoragePath::CreateSingletonInstance(storagePath);
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::ExternalBrowserSSOController",
                        "CStoragePath::CreateSingletonInstance", result);
    }
}

ExternalBrowserSSOController::~ExternalBrowserSSOController() {
    stopHttpServer();
    releaseIpcClient();
    if (storagePath != nullptr) {
        storagePath->releaseInstance();
        storagePath = nullptr;
    }
    httpServer.reset();
}

ResultCode ExternalBrowserSSOController::run() {
    // 1. Register with the agent. From here on callbacks may arrive on the IPC thread, so the
    //    client pointer is published under the lock.
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!RegisterBrowserIpcClient(ipcPort, this, ipcClient)) {
            LOG_ERROR("ExternalBrowserSSOController::run", "RegisterBrowserIpcClient failed");
            return ControllerResult::kRegistrationFailed;
        }
    }
    LOG_VERBOSE("ExternalBrowserSSOController::run", "Starting ExternalBrowserHelper on port: %i",
                static_cast<int>(ipcPort));

    // 2. Serve the local endpoints.
    ResultCode result = startHttpServer();
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::run",
                        "ExternalBrowserSSOController::startHttpServer", result);
        return result;
    }

    // 3. Tell the agent that the helper is ready.
    LOG_VERBOSE("ExternalBrowserSSOController::run", "Sending browser result ready");
    CBrowserResult ready(WEB_HELPER_RESULT_READY);
    result = sendBrowserResult(ready);
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::run", "IBrowserIpcClient::SendBrowserResult",
                        result);
        return result;
    }
    LOG_VERBOSE("ExternalBrowserSSOController::run", "Sent browser result");

    // 4. Lend the main thread to the I/O loop until doTerminate stops it.
    ioContext.run();
    return 0;
}

void ExternalBrowserSSOController::handleTerminate() {
    LOG_VERBOSE("ExternalBrowserSSOController::handleTerminate", "Terminating...");
    boost::asio::post(ioContext, [this] { doTerminate(); });
}

void ExternalBrowserSSOController::doTerminate() {
    stopHttpServer();
    releaseIpcClient();
    keepRunning.reset();
    ioContext.stop();
}

void ExternalBrowserSSOController::releaseIpcClient() {
    IBrowserIpcClient* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        client = std::exchange(ipcClient, nullptr);
    }
    // Outside the lock: releasing joins the IPC thread, which may be waiting for the lock.
    if (client != nullptr) {
        UnregisterBrowserIpcClient(client);
    }
}

ResultCode ExternalBrowserSSOController::sendBrowserResult(CBrowserResult& result) {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (ipcClient == nullptr) {
        return ControllerResult::kRegistrationFailed;
    }
    // The completion callback cannot tell which result it completes: the code is named here.
    LOG_INFO("ExternalBrowserSSOController::sendBrowserResult", "sending result %d",
             static_cast<int>(result.GetResult()));
    return ipcClient->SendBrowserResult(result);
}

void ExternalBrowserSSOController::reportFailure() {
    CBrowserResult failed(WEB_HELPER_RESULT_FAILED);
    const ResultCode result = sendBrowserResult(failed);
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                        "IBrowserIpcClient::SendBrowserResult", result);
        handleTerminate();
    }
}

void ExternalBrowserSSOController::OnReceivedBrowserOperation(const IBrowserOperationV2& received) {
    const CBrowserOperation operation(received);
    const std::int32_t command = operation.GetBrowserCmd();
    LOG_VERBOSE("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                "OnReceivedBrowserOperation: %i", command);

    switch (command) {
        case BROWSER_CMD_TERMINATE:
            handleTerminate();
            return;
        case BROWSER_CMD_REPORT_READY: {
            CBrowserResult ready(WEB_HELPER_RESULT_READY);
            const ResultCode result = sendBrowserResult(ready);
            if (result != 0) {
                LOG_RETURN_CODE("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                                "IBrowserIpcClient::SendBrowserResult", result);
            }
            return;
        }
        case BROWSER_CMD_START_SERVER_AND_OPEN: {
            const ResultCode result = startHttpServer();
            if (result != 0) {
                LOG_RETURN_CODE("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                                "ExternalBrowserSSOController::startHttpServer", result);
                reportFailure();
                return;
            }
            break;
        }
        case BROWSER_CMD_OPEN:
            break;
        default:
            LOG_INFO("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                     "Ignoring browsercmd: %i", command);
            return;
    }

    LOG_VERBOSE("ExternalBrowserSSOController::OnReceivedBrowserOperation", "Browsing url=%s",
                operation.GetURL().c_str());
    // The browser gets the host in its ASCII form and every other byte as the agent sent it. A URL
    // that is not http(s) goes on unchanged, for the launch to refuse.
    const std::string asciiHostUrl = URL::ReplaceHostWithAscii(operation.GetURL());
    const ResultCode launched =
        BrowserApiLaunchDefault(false, std::wstring(), std::string(),
                                asciiHostUrl.empty() ? operation.GetURL() : asciiHostUrl);
    if (launched != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                        "BrowserApiLaunchDefault", launched);
        reportFailure();
        return;
    }
    if (command == BROWSER_CMD_OPEN) {
        CBrowserResult opened(WEB_HELPER_RESULT_BROWSER_OPENED);
        const ResultCode result = sendBrowserResult(opened);
        if (result != 0) {
            LOG_RETURN_CODE("ExternalBrowserSSOController::OnReceivedBrowserOperation",
                            "IBrowserIpcClient::SendBrowserResult", result);
        }
    }
}

void ExternalBrowserSSOController::OnReceivedInvalidBrowserOperation() {
    LOG_ERROR("ExternalBrowserSSOController::OnReceivedInvalidBrowserOperation",
              "OnReceivedInvalidBrowserOperation");
}

void ExternalBrowserSSOController::OnBrowserResultSendComplete() {
    LOG_INFO("ExternalBrowserSSOController::OnBrowserResultSendComplete",
             "OnBrowserResultSendComplete");
}

void ExternalBrowserSSOController::OnBrowserResultSendError() {
    LOG_ERROR("ExternalBrowserSSOController::OnBrowserResultSendError", "OnBrowserResultSendError");
    handleTerminate();
}

void ExternalBrowserSSOController::OnIpcReceiveError() {
    LOG_ERROR("ExternalBrowserSSOController::OnIpcReceiveError", "OnIpcReceiveError, exiting...");
    handleTerminate();
}

ResultCode ExternalBrowserSSOController::startHttpServer() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (httpServer && serverListening) {
        return 0;
    }
    if (httpServer) {
        // Kept from a start that failed: it listens nowhere (or not on every port), so reporting
        // success would send the browser to whatever program holds the port. Start afresh.
        httpServer->stop();
        httpServer.reset();
    }
    ResultCode result = 0;
    httpServer = std::make_shared<HttpServer>(config, ioContext, result);
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::startHttpServer", "HttpServer::HttpServer",
                        result);
        return result;
    }
    httpServer->routeMgr.get(kTokenRoute, [this](std::shared_ptr<HttpRequest>& request) {
        handleSSOTokenRequest(request);
    });
    httpServer->routeMgr.get(
        kHealthRoute, [](std::shared_ptr<HttpRequest>& request) { handleHealthRequest(request); });
    // Last: every route is matched in turn, and "/health" must not pay for this one.
    httpServer->routeMgr.get(kTokenRouteMiss, [](std::shared_ptr<HttpRequest>& request) {
        handleTokenRouteMiss(request);
    });
    LOG_VERBOSE("ExternalBrowserSSOController::startHttpServer", "Server Config: %s",
                httpServer->toString().c_str());
    result = httpServer->start();
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::startHttpServer", "HttpServer::start",
                        result);
        return result;
    }
    serverListening = true;
    return 0;
}

void ExternalBrowserSSOController::stopHttpServer() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!httpServer) {
        return;
    }
    LOG_VERBOSE("ExternalBrowserSSOController::stopHttpServer", "Stopping server...");
    httpServer->stop();
    httpServer.reset();
    serverListening = false;
}

std::vector<std::uint16_t> ExternalBrowserSSOController::serverPorts() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!httpServer) {
        return {};
    }
    return httpServer->boundPorts();
}

void ExternalBrowserSSOController::handleSSOTokenRequest(std::shared_ptr<HttpRequest>& request) {
    LOG_VERBOSE("ExternalBrowserSSOController::handleSSOTokenRequest", "handleSSOTokenRequest: %s",
                MaskTokenTarget(request->target).c_str());

    // The identity provider ends the login with a top-level navigation. Any page can make the
    // browser fetch this route as an image, script, frame or fetch(); browsers say so in
    // Sec-Fetch-Dest, and such a request is answered as for a path that does not exist.
    const auto& message = request->session->currentRequest();
    const auto destinations = message.equal_range(kFetchDestField);
    for (auto field = destinations.first; field != destinations.second; ++field) {
        if (field->value() != "document") {
            static CLogRateLimiter limiter;
            LOG_ERROR_LIMITED(limiter, "ExternalBrowserSSOController::handleSSOTokenRequest",
                              "Not taken as a token: Sec-Fetch-Dest is '%s', not 'document'",
                              Printable(field->value()).c_str());
            request->respond(std::make_shared<HttpResponse>(404U));
            return;
        }
    }

    const std::string token = request->pathParams->get<std::string>("token", "");
    const std::string returnUrl =
        request->queryParams->get<std::string>("return", request->location);

    auto response = std::make_shared<HttpResponse>(200U);
    if (returnUrl.empty()) {
        LOG_ERROR("ExternalBrowserSSOController::handleSSOTokenRequest", "Missing return url");
    } else if (const ResultCode refused = sanitizeReturnUrl(
                   returnUrl, pageUrlOf(*request), CLocalNames(LocalNameSources::System()));
               refused != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::handleSSOTokenRequest", "sanitizeReturnUrl",
                        refused);
    } else {
        response = std::make_shared<HttpResponse>(302U);
        response->location = LocationFor(returnUrl);
    }
    request->respond(response);

    CBrowserResult result(WEB_HELPER_RESULT_SSO_TOKEN);
    if (token.empty()) {
        LOG_ERROR("ExternalBrowserSSOController::handleSSOTokenRequest", "Unexpected empty token");
        result.SetResult(WEB_HELPER_RESULT_EMPTY_TOKEN);
    } else {
        result.SetCookieValue(token);
    }
    stopHttpServer();
    ResultCode sent = sendBrowserResult(result);
    if (sent != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::handleSSOTokenRequest",
                        "IBrowserIpcClient::SendBrowserResult", sent);
    }
    if (sent == BrowserIpcResult::kResultNotSerializable) {
        // The token cannot travel in a result (it is not UTF-8) and is never altered to fit: the
        // agent is told that a token came that it cannot use, so it does not wait for ever.
        CBrowserResult unusable(WEB_HELPER_RESULT_EMPTY_TOKEN);
        sent = sendBrowserResult(unusable);
        if (sent != 0) {
            LOG_RETURN_CODE("ExternalBrowserSSOController::handleSSOTokenRequest",
                            "IBrowserIpcClient::SendBrowserResult", sent);
        }
    }
}

std::string ExternalBrowserSSOController::pageUrlOf(const HttpRequest& request) const {
    const auto& message = request.session->currentRequest();
    std::string host(message[boost::beast::http::field::host]);
    if (host.empty()) {
        // Without a Host the client addressed the listener itself.
        host = config.address.find(':') == std::string::npos ? config.address
                                                             : "[" + config.address + "]";
        if (!config.httpPorts.empty() && config.httpPorts.front() != 0) {
            host += ":" + std::to_string(config.httpPorts.front());
        }
    }
    return "http://" + host + request.target;
}

ResultCode ExternalBrowserSSOController::sanitizeReturnUrl(const std::string& url,
                                                           const std::string& pageUrl,
                                                           const CLocalNames& localNames) {
    ResultCode result = 0;
    const URL parsed(result, NarrowToWide(url));
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::sanitizeReturnUrl", "URL::URL", result);
        return result;
    }
    // Where browsers and other clients part ways: a backslash is a "/" to a browser and a plain
    // character to curl and every RFC 3986 parser, so "http://a.example\@127.0.0.1/" goes to
    // a.example in one and to 127.0.0.1 in the other. Userinfo in the authority has no use in a
    // return page and is what such forms hide behind.
    if (HasSplitReading(url) || !parsed.getUsername().empty() || !parsed.getPassword().empty()) {
        return ControllerResult::kReturnUrlRefused;
    }
    const std::wstring host = parsed.getHost();
    if (host == L"localhost" || IsLocalhostName(host)) {
        return ControllerResult::kReturnUrlRefused;
    }
    // Loopback in every notation (the parser gives IPv4 as dotted decimal and IPv6 compressed in
    // brackets), and the unspecified addresses, which a browser connects to this machine with.
    ResultCode addressResult = 0;
    const CIPAddr address(addressResult, WideToNarrow(host).c_str());
    if (addressResult == 0 && (address.IsLoopbackAddress() || address.IsUnspecifiedAddress())) {
        return ControllerResult::kReturnUrlRefused;
    }
    // The machine's own names and addresses lead back here as well.
    if (localNames.Contains(WideToNarrow(host))) {
        return ControllerResult::kReturnUrlRefused;
    }
    if (parsed.getKind() != URL::Kind::kHttp && parsed.getKind() != URL::Kind::kHttps) {
        return ControllerResult::kReturnUrlRefused;
    }
    // A browser reads "Location" against the page it is on: "http:/health", "http:app.example"
    // or "http:\\x" then name a place on that page's host (this server), while read alone they
    // name another host. A URL must mean the same either way.
    ResultCode pageResult = 0;
    const URL page(pageResult, NarrowToWide(pageUrl));
    if (pageResult != 0 ||
        (page.getKind() != URL::Kind::kHttp && page.getKind() != URL::Kind::kHttps)) {
        return ControllerResult::kReturnUrlRefused;
    }
    ResultCode resolvedResult = 0;
    const URL resolved(resolvedResult, NarrowToWide(url), page);
    if (resolvedResult != 0 || resolved.getHref() != parsed.getHref()) {
        return ControllerResult::kReturnUrlRefused;
    }
    // The escaped text is what the browser gets: read against the same page, it must lead to the
    // scheme, host and port that were checked.
    ResultCode escapedResult = 0;
    const URL sent(escapedResult, NarrowToWide(LocationFor(url)), page);
    if (escapedResult != 0 || sent.getKind() != parsed.getKind() || sent.getHost() != host ||
        sent.getPort() != parsed.getPort()) {
        return ControllerResult::kReturnUrlRefused;
    }
    return 0;
}

void handleHealthRequest(std::shared_ptr<HttpRequest>& request) {
    request->respond(std::make_shared<HttpResponse>(200U));
}

void handleTokenRouteMiss(std::shared_ptr<HttpRequest>& request) {
    const std::string_view target(request->target);
    const std::string_view rest =
        target.substr(0, target.find('?')).substr(std::string_view(kTokenPrefix).size());
    static CLogRateLimiter limiter;
    if (rest.empty()) {
        LOG_ERROR_LIMITED(limiter, "handleTokenRouteMiss",
                          "No token taken: nothing follows /api/sso/");
        request->respond(std::make_shared<HttpResponse>(404U));
        return;
    }
    LOG_ERROR_LIMITED(limiter, "handleTokenRouteMiss",
                      "No token taken: the %llu characters after /api/sso/ hold ones the token "
                      "route does not accept (it takes letters, digits, '_' and '%%'): %s",
                      static_cast<unsigned long long>(rest.size()),
                      CharactersOutsideTokenAlphabet(rest).c_str());
    request->respond(std::make_shared<HttpResponse>(404U));
}
