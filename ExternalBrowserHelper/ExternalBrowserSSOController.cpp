#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/field.hpp>
#include <string_view>
#include <utility>

#include "Common/Base/AsciiText.h"
#include "Common/Base/LaunchableUrl.h"
#include "Common/Base/LocalNames.h"
#include "Common/Base/LogRateLimiter.h"
#include "Common/Base/StringConv.h"
#include "Common/Base/WhatwgUrl.h"
#include "Common/Log/LogCalls.h"
#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "Common/Network/HttpServer/HttpServerSession.h"
#include "Common/Network/LogNames.h"
#include "ExternalBrowserHelper/LogNames.h"
#include "ExternalBrowserHelper/ReturnUrlPolicy.h"
#include "platform/BrowserApi.h"
#include "platform/BrowserMessages.h"
#include "platform/StoragePath.h"
#include "platform/URL.h"

namespace {

constexpr const char* kTokenRoute = "/api/sso/:token";
// A GET miss under the token route's prefix is what an identity provider sent that the token
// route did not take.
constexpr const char* kTokenPrefix = "/api/sso/";
constexpr const char* kHealthRoute = "/health";
constexpr const char* kFetchDestField = "Sec-Fetch-Dest";

// The target for the log, with the token replaced: the route matched "/api/sso/<token>" in full,
// so everything before the query is that path.
std::string MaskTokenTarget(const std::string& target) {
    const size_t query = target.find('?');
    return "/api/sso/***" + (query == std::string::npos ? std::string() : target.substr(query));
}

// The distinct characters of text outside the token route's alphabet (letters, digits, "_",
// "%"), in the order they first appear: printable ones as they are, others as \xHH. Never the
// text itself, which may be a token in a form the route does not take.
std::string CharactersOutsideTokenAlphabet(std::string_view text) {
    bool seen[256] = {};
    std::string list;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (platform_ascii::IsAlpha(c) || platform_ascii::IsDigit(c) || c == '_' || c == '%' ||
            seen[byte]) {
            continue;
        }
        seen[byte] = true;
        if (!list.empty()) {
            list += ' ';
        }
        if (byte > 0x20 && byte < 0x7F) {
            list += c;
        } else {
            list += "\\x";
            list += platform_ascii::kUpperHexDigits[byte >> 4];
            list += platform_ascii::kUpperHexDigits[byte & 0x0F];
        }
    }
    return list.empty() ? "none" : list;
}

