#include "tools/mock-idp/MockIdentityProvider.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <random>

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

namespace {

// Draws 32 indexes from 0 to 61, one for each of the 62 letters and digits, so the string's
// terminating zero is never picked. These characters need no escaping in the URL path, where
// signInUrl() puts the token unchanged.
std::string RandomToken() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 61);
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string token;
    for (int i = 0; i < 32; ++i) {
        token.push_back(kAlphabet[digit(device)]);
    }
    return token;
}

// Goes over the input once and appends to a separate string, so the ampersand of an inserted
// entity is not escaped again: a&b becomes a&amp;b. Both kinds of quote are covered, which lets
// the result stand inside an attribute.
std::string HtmlEscape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

using SignIn = MockIdentityProvider::SignIn;

const char kNewTabScript[] = R"(<script>
const link = document.getElementById('signin');
const state = document.getElementById('state');
link.addEventListener('click', (event) => {
  const tab = window.open(link.href, '_blank');
  if (!tab) {
    return;
  }
  event.preventDefault();
  link.hidden = true;
  state.textContent = 'Signing in in a new tab; this page shows the result.';
  const poll = () => fetch('/status', {cache: 'no-store'})
    .then((answer) => answer.text())
    .then((text) => {
      if (text !== 'signed-in') {
        setTimeout(poll, 250);
        return;
      }
      tab.close();
      location.replace('/done');
    }, () => setTimeout(poll, 250));
  poll();
});
</script>)";

std::string LoginPage(const std::string& signInUrl, SignIn signIn) {
    const std::string href = HtmlEscape(signInUrl);
    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head><body>"
        "<h1>Mock identity provider</h1><p>This page stands in for your organisation's "
        "login.</p><p><a id=\"signin\" href=\"" +
        href + "\"><button type=\"button\" autofocus>Sign in</button></a></p><p id=\"state\"></p>";
    // With kClick no script is added, and the page waits for a person to follow the link.
    if (signIn == SignIn::kAuto) {
        page += "<script>window.location.href = document.getElementById('signin').href;</script>";
    } else if (signIn == SignIn::kNewTab) {
        page += kNewTabScript;
    }
    page += "</body></html>";
    return page;
}

const char kReturnPage[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Signed in</title></head><body>"
    "<h1>Signed in</h1><p>You can close this window.</p></body></html>";

}  // namespace

// Throws when the port cannot be bound; the thread does not exist yet at that point, so nothing
// has to be stopped.
MockIdentityProvider::MockIdentityProvider(Options opts)
    : options(std::move(opts)),
      tokenValue(options.token.empty() ? RandomToken() : options.token),
      acceptor(ioContext, tcp::endpoint(boost::asio::ip::address_v4::loopback(), options.port)) {
    // With options.port 0 the system chooses the port, so the real number is read back before any
    // URL is built from it.
    boundPort = acceptor.local_endpoint().port();
    returnValue = options.returnUrl.empty()
                      ? "http://" + options.returnHost + ":" + std::to_string(boundPort) + "/done"
                      : options.returnUrl;
    // The accept has to be pending before the thread starts, because run() returns at once when it
    // has no work.
    doAccept();
    thread = std::thread([this] { ioContext.run(); });
}

// The join comes before any member is destroyed, since handlers use this object through their
// captured pointer. A handler already running, including the owner's callback, finishes first.
MockIdentityProvider::~MockIdentityProvider() {
    ioContext.stop();
    if (thread.joinable()) {
        thread.join();
    }
}

std::string MockIdentityProvider::loginUrl(bool autoSignIn) const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + "/login" +
           (autoSignIn ? "?auto=1" : "");
}

std::string MockIdentityProvider::loginRedirectUrl() const {
    return "http://127.0.0.1:" + std::to_string(boundPort) + "/login?redirect=1";
}

std::string MockIdentityProvider::returnUrl() {
    std::lock_guard<std::mutex> lock(mutex);
    return returnValue;
}

// Takes effect for login answers built afterwards; a page already sent keeps its old link.
void MockIdentityProvider::setReturnUrl(const std::string& url) {
    std::lock_guard<std::mutex> lock(mutex);
    returnValue = url;
}

