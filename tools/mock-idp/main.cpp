// mock-idp: the stand-in identity provider of the demo and the browser tests as a program of its
// own, so that an agent written by someone else can run the whole test login against the helper.

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "Common/Base/StopSignals.h"
#include "ProjectVersion.h"
#include "tools/mock-idp/MockIdentityProvider.h"
#include "tools/shared/RunUntilStopSignal.h"

namespace {

using namespace std::chrono_literals;

const char* const kUsage = R"(usage: mock-idp [--port N|0] [--token T] [--return URL] [options]

A stand-in identity provider on 127.0.0.1, for trying an agent against the helper:
  GET /login         a login page whose "Sign in" link sends the browser to the helper,
                     http://127.0.0.1:29786/api/sso/<token>?return=<return URL, escaped>
  GET /login?auto=1  the same page, following the link by itself (for a browser nobody clicks in)
  GET /login?redirect=1
                     302 Found to that helper URL (for a client that runs no script, e.g. curl)
  GET /done          the return page ("Signed in")
  GET /status        "waiting" (the agent simulator's own provider, which learns when its agent
                     has the token, says "signed-in" then; this program never does)
  anything else      404
Every answer closes its connection. It runs until SIGINT or SIGTERM (or see --exit-on-return).

At start it prints one line on standard output, a JSON object:
  {"port":N,"login":"<login URL>","loginAuto":"<login URL>?auto=1",
   "loginRedirect":"<login URL>?redirect=1","token":"<token>","return":"<return URL>",
   "signIn":"<the helper URL of the Sign in link>"}
then one line {"request":"<request target>"} for every request it serves, and
{"returnPage":"<request target>"} the first time the return page is asked for.

Options:
  --port N           port to listen on (default 0: a free one, printed in the first line)
  --token T          the token to hand the helper (default: 32 random letters and digits). It is
                     put into the path as given: the helper's route accepts only letters, digits,
                     "_" and %-escapes
  --return URL       the return URL the login page hands the helper; {port} stands for this
                     provider's port (default http://app.example:{port}/done: the browser must
                     send the name app.example to 127.0.0.1, e.g. curl --connect-to
                     app.example::127.0.0.1:, Chromium's --host-resolver-rules or Firefox's
                     network.dns.localDomains, because the helper refuses to redirect to this
                     machine, including names that /etc/hosts maps to 127.0.0.1)
  --helper-port N    the helper's port in the Sign in link (default 29786)
  --exit-on-return   exit 0 once the return page has been asked for
  --timeout SECONDS  with --exit-on-return: exit 1 if that has not happened in time
  --help             this text
  --version          print "mock-idp <version>"

Exit status: 0 stopped by a signal or the return page reached, 1 the port could not be bound or
the time ran out, 2 bad command line.
)";

// The whole text must be decimal digits; an empty text, a sign or a trailing letter fails. The
// range is checked last, so "65536" with max 65535 returns false although number has been written.
bool ParseNumber(const char* text, unsigned long max, unsigned long& number) {
    const char* end = text + std::strlen(text);
    const auto [rest, error] = std::from_chars(text, end, number);
    return error == std::errc() && rest == end && number <= max;
}

std::string Replace(std::string text, const std::string& name, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains name is not expanded
    // again. name must not be empty: an empty string is found at every position and the loop would
    // not end.
    for (std::size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
        text.replace(at, name.size(), value);
    }
    return text;
}

// One JSON object per line, whole lines only: the server thread and the main thread both print.
void PrintLine(const boost::json::object& line) {
    static std::mutex mutex;
    // Built outside the lock, which is needed just for the output. Serializing escapes line breaks
    // inside strings, so an object cannot spread over two lines.
    const std::string text = boost::json::serialize(line) + "\n";
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs(text.c_str(), stdout);
    // Lets a program reading through a pipe see each line at once instead of when the buffer
    // fills.
    std::fflush(stdout);
}

struct CommandLine {
    MockIdentityProvider::Options options;
    // Kept apart from options.returnUrl because it may contain {port}, which cannot be filled in
    // until the provider has bound its port.
    std::string returnUrl;
    bool exitOnReturn = false;
    // 0 stands for no time limit, which is why --timeout 0 is refused.
    unsigned long timeoutSeconds = 0;
};

