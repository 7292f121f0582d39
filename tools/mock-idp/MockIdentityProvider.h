#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

// A stand-in identity provider for demos and browser tests, on 127.0.0.1 at a free port (or a
// given one). Its login page has a "Sign in" button that sends the browser to the helper's token
// endpoint, http://127.0.0.1:<helper port>/api/sso/<token>?return=<return URL>, with a random
// token; the page /login?auto=1 signs in by itself (for a browser nobody clicks in), and
// /login?redirect=1 answers with a redirect there. It also serves the return page /done, and
// records every request for it.
//
// The helper never sends the browser back to this machine, so a return page on 127.0.0.1 is
// refused and the browser would stay on the helper's empty answer. When the provider's owner
// plays the agent and calls markSignedIn() once the agent has the token (agentReportsSignIn),
// the login page therefore opens the helper in a new tab and stays where it is; it asks "/status"
// until the sign-in has finished, then closes that tab and opens the return page /done itself.
// That works in any browser, with no name mapped to 127.0.0.1.
class MockIdentityProvider {
public:
    struct Options {
        // Where the helper should send the browser after the login. Empty: the page /done of
        // this server under the name returnHost (a browser maps that name to 127.0.0.1).
        std::string returnUrl;
        std::string returnHost = "app.example";
        std::uint16_t helperPort = 29786;
        // Fixed token instead of a random one (tests).
        std::string token;
        // Port to listen on; 0 picks a free one.
        std::uint16_t port = 0;
        // True when the owner calls markSignedIn() once the agent has the token: the login page
        // then signs in from a new tab and ends on /done by itself.
        bool agentReportsSignIn = false;
        // Called on the server's thread with the request-target of every request served.
        std::function<void(const std::string&)> onRequest;
    };

    // How the login page signs in: by following its link (a person clicks it, or the page does
    // when it is to sign in by itself), or from a new tab while the page waits for "/status" to
    // say that the agent has the token. A browser that blocks the new tab follows the link.
    enum class SignIn { kClick, kAuto, kNewTab };

    explicit MockIdentityProvider(Options options);
    ~MockIdentityProvider();
    MockIdentityProvider(const MockIdentityProvider&) = delete;
    MockIdentityProvider& operator=(const MockIdentityProvider&) = delete;

    std::uint16_t port() const { return boundPort; }
    // http://127.0.0.1:<port>/login, with "?auto=1" when the page is to sign in by itself.
    std::string loginUrl(bool autoSignIn) const;
    // http://127.0.0.1:<port>/login?redirect=1, which answers 302 to signInUrl() (for clients
    // such as curl that run no script).
    std::string loginRedirectUrl() const;
    const std::string& token() const { return tokenValue; }
    std::string returnUrl();
    // Replaces the return URL that the login page hands the helper.
    void setReturnUrl(const std::string& url);
    // The helper URL that the login page sends the browser to.
    std::string signInUrl();

    // The agent has the token: "/status" says so from now on, and a waiting login page closes
    // its sign-in tab and opens the return page.
    void markSignedIn();

    // Waits until the return page has been requested; gives its request-target as received.
    std::optional<std::string> waitForReturnPage(std::chrono::milliseconds timeout);
    // Request-targets of every request served so far, in order.
    std::vector<std::string> requests();

private:
    bool isSignedIn();
    // The sign-in of the login page with this request-target.
    SignIn signInOf(const std::string& target) const;
    void doAccept();
    void serve(boost::asio::ip::tcp::socket socket);

    Options options;
    std::string tokenValue;
    std::string returnValue;
    boost::asio::io_context ioContext;
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t boundPort = 0;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> seen;
    std::optional<std::string> returnPageTarget;
    bool signedIn = false;
    std::thread thread;
};
