#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"

#include <boost/asio/post.hpp>
#include <utility>

#include "Common/Network/HttpServer/HttpRequest.h"
#include "Common/Network/HttpServer/HttpResponse.h"
#include "Common/Network/HttpServer/HttpServer.h"
#include "platform/AppLog.h"
#include "platform/BrowserApi.h"
#include "platform/BrowserMessages.h"
#include "platform/IPAddr.h"
#include "platform/StoragePath.h"
#include "platform/StringConv.h"
#include "platform/URIUtility.h"
#include "platform/URL.h"

namespace {

constexpr const char* kTokenRoute = "/api/sso/:token";
constexpr const char* kHealthRoute = "/health";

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
    if (httpServer) {
        return 0;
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
    LOG_VERBOSE("ExternalBrowserSSOController::startHttpServer", "Server Config: %s",
                httpServer->toString().c_str());
    result = httpServer->start();
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::startHttpServer", "HttpServer::start",
                        result);
        return result;
    }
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
    const std::string token = request->pathParams->get<std::string>("token", "");
    const std::string returnUrl =
        request->queryParams->get<std::string>("return", request->location);

    auto response = std::make_shared<HttpResponse>(200U);
    if (returnUrl.empty()) {
        LOG_ERROR("ExternalBrowserSSOController::handleSSOTokenRequest", "Missing return url");
    } else if (const ResultCode refused = sanitizeReturnUrl(returnUrl); refused != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::handleSSOTokenRequest", "sanitizeReturnUrl",
                        refused);
    } else {
        // The host goes out in its ASCII form; the rest as it came, escaped.
        const std::string asciiHostUrl = URL::ReplaceHostWithAscii(returnUrl);
        std::string location;
        CURIUtility::URIEncodeFullPath(asciiHostUrl.empty() ? returnUrl : asciiHostUrl, location);
        response = std::make_shared<HttpResponse>(302U);
        response->location = location;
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
    const ResultCode sent = sendBrowserResult(result);
    if (sent != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::handleSSOTokenRequest",
                        "IBrowserIpcClient::SendBrowserResult", sent);
    }
}

ResultCode ExternalBrowserSSOController::sanitizeReturnUrl(const std::string& url) {
    ResultCode result = 0;
    const URL parsed(result, NarrowToWide(url));
    if (result != 0) {
        LOG_RETURN_CODE("ExternalBrowserSSOController::sanitizeReturnUrl", "URL::URL", result);
        return result;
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
    if (parsed.kind != URL::kHttp && parsed.kind != URL::kHttps) {
        return ControllerResult::kReturnUrlRefused;
    }
    // The escaped text is what the browser gets: it must lead to the host that was checked.
    std::string escaped;
    CURIUtility::URIEncodeFullPath(url, escaped);
    ResultCode escapedResult = 0;
    const URL sent(escapedResult, NarrowToWide(escaped));
    if (escapedResult != 0 || sent.kind != parsed.kind || sent.getHost() != host ||
        sent.getPort() != parsed.getPort()) {
        return ControllerResult::kReturnUrlRefused;
    }
    return 0;
}

void handleHealthRequest(std::shared_ptr<HttpRequest>& request) {
    request->respond(std::make_shared<HttpResponse>(200U));
}
