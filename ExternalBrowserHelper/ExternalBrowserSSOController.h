#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "WebHelper/IPC/BrowserIPCClient.h"
#include "platform/ResultCode.h"

class LocalNames;
class CStoragePath;
class HttpRequest;
class HttpResponse;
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

    // Creates, fills and starts the local server unless one is listening (then returns 0 at once).
    // A suspended server listens again on the addresses it kept. A server kept from a failed
    // start (or a failed return from suspension) is stopped and dropped first, so the start is
    // tried again.
    ResultCode startHttpServer();
    // Stops the local server listening between logins while it keeps its addresses bound: until
    // the next start, connections are refused and no other program can take the port (a browser
    // tab left on the token URL would hand the token to whoever took it). Nothing happens when no
    // server listens.
    void suspendHttpServer();
    // Stops the local server and lets it go, addresses and all; nothing happens when none exists.
    void stopHttpServer();

    // GET /api/sso/:token?return=<url>: answers the browser, suspends the server, sends the token.
    // A request that some page made for a subresource (its Sec-Fetch-Dest is not "document")
    // gets 404 as for an unknown path and is not taken as a token.
    void handleSSOTokenRequest(std::shared_ptr<HttpRequest>& request);
    // 0 when ReturnUrlPolicy accepts url as the browser's next page (pageUrl: the URL of the page
    // that gets the redirect; localNames: the machine's own names and addresses); 0xFF020002 when
    // it refuses, after an 'I' line naming the rule that refused it; the URL parser's code,
    // logged, when url does not parse.
    static ResultCode sanitizeReturnUrl(const std::string& url, const std::string& pageUrl,
                                        const LocalNames& localNames);

    // Ports the current server listens on (empty when none listens); for tests and tools.
    std::vector<std::uint16_t> serverPorts();

private:
    void doTerminate();
    // Takes the IPC client out under the lock and gives it back (joining its thread) outside it.
    void releaseIpcClient();
    // Hands the result code (with token as its cookie value, when given) to the IPC client: the
    // client's code, or kRegistrationFailed once it is released. A failure is logged under
    // function, the name of the operation that sends the result.
    ResultCode sendBrowserResult(WebHelperResult code, const char* function,
                                 const std::string* token = nullptr);
    // Sends result -5; when even that cannot be handed over, terminates.
    void reportFailure();
    // Opens the default browser on url. On failure logs it, reports -5 and returns false.
    bool openBrowser(const std::string& url);
    // The token route's answer: a redirect to the return URL when it is accepted, else an empty
    // 200.
    std::shared_ptr<HttpResponse> answerFor(const HttpRequest& request,
                                            const std::string& returnUrl) const;
    // Sends the token's result: -3 with the token, -10 for an empty one or for a token that
    // cannot be serialised.
    void sendTokenResult(const std::string& token);
    // The URL the browser is on when it asks for the token route: its Host (or the server's own
    // address when it sends none) and the request target.
    std::string pageUrlOf(const HttpRequest& request) const;

    HttpServerConfig config;
    std::uint16_t ipcPort;
    boost::asio::io_context ioContext;
    // Keeps run() in the loop while no server and no session has work queued (after the token
    // was delivered, before the agent terminates); released by doTerminate.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepRunning;
    IBrowserIpcClient* ipcClient = nullptr;
    std::shared_ptr<HttpServer> httpServer;
    // What httpServer is doing.
    enum class ServerState {
        kNone,       // no server
        kListening,  // its start, or its return from suspension, succeeded
        kSuspended,  // not listening between logins, its addresses kept
        kFailed,     // its start or its return from suspension failed
    };
    ServerState serverState = ServerState::kNone;
    CStoragePath* storagePath = nullptr;
    std::mutex stateMutex;  // guards ipcClient and httpServer
};

// GET /health: an empty 200.
void handleHealthRequest(std::shared_ptr<HttpRequest>& request);

// The server's route-miss observer: a GET under /api/sso/ that the token route did not take
// (which the server answers with the empty 404 of an unknown path) gets one line, at most one a
// second, with the length of what follows /api/sso/ and the characters in it that the token
// route does not accept, never the text. Other misses pass unseen.
void HandleTokenRouteMiss(
    const boost::beast::http::request<boost::beast::http::string_body>& request);

namespace ControllerResult {
inline constexpr ResultCode kRegistrationFailed = MakeResultCode(0xFF020009U);
inline constexpr ResultCode kReturnUrlRefused = MakeResultCode(0xFF020002U);
}  // namespace ControllerResult