std::string MockIdentityProvider::signInUrl() {
    const std::string encodedReturn =
        boost::urls::encode(returnUrl(), boost::urls::unreserved_chars);
    return "http://127.0.0.1:" + std::to_string(options.helperPort) + "/api/sso/" + tokenValue +
           "?return=" + encodedReturn;
}

// The predicate is checked before waiting, so a page requested earlier is reported at once and a
// timeout of zero works as a poll. The result is empty on time-out; once set, the target stays the
// same for later calls.
std::optional<std::string> MockIdentityProvider::waitForReturnPage(
    std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, timeout, [this] { return returnPageTarget.has_value(); });
    return returnPageTarget;
}

std::vector<std::string> MockIdentityProvider::requests() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

// No notification is needed: the login page learns of the change by polling, and
// waitForReturnPage() depends only on the return page.
void MockIdentityProvider::markSignedIn() {
    std::lock_guard<std::mutex> lock(mutex);
    signedIn = true;
}

bool MockIdentityProvider::isSignedIn() {
    std::lock_guard<std::mutex> lock(mutex);
    return signedIn;
}

// auto=1 in the target takes precedence over agentReportsSignIn.
MockIdentityProvider::SignIn MockIdentityProvider::signInOf(const std::string& target) const {
    if (target.find("auto=1") != std::string::npos) {
        return SignIn::kAuto;
    }
    return options.agentReportsSignIn ? SignIn::kNewTab : SignIn::kClick;
}

void MockIdentityProvider::doAccept() {
    acceptor.async_accept([this](boost::system::error_code error, tcp::socket socket) {
        if (error) {
            return;  // stopped
        }
        // serve() only starts an asynchronous read, so the next accept is queued without waiting
        // for this client.
        serve(std::move(socket));
        doAccept();
    });
}

// One request per connection, answered with "Connection: close"; the browser opens as many
// connections as it needs. Each connection's state lives in the handler chain that reads it.
void MockIdentityProvider::serve(tcp::socket socket) {
    struct Connection {
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::response<http::string_body> response;
    };
    auto connection = std::make_shared<Connection>(std::move(socket));
    http::async_read(connection->socket, connection->buffer, connection->request,
                     [this, connection](boost::system::error_code error, std::size_t) {
                         if (error) {
                             return;
                         }
                         const std::string target(connection->request.target());
                         // Without a question mark find() gives npos and substr() keeps the whole
                         // target; /done?x=1 gives /done.
                         const std::string path = target.substr(0, target.find('?'));
                         auto& response = connection->response;
                         response.version(connection->request.version());
                         response.keep_alive(false);
                         response.set(http::field::content_type, "text/html; charset=utf-8");
                         response.set(http::field::cache_control, "no-store");
                         if (path == "/login" && target.find("redirect=1") != std::string::npos) {
                             // For clients that run no script: straight to the helper.
                             response.result(http::status::found);
                             response.set(http::field::location, signInUrl());
                         } else if (path == "/login") {
                             response.result(http::status::ok);
                             response.body() = LoginPage(signInUrl(), signInOf(target));
                         } else if (path == "/status") {
                             response.result(http::status::ok);
                             response.set(http::field::content_type, "text/plain; charset=utf-8");
                             response.body() = isSignedIn() ? "signed-in" : "waiting";
                         } else if (path == "/done") {
                             response.result(http::status::ok);
                             response.body() = kReturnPage;
                         } else {
                             response.result(http::status::not_found);
                         }
                         // Sets Content-Length from the body, so it must follow the last change to
                         // it.
                         response.prepare_payload();
                         {
                             // The lock ends before the callback below, so onRequest may itself
                             // call requests() or setReturnUrl().
                             std::lock_guard<std::mutex> lock(mutex);
                             seen.push_back(target);
                             if (path == "/done" && !returnPageTarget) {
                                 returnPageTarget = target;
                             }
                         }
                         changed.notify_all();
                         // Runs before the answer is written and on the only server thread, so a
                         // slow callback delays every connection.
                         if (options.onRequest) {
                             options.onRequest(target);
                         }
                         // The write refers to the response without copying it; the captured
                         // connection keeps it alive until the handler has run.
                         http::async_write(connection->socket, response,
                                           [connection](boost::system::error_code, std::size_t) {
                                               boost::system::error_code ignored;
                                               connection->socket.shutdown(
                                                   tcp::socket::shutdown_both, ignored);
                                           });
                     });
}