// The identity provider ends the login with a top-level navigation. Any page can make the browser
// fetch the token route as an image, script, frame or fetch(); browsers say so in Sec-Fetch-Dest,
// and such a request is answered as for a path that does not exist. Its line is the token route's,
// for which it checks.
bool IsTopLevelNavigation(const HttpRequest& request) {
    const auto& message = request.session->currentRequest();
    const auto destinations = message.equal_range(kFetchDestField);
    for (auto field = destinations.first; field != destinations.second; ++field) {
        if (field->value() != "document") {
            static LogRateLimiter limiter;
            LOG_ERROR_LIMITED(limiter, HelperLogName::kHandleSSOTokenRequest,
                              "Not taken as a token: Sec-Fetch-Dest is '%s', not 'document'",
                              platform_ascii::PrintablePrefix(field->value(), 32).c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

ExternalBrowserSSOController::ExternalBrowserSSOController(const HttpServerConfig& serverConfig,
                                                           std::uint16_t port, ResultCode& result)
    : config(serverConfig), ipcPort(port), keepRunning(boost::asio::make_work_guard(ioContext)) {
    result = CStoragePath::CreateSingletonInstance(storagePath);
    if (result != 0) {
        LOG_RETURN_CODE(HelperLogName::kControllerConstructor,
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
            LOG_ERROR(HelperLogName::kRun, "RegisterBrowserIpcClient failed");
            return ControllerResult::kRegistrationFailed;
        }
    }
    LOG_VERBOSE(HelperLogName::kRun, "Starting ExternalBrowserHelper on port: %i",
                static_cast<int>(ipcPort));

    // 2. Serve the local endpoints.
    ResultCode result = startHttpServer();
    if (result != 0) {
        LOG_RETURN_CODE(HelperLogName::kRun, HelperLogName::kStartHttpServer, result);
        return result;
    }

    // 3. Tell the agent that the helper is ready.
    LOG_VERBOSE(HelperLogName::kRun, "Sending browser result ready");
    result = sendBrowserResult(WEB_HELPER_RESULT_READY, HelperLogName::kRun);
    if (result != 0) {
        return result;
    }
    LOG_VERBOSE(HelperLogName::kRun, "Sent browser result");

    // 4. Lend the main thread to the I/O loop until doTerminate stops it.
    ioContext.run();
    return 0;
}

void ExternalBrowserSSOController::handleTerminate() {
    LOG_VERBOSE(HelperLogName::kHandleTerminate, "Terminating...");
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

ResultCode ExternalBrowserSSOController::sendBrowserResult(WebHelperResult code,
                                                           const char* function,
                                                           const std::string* token) {
    CBrowserResult result(code);
    if (token != nullptr) {
        result.SetCookieValue(*token);
    }
    ResultCode sent = ControllerResult::kRegistrationFailed;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (ipcClient != nullptr) {
            // The completion callback cannot tell which result it completes: the code is named
            // here.
            LOG_INFO(HelperLogName::kSendBrowserResult, "sending result %d",
                     static_cast<int>(code));
            sent = ipcClient->SendBrowserResult(result);
        }
    }
    if (sent != 0) {
        LOG_RETURN_CODE(function, "IBrowserIpcClient::SendBrowserResult", sent);
    }
    return sent;
}

// A failure of a browser operation: its log line carries the operation's name.
void ExternalBrowserSSOController::reportFailure() {
    const ResultCode sent =
        sendBrowserResult(WEB_HELPER_RESULT_FAILED, HelperLogName::kOnReceivedBrowserOperation);
    if (sent != 0) {
        handleTerminate();
    }
}

void ExternalBrowserSSOController::OnReceivedBrowserOperation(const IBrowserOperationV2& received) {
    const CBrowserOperation operation(received);
    const std::int32_t command = operation.GetBrowserCmd();
    LOG_VERBOSE(HelperLogName::kOnReceivedBrowserOperation, "OnReceivedBrowserOperation: %i",
                command);

    switch (command) {
        case BROWSER_CMD_TERMINATE:
            handleTerminate();
            return;
        case BROWSER_CMD_REPORT_READY:
            sendBrowserResult(WEB_HELPER_RESULT_READY, HelperLogName::kOnReceivedBrowserOperation);
            return;
        case BROWSER_CMD_START_SERVER_AND_OPEN: {
            const ResultCode result = startHttpServer();
            if (result != 0) {
                LOG_RETURN_CODE(HelperLogName::kOnReceivedBrowserOperation,
                                HelperLogName::kStartHttpServer, result);
                reportFailure();
                return;
            }
            openBrowser(operation.GetURL());
            return;
        }
        case BROWSER_CMD_OPEN:
            if (openBrowser(operation.GetURL())) {
                sendBrowserResult(WEB_HELPER_RESULT_BROWSER_OPENED,
                                  HelperLogName::kOnReceivedBrowserOperation);
            }
            return;
        default:
            LOG_INFO(HelperLogName::kOnReceivedBrowserOperation, "Ignoring browsercmd: %i",
                     command);
            return;
    }
}

// A step of a browser operation: its lines carry the operation's name.
bool ExternalBrowserSSOController::openBrowser(const std::string& url) {
    LOG_VERBOSE(HelperLogName::kOnReceivedBrowserOperation, "Browsing url=%s", url.c_str());
    // The browser gets the host in its ASCII form and every other byte as the agent sent it. A URL
    // that the launch refuses goes on unchanged, for the launch to refuse: the ASCII form drops
    // the tabs and newlines that a host may hold, so a control character there would pass.
    const std::string asciiHostUrl =
        IsLaunchableUrl(url) ? WhatwgUrl::replaceHostWithAscii(url) : std::string();
    const ResultCode launched = BrowserApiLaunchDefault(false, std::wstring(), std::string(),
                                                        asciiHostUrl.empty() ? url : asciiHostUrl);
    if (launched != 0) {
        LOG_RETURN_CODE(HelperLogName::kOnReceivedBrowserOperation, "BrowserApiLaunchDefault",
                        launched);
        reportFailure();
        return false;
    }
    return true;
}

void ExternalBrowserSSOController::OnReceivedInvalidBrowserOperation() {
    LOG_ERROR(HelperLogName::kOnReceivedInvalidBrowserOperation,
              "OnReceivedInvalidBrowserOperation");
}

void ExternalBrowserSSOController::OnBrowserResultSendComplete() {
    LOG_INFO(HelperLogName::kOnBrowserResultSendComplete, "OnBrowserResultSendComplete");
}

void ExternalBrowserSSOController::OnBrowserResultSendError() {
    LOG_ERROR(HelperLogName::kOnBrowserResultSendError, "OnBrowserResultSendError");
    handleTerminate();
}

void ExternalBrowserSSOController::OnIpcReceiveError() {
    LOG_ERROR(HelperLogName::kOnIpcReceiveError, "OnIpcReceiveError, exiting...");
    handleTerminate();
}

ResultCode ExternalBrowserSSOController::startHttpServer() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (serverState == ServerState::kListening) {
        return 0;
    }
    if (serverState == ServerState::kSuspended) {
        const ResultCode result = httpServer->resume();
        if (result != 0) {
            LOG_RETURN_CODE(HelperLogName::kStartHttpServer, HttpServerLogName::kResume, result);
            serverState = ServerState::kFailed;
            return result;
        }
        serverState = ServerState::kListening;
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
    serverState = ServerState::kFailed;
    if (result != 0) {
        LOG_RETURN_CODE(HelperLogName::kStartHttpServer, "HttpServer::HttpServer", result);
        return result;
    }
    httpServer->routeMgr.get(kTokenRoute, [this](std::shared_ptr<HttpRequest>& request) {
        handleSSOTokenRequest(request);
    });
    httpServer->routeMgr.get(
        kHealthRoute, [](std::shared_ptr<HttpRequest>& request) { handleHealthRequest(request); });
    // Not a route: only requests that no route took pay for it.
    httpServer->routeMgr.onMiss(HandleTokenRouteMiss);
    LOG_VERBOSE(HelperLogName::kStartHttpServer, "Server Config: %s",
                httpServer->toString().c_str());
    result = httpServer->start();
    if (result != 0) {
        LOG_RETURN_CODE(HelperLogName::kStartHttpServer, HttpServerLogName::kStart, result);
        return result;
    }
    serverState = ServerState::kListening;
    return 0;
}

void ExternalBrowserSSOController::suspendHttpServer() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (serverState != ServerState::kListening) {
        return;
    }
    LOG_VERBOSE(HelperLogName::kSuspendHttpServer, "Suspending server...");
    httpServer->suspend();
    serverState = ServerState::kSuspended;
}

void ExternalBrowserSSOController::stopHttpServer() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!httpServer) {
        return;
    }
    LOG_VERBOSE(HelperLogName::kStopHttpServer, "Stopping server...");
    httpServer->stop();
    httpServer.reset();
    serverState = ServerState::kNone;
}

std::vector<std::uint16_t> ExternalBrowserSSOController::serverPorts() {
    std::lock_guard<std::mutex> lock(stateMutex);
    if (!httpServer || serverState != ServerState::kListening) {
        return {};
    }
    return httpServer->boundPorts();
}

void ExternalBrowserSSOController::handleSSOTokenRequest(std::shared_ptr<HttpRequest>& request) {
    LOG_VERBOSE(HelperLogName::kHandleSSOTokenRequest, "handleSSOTokenRequest: %s",
                MaskTokenTarget(request->target).c_str());
    if (!IsTopLevelNavigation(*request)) {
        request->respond(std::make_shared<HttpResponse>(404U));
        return;
    }

    const std::string token = request->pathParams->get<std::string>("token", "");
    const std::string returnUrl =
        request->queryParams->get<std::string>("return", request->location);
    request->respond(answerFor(*request, returnUrl));

    if (token.empty()) {
        LOG_ERROR(HelperLogName::kHandleSSOTokenRequest, "Unexpected empty token");
    }
    suspendHttpServer();
    sendTokenResult(token);
}

// A step of the token route: its lines carry the route handler's name.
std::shared_ptr<HttpResponse> ExternalBrowserSSOController::answerFor(
    const HttpRequest& request, const std::string& returnUrl) const {
    if (returnUrl.empty()) {
        LOG_ERROR(HelperLogName::kHandleSSOTokenRequest, "Missing return url");
        return std::make_shared<HttpResponse>(200U);
    }
    const ResultCode refused =
        sanitizeReturnUrl(returnUrl, pageUrlOf(request), LocalNames(LocalNameSources::system()));
    if (refused != 0) {
        LOG_RETURN_CODE(HelperLogName::kHandleSSOTokenRequest, "sanitizeReturnUrl", refused);
        return std::make_shared<HttpResponse>(200U);
    }
    auto redirect = std::make_shared<HttpResponse>(302U);
    redirect->location = ReturnUrlPolicy::locationFor(returnUrl);
    return redirect;
}

// A step of the token route: its lines carry the route handler's name.
void ExternalBrowserSSOController::sendTokenResult(const std::string& token) {
    if (token.empty()) {
        sendBrowserResult(WEB_HELPER_RESULT_EMPTY_TOKEN, HelperLogName::kHandleSSOTokenRequest);
        return;
    }
    const ResultCode sent = sendBrowserResult(WEB_HELPER_RESULT_SSO_TOKEN,
                                              HelperLogName::kHandleSSOTokenRequest, &token);
    if (sent == BrowserIpcResult::kResultNotSerializable) {
        // The token cannot travel in a result (it is not UTF-8) and is never altered to fit: the
        // agent is told that a token came that it cannot use, so it does not wait for ever.
        sendBrowserResult(WEB_HELPER_RESULT_EMPTY_TOKEN, HelperLogName::kHandleSSOTokenRequest);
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
                                                           const LocalNames& localNames) {
    ResultCode result = 0;
    const URL parsed(result, NarrowToWide(url));
    if (result != 0) {
        LOG_RETURN_CODE(HelperLogName::kSanitizeReturnUrl, "URL::URL", result);
        return result;
    }
    const ReturnUrlPolicy::Refusal refusal = ReturnUrlPolicy(localNames).refusalOf(url, pageUrl);
    if (refusal == ReturnUrlPolicy::Refusal::kNone) {
        return 0;
    }
    // The code is the same for every rule; this line says which one refused the URL. Of the URL
    // it shows only the host, escaped: the rest is whatever a page put there.
    const std::string host = WideToNarrow(parsed.getHost());
    if (host.empty()) {
        LOG_INFO(HelperLogName::kSanitizeReturnUrl, "Return URL refused: %s",
                 ReturnUrlPolicy::describe(refusal));
    } else {
        LOG_INFO(HelperLogName::kSanitizeReturnUrl, "Return URL refused: %s (host '%s')",
                 ReturnUrlPolicy::describe(refusal),
                 platform_ascii::PrintablePrefix(host, 128).c_str());
    }
    return ControllerResult::kReturnUrlRefused;
}

void handleHealthRequest(std::shared_ptr<HttpRequest>& request) {
    request->respond(std::make_shared<HttpResponse>(200U));
}

void HandleTokenRouteMiss(
    const boost::beast::http::request<boost::beast::http::string_body>& request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (request.method() != boost::beast::http::verb::get || path.rfind(kTokenPrefix, 0) != 0) {
        return;
    }
    const std::string_view rest = path.substr(std::string_view(kTokenPrefix).size());
    static LogRateLimiter limiter;
    if (rest.empty()) {
        LOG_ERROR_LIMITED(limiter, HelperLogName::kHandleTokenRouteMiss,
                          "No token taken: nothing follows /api/sso/");
        return;
    }
    LOG_ERROR_LIMITED(limiter, HelperLogName::kHandleTokenRouteMiss,
                      "No token taken: the %u characters after /api/sso/ hold ones the token "
                      "route does not accept (it takes letters, digits, '_' and '%%'): %s",
                      LogCount(rest.size()), CharactersOutsideTokenAlphabet(rest).c_str());
}