// Takes the value of one option that has one; false when the value is not one it accepts.
bool TakeValue(const std::string& option, const char* value, CommandLine& line) {
    unsigned long number = 0;
    // A value that fails its own check matches no later branch and reaches the final else. Port 0
    // is accepted here, since it asks for a free port, but not for --helper-port, which has to
    // name a real one.
    if (option == "--port" && ParseNumber(value, 65535, number)) {
        line.options.port = static_cast<std::uint16_t>(number);
    } else if (option == "--helper-port" && ParseNumber(value, 65535, number) && number != 0) {
        line.options.helperPort = static_cast<std::uint16_t>(number);
    } else if (option == "--token" && *value != '\0') {
        line.options.token = value;
    } else if (option == "--return" && *value != '\0') {
        line.returnUrl = value;
    } else if (option == "--timeout" && ParseNumber(value, 86400, number) && number != 0) {
        line.timeoutSeconds = number;
    } else {
        return false;
    }
    return true;
}

// Reads the command line; the exit status when the program ends here (help, version, an error).
std::optional<int> ParseCommandLine(int argc, char** argv, CommandLine& line) {
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--version") {
            std::fputs("mock-idp " EBH_PROJECT_VERSION "\n", stdout);
            return 0;
        }
        // Handled before the value lookup, so that the next argument is read as an option of its
        // own.
        if (option == "--exit-on-return") {
            line.exitOnReturn = true;
            continue;
        }
        // Tells an unknown option from one whose value is missing. A new option with a value must
        // be added here as well as in TakeValue(), or it is reported as unknown.
        const bool takesValue = option == "--port" || option == "--helper-port" ||
                                option == "--token" || option == "--return" ||
                                option == "--timeout";
        if (!takesValue) {
            std::fprintf(stderr, "mock-idp: unknown option %s\n%s", option.c_str(), kUsage);
            return 2;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (value == nullptr) {
            std::fprintf(stderr, "mock-idp: %s needs a value\n%s", option.c_str(), kUsage);
            return 2;
        }
        // Steps over the value, so that the loop goes on with the next option.
        ++i;
        if (!TakeValue(option, value, line)) {
            std::fprintf(stderr, "mock-idp: bad option %s %s\n%s", option.c_str(), value, kUsage);
            return 2;
        }
    }
    return std::nullopt;
}

// The return and signIn entries are read at the moment of the call, so a return URL from the
// command line has to be set on the provider first.
void PrintStartLine(MockIdentityProvider& provider) {
    PrintLine({{"port", provider.port()},
               {"login", provider.loginUrl(false)},
               {"loginAuto", provider.loginUrl(true)},
               {"loginRedirect", provider.loginRedirectUrl()},
               {"token", provider.token()},
               {"return", provider.returnUrl()},
               {"signIn", provider.signInUrl()}});
}

// Serves until SIGINT or SIGTERM, or (--exit-on-return) the return page or the time-out; the
// exit status.
int Serve(MockIdentityProvider& provider, const CommandLine& line) {
    boost::asio::io_context ioContext;
    int status = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(line.timeoutSeconds);
    boost::asio::steady_timer poll(ioContext);
    std::function<void()> watch = [&] {
        if (const auto target = provider.waitForReturnPage(0ms)) {
            PrintLine({{"returnPage", *target}});
            if (line.exitOnReturn) {
                ioContext.stop();
            }
            return;  // printed once; without --exit-on-return only a signal ends the run
        }
        if (line.exitOnReturn && line.timeoutSeconds != 0 &&
            std::chrono::steady_clock::now() >= deadline) {
            std::fputs("mock-idp: the return page was not asked for in time\n", stderr);
            status = 1;
            ioContext.stop();
            return;
        }
        poll.expires_after(50ms);
        poll.async_wait([&](const boost::system::error_code& error) {
            if (!error) {
                watch();
            }
        });
    };
    watch();
    RunUntilStopSignal(ioContext, [&] { ioContext.stop(); });
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line;
    if (const std::optional<int> status = ParseCommandLine(argc, argv, line)) {
        return *status;
    }
    line.options.onRequest = [](const std::string& target) { PrintLine({{"request", target}}); };
    // Only this thread takes SIGINT and SIGTERM (the provider's thread starts with them blocked),
    // and only until the first: the program shuts down in order however many follow.
    BlockStopSignals();
    std::unique_ptr<MockIdentityProvider> provider;
    try {
        provider = std::make_unique<MockIdentityProvider>(line.options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "mock-idp: cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(line.options.port), error.what());
        return 1;
    }
    if (!line.returnUrl.empty()) {
        provider->setReturnUrl(Replace(line.returnUrl, "{port}", std::to_string(provider->port())));
    }
    // A caller may stop the program as soon as it has read the first line: a signal that comes
    // before the serving starts stays blocked until then, and is taken as it starts.
    PrintStartLine(*provider);
    const int status = Serve(*provider, line);
    provider.reset();
    return status;
}
