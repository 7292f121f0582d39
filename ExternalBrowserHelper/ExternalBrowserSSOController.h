#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "WebHelper/IPC/BrowserIPCClient.h"
#include "platform/ResultCode.h"

class CBrowserResult;
class CStoragePath;
class HttpRequest;
class HttpServer;

// The helper's controller: registers with the agent, hosts the local server on its I/O loop,
// opens the browser on the agent's command and hands the SSO token back.
//
// Threads: run(), the I/O loop, the route handlers and doTerminate() run on the main thread; the
// IPC callbacks arrive on the IPC client's thread. Both sides use ipcClient and httpServer; the
// mutex below serialises every use of them. It is never held while waiting for the other side:
// the IPC client is taken out under the lock and released (which joins its thread) outside it.
class ExternalBrowserSSOController : public IBrowserIpcClientCB {
public:
    ExternalBrowserSSOController(const HttpServerConfig& config, std::uint16_t ipcPort,
                                 ResultCode& result);
    ~ExternalBrowserSSOController() override;
    ExternalBrowserSSOController(const ExternalBrowserSSOController&) = delete;
    ExternalBrowserSSOController& operator=(const ExternalBrowserSSOController&) = delete;

    // Registers, starts the local server, reports readiness, then runs the I/O loop until
    // termination. 0 after a termination; the failed step's code otherwise.
    ResultCode run();
    // Queues the termination step on the I/O loop; callable from any thread, any number of times.
    void handleTerminate();

    void OnReceivedBrowserOperation(const IBrowserOperationV2& operation) override;
    void OnReceivedInvalidBrowserOperation() override;
    void OnBrowserResultSendComplete() override;
    void OnBrowserResultSendError() override;
    void OnIpcReceiveError() override;

    // Creates, fills and starts the local server unless one exists (then returns 0 at once).
    ResultCode startHttpServer();
    // Stops the local server and lets it go; nothing happens when none exists.
    void stopHttpServer();

    // GET /api/sso/:token?return=<url>: answers the browser, stops the server, sends the token.
    void handleSSOTokenRequest(std::shared_ptr<HttpRequest>& request);
    // 0 when url may be the browser's next page: http or https, and not pointing back to this
    // machine; 0xFF020002 when refused; the URL parser's code when it does not parse.
    static ResultCode sanitizeReturnUrl(const std::string& url);

    // Ports the current server listens on (empty when none); for tests and tools.
    std::vector<std::uint16_t> serverPorts();

private:
    void doTerminate();
    // Takes the IPC client out under the lock and gives it back (joining its thread) outside it.
    void releaseIpcClient();
    // Hands a result to the IPC client: its code, or kRegistrationFailed once it is released.
    ResultCode sendBrowserResult(CBrowserResult& result);
    void reportFailure();

    HttpServerConfig config;
    std::uint16_t ipcPort;
    boost::asio::io_context ioContext;
    // Keeps run() in the loop while no server and no session has work queued (after the token
    // was delivered, before the agent terminates); released by doTerminate.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning;
    IBrowserIpcClient* ipcClient = nullptr;
    std::shared_ptr<HttpServer> httpServer;
    CStoragePath* storagePath = nullptr;
    std::mutex stateMutex;  // guards ipcClient and httpServer
};

// GET /health: an empty 200.
void handleHealthRequest(std::shared_ptr<HttpRequest>& request);

namespace ControllerResult {
inline constexpr ResultCode kRegistrationFailed = MakeResultCode(0xFF020009U);
inline constexpr ResultCode kReturnUrlRefused = MakeResultCode(0xFF020002U);
}  // namespace ControllerResult
