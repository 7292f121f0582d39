// agent-sim: plays the VPN agent's part of the JSON IPC channel against the external-browser
// helper, so that the helper can be run and tested by hand or from scripts.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <memory>
#include <utility>

#include "Common/Base/ChildProcess.h"
#include "ProjectVersion.h"
#include "platform/BrowserMessages.h"
#include "tools/agent-sim/AgentChannel.h"
#include "tools/mock-idp/MockIdentityProvider.h"

namespace {

using namespace std::chrono_literals;
using Status = AgentChannel::Status;

constexpr const char* kUsage = R"(usage: agent-sim [options]

Plays the VPN agent: listens on 127.0.0.1 at a free port, starts the helper with that port as its
only argument, accepts its connection and then runs the steps given on the command line, in order.
Every browser result the helper sends is printed on standard output as one line, exactly as it
came (e.g. {"result":0}). The helper's standard output and error both go to standard error.

Steps (repeatable, run in the order given):
  --send CMD[:URL]   send the browser operation {"browserCmd":CMD,"url":URL}; the text after the
                     first ':' is the URL; without ':' (e.g. --send -3) "url" is left out
  --expect CODE      wait for a browser result with that code before the next step (results
                     that arrived earlier and were not yet expected count too)
  --raw HEX          send these bytes as they are (hex digits, e.g. 0000000000000000 for an
                     empty message with id 0)
  --wait SECONDS     keep reading (and printing) results for that long
  --expect-return-page
                     wait until the browser has asked the mock identity provider for the return
                     page (needs --mock-idp); prints {"returnPage":"<request target>"}

After the last step the simulator sends browser command -2 (terminate), waits for the helper to
exit and exits with the helper's exit code (0..255).

Options:
  --helper PATH      the helper to start (default: ../../ExternalBrowserHelper/
                     ExternalBrowserHelper relative to this program's folder)
  --timeout SECONDS  limit for every wait: connection, each --expect, the helper's exit
                     (default 10)
  --no-terminate     do not send -2 after the last step (still wait for the helper to exit)
  --close            close the channel after the last step instead of sending -2
  --env NAME=VALUE   set an environment variable for the helper (repeatable)

Mock identity provider (for demos and browser tests):
  --mock-idp         serve a stand-in login page on 127.0.0.1 at a free port. Its "Sign in"
                     button opens the helper, http://127.0.0.1:29786/api/sso/<token>?return=
                     <return URL>, with a random token, in a new tab; once the simulator has
                     the token as -3, the login page closes that tab and opens the provider's
                     return page /done itself (a browser that blocks the tab is sent to the
                     helper in the same tab instead). In --send URLs and in
                     --mock-return, {login} stands for the login page's URL, {login-auto} for a
                     variant that signs in by itself, and {mock-port} for the provider's port.
                     Prints {"mockIdentityProvider":"<login URL>"} when it is up, and at the end
                     {"mockRequests":[<request targets, in order>]}.
  --mock-return URL  the return URL the login page hands the helper (default: the provider's
                     own page http://app.example:{mock-port}/done; a browser sent there by the
                     helper must map the name app.example to 127.0.0.1, e.g. Chromium's
                     --host-resolver-rules; http://127.0.0.1:{mock-port}/done is refused by the
                     helper, and {login} still ends on it)
  --mock-token TEXT  use this token instead of a random one
  --help             show this text
  --version          print "agent-sim <version>"

Exit codes besides the helper's own:
  100  bad command line, or the helper could not be started
  101  the helper did not connect in time (or exited first)
  102  the channel closed, broke or carried an unreadable frame before the steps were done
  103  an expected result did not arrive in time
  104  the helper did not exit in time (it is then killed)
  105  the helper was killed by a signal
)";

// A helper's own exit code can take the same values. The simulator's failures also print a message
// through Fail, which helps to tell the two apart.
enum ExitCode : int {
    kUsageError = 100,
    kNoConnection = 101,
    kClosedEarly = 102,
    kExpectTimeout = 103,
    kExitTimeout = 104,
    kKilledBySignal = 105,
};

struct Step {
    enum Kind { kSend, kExpect, kRaw, kReturnPage, kWait } kind = kSend;
    // For kWait this holds milliseconds.
    std::int32_t value = 0;  // command (kSend) or result code (kExpect)
    std::string text;        // URL (kSend) or bytes (kRaw)
};

struct Options {
    std::string helper;
    std::chrono::milliseconds timeout = 10s;
    bool terminate = true;
    // Takes precedence over terminate: finish looks at this one first.
    bool close = false;
    std::vector<std::string> env;
    std::vector<Step> steps;
    bool mockIdp = false;
    std::string mockReturn;
    std::string mockToken;
};

// Replaces every {name} of the table in text.
std::string Substitute(std::string text,
                       const std::vector<std::pair<std::string, std::string>>& table) {
    // Entries are applied in turn, so text inserted for one name is still searched for the names
    // after it. Names must not be empty.
    for (const auto& [name, value] : table) {
        for (std::size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size())) {
            text.replace(at, name.size(), value);
        }
    }
    return text;
}

std::optional<std::int32_t> ParseInt32(const std::string& text) {
    std::int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // The whole text has to be the number: "7x" stops before the end, and from_chars accepts
    // neither leading spaces nor a plus sign. Values outside 32 bits give an error code, not a
    // wrapped number.
    if (ec != std::errc() || ptr != end || text.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> ParseHex(const std::string& text) {
    if (text.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        // Exactly two digits must be used up per byte. In "0x" parsing stops after the 0, so the
        // pair is refused, and a minus sign is not accepted for an unsigned value.
        const auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || ptr != text.data() + i + 2) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(value));
    }
    return bytes;
}

std::string DefaultHelperPath() {
    std::error_code ec;
    // The link names the running program itself, so the default does not depend on the current
    // folder. If it cannot be read, a bare file name is used instead.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "ExternalBrowserHelper";
    }
    return (self.parent_path() / "../../ExternalBrowserHelper/ExternalBrowserHelper")
        .lexically_normal()
        .string();
}

// A number of seconds up to an hour; zero allowed only when allowZero.
std::optional<double> ParseSeconds(const std::string& value, bool allowZero) {
    char* end = nullptr;
    const double seconds = std::strtod(value.c_str(), &end);
    const bool inRange = allowZero ? seconds >= 0 : seconds > 0;
    // strtod also reads "nan" and "inf": nan fails either range comparison and inf is above 3600,
    // so both are refused. The end pointer catches empty text and trailing characters.
    if (end == value.c_str() || *end != '\0' || !inRange || seconds > 3600) {
        return std::nullopt;
    }
    return seconds;
}

// Takes an option without a value; false when arg is none of them.
bool TakeFlag(const std::string& arg, Options& options) {
    if (arg == "--no-terminate") {
        options.terminate = false;
    } else if (arg == "--close") {
        options.close = true;
    } else if (arg == "--mock-idp") {
        options.mockIdp = true;
    } else if (arg == "--expect-return-page") {
        options.steps.push_back({Step::kReturnPage, 0, ""});
    } else {
        return false;
    }
    return true;
}

// Takes a step of the run (--send, --expect, --wait, --raw); an error text on failure.
std::string TakeStep(const std::string& arg, const std::string& value, Options& options) {
    if (arg == "--send") {
        const std::size_t colon = value.find(':');
        const auto command = ParseInt32(value.substr(0, colon));
        if (!command) {
            return "--send needs a signed 32-bit command: " + value;
        }
        options.steps.push_back(
            {Step::kSend, *command, colon == std::string::npos ? "" : value.substr(colon + 1)});
    } else if (arg == "--expect") {
        const auto code = ParseInt32(value);
        if (!code) {
            return "--expect needs a signed 32-bit result code: " + value;
        }
        options.steps.push_back({Step::kExpect, *code, ""});
    } else if (arg == "--wait") {
        const auto seconds = ParseSeconds(value, true);
        if (!seconds) {
            return "--wait needs a number of seconds between 0 and 3600: " + value;
        }
        // Stored as whole milliseconds, so 1.5 becomes 1500; the limit of 3600 seconds gives
        // 3600000, which fits in 32 bits.
        options.steps.push_back({Step::kWait, static_cast<std::int32_t>(*seconds * 1000), ""});
    } else if (arg == "--raw") {
        const auto bytes = ParseHex(value);
        if (!bytes) {
            return "--raw needs an even number of hex digits: " + value;
        }
        options.steps.push_back({Step::kRaw, 0, *bytes});
    } else {
        return "unknown option: " + arg;
    }
    return {};
}

// Takes an option with a value; an error text on failure.
std::string TakeValue(const std::string& arg, const std::string& value, Options& options) {
    if (arg == "--helper") {
        options.helper = value;
    } else if (arg == "--timeout") {
        const auto seconds = ParseSeconds(value, false);
        if (!seconds) {
            return "--timeout needs a number of seconds between 0 and 3600: " + value;
        }
        options.timeout = std::chrono::milliseconds(static_cast<long>(*seconds * 1000));
    } else if (arg == "--env") {
        // The search for '=' comes first, so front() is never called on an empty value. A leading
        // '=' would mean a variable without a name.
        if (value.find('=') == std::string::npos || value.front() == '=') {
            return "--env needs NAME=VALUE: " + value;
        }
        options.env.push_back(value);
    } else if (arg == "--mock-return") {
        options.mockReturn = value;
    } else if (arg == "--mock-token") {
        options.mockToken = value;
    } else {
        // Options that are not settings go on to TakeStep, which also reports the unknown ones.
        return TakeStep(arg, value, options);
    }
    return {};
}

// Reads the command line; an error text on failure, or "help" or "version".
std::string ParseOptions(int argc, char** argv, Options& options) {
    // Set before the arguments are read, so that --helper can replace it.
    options.helper = DefaultHelperPath();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            return "help";
        }
        if (arg == "--version") {
            return "version";
        }
        // Flags are tried first because they leave the next argument alone; whatever remains is
        // taken to need a value.
        if (TakeFlag(arg, options)) {
            continue;
        }
        // An unknown word at the end of the line looks the same as an option lacking its value,
        // hence the shared message.
        if (i + 1 >= argc) {
            return "unknown option or missing value: " + arg;
        }
        if (std::string error = TakeValue(arg, argv[++i], options); !error.empty()) {
            return error;
        }
    }
    // Done after the loop, since --mock-idp may follow the step that needs it. expectReturnPage
    // relies on this check: it uses the provider pointer without testing it for null.
    for (const Step& step : options.steps) {
        if (step.kind == Step::kReturnPage && !options.mockIdp) {
            return "--expect-return-page needs --mock-idp";
        }
    }
    return {};
}

// Returns the code it was given, so a caller can report and return in one statement.
int Fail(int code, const std::string& message) {
    std::cerr << "agent-sim: " << message << std::endl;
    return code;
}

// The agent's side of one run: the channel, the helper, and the results not yet expected.
class Simulator {
public:
    // Keeps references and a plain pointer and owns none of them, so the arguments must outlive
    // the object. identityProvider is null without --mock-idp.
    Simulator(const Options& opts, AgentChannel& agentChannel, ChildProcess& helperProcess,
              MockIdentityProvider* identityProvider)
        : options(opts), agent(agentChannel), helper(helperProcess), mock(identityProvider) {}

    int run();

private:
    int connect();
    int expect(std::int32_t code);
    int expectReturnPage();
    int finish();
    // Reads for up to `slice`, printing every result; kClosedEarly once the channel is gone.
    int readSome(std::chrono::milliseconds slice);
    // Ends a failed run: closes the channel, gives the helper a moment to go, then kills it.
    int abandon(int code, const std::string& message);

    const Options& options;
    AgentChannel& agent;
    ChildProcess& helper;
    MockIdentityProvider* mock;
    std::deque<std::int32_t> unexpected;  // result codes received and not yet expected
    // Set by connect and cleared as soon as reading fails or this side closes the channel; the
    // loops use it to decide whether there is still something to read.
    bool channelOpen = false;
};

int Simulator::run() {
    // On failure the helper has already exited or been killed by connect, so no clean-up is needed
    // here.
    if (const int code = connect(); code != 0) {
        return code;
    }
    for (const Step& step : options.steps) {
        int code = 0;
        if (step.kind == Step::kExpect) {
            code = expect(step.value);
        } else if (step.kind == Step::kReturnPage) {
            code = expectReturnPage();
        } else if (step.kind == Step::kWait) {
            const auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(step.value);
            // Ends early after a failure too, because both readSome and abandon clear channelOpen.
            // A quiet channel is checked against the clock about every 50 ms.
            while (channelOpen && std::chrono::steady_clock::now() < until) {
                if (readSome(50ms) != 0) {
                    code = abandon(kClosedEarly, "the channel closed during --wait");
                }
            }
        } else {
            // Raw bytes skip encodeFrame, so a step can send a broken or partial frame. A --send
            // step becomes one complete frame with id 0.
            const std::string bytes =
                step.kind == Step::kRaw
                    ? step.text
                    : AgentChannel::encodeFrame(
                          0, CBrowserOperation(step.value, step.text).Serialize());
            if (agent.writeRaw(bytes, options.timeout) != Status::kOk) {
                code = abandon(kClosedEarly, "could not send to the helper");
            }
        }
        if (code != 0) {
            return code;
        }
    }
    return finish();
}

// Accepts in slices of 100 ms and looks at the helper in between, so one that exits at once is
// noticed without waiting for the whole time-out. With /bin/false and a 5 second limit, the
// failure shows after about one slice.
int Simulator::connect() {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (agent.accept(100ms) == Status::kOk) {
            channelOpen = true;
            return 0;
        }
        if (const auto ending = helper.poll()) {
            // The code is an exit code or a signal number, depending on how the helper ended.
            return Fail(kNoConnection, "the helper exited with " + std::to_string(ending->code) +
                                           " before connecting");
        }
    }
    // The helper is still running at this point and has no channel over which it could be told to
    // stop.
    helper.kill();
    return Fail(kNoConnection, "the helper did not connect within the time-out");
}

int Simulator::readSome(std::chrono::milliseconds slice) {
    AgentChannel::Frame frame;
    const Status status = agent.readFrame(frame, slice);
    if (status == Status::kTimeout) {
        return 0;
    }
    if (status != Status::kOk) {
        channelOpen = false;
        return kClosedEarly;
    }
    std::cout << frame.payload << std::endl;
    if (frame.id != 0) {
        std::cerr << "agent-sim: message with unexpected id " << frame.id << std::endl;
        return 0;
    }
    const auto result = CBrowserResult::Parse(frame.payload);
    if (!result) {
        std::cerr << "agent-sim: unreadable browser result" << std::endl;
        return 0;
    }
    if (mock != nullptr && result->GetResult() == -3 &&
        result->GetCookieValue() == std::optional<std::string>(mock->token())) {
        // The login page waits for this to close its sign-in tab and show the return page.
        mock->markSignedIn();
    }
    unexpected.push_back(result->GetResult());
    return 0;
}

int Simulator::expect(std::int32_t code) {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
        // Searches the queue before reading, so results from earlier steps count. Each result
        // serves one --expect: with 0 and -2 queued, expecting -2 removes that entry and leaves
        // the 0 for a later step.
        for (auto it = unexpected.begin(); it != unexpected.end(); ++it) {
            if (*it == code) {
                unexpected.erase(it);
                return 0;
            }
        }
        // Tested after the search, so a result read in the last slice is still accepted.
        if (std::chrono::steady_clock::now() >= deadline) {
            return abandon(kExpectTimeout,
                           "no browser result " + std::to_string(code) + " within the time-out");
        }
        if (readSome(100ms) != 0) {
            return abandon(kClosedEarly, "the channel closed while waiting for browser result " +
                                             std::to_string(code));
        }
    }
}

int Simulator::expectReturnPage() {
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    for (;;) {
        // A time-out of zero only asks whether the page has been requested; the waiting is done by
        // the channel read below, which keeps helper results printed meanwhile.
        if (const auto target = mock->waitForReturnPage(0ms)) {
            boost::json::object line;
            line["returnPage"] = *target;
            std::cout << boost::json::serialize(line) << std::endl;
            return 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return abandon(kExpectTimeout,
                           "the browser did not reach the return page within the "
                           "time-out");
        }
        // A helper that closes the channel before the browser reaches the return page fails the
        // step.
        if (channelOpen && readSome(50ms) != 0) {
            return abandon(kClosedEarly, "the channel closed while waiting for the return page");
        }
        if (!channelOpen) {
            mock->waitForReturnPage(50ms);
        }
    }
}

// Ends the channel as the options say, then collects the helper's exit code. With --no-terminate
// nothing is sent, and the helper has to exit by itself within the time-out.
int Simulator::finish() {
    if (options.close) {
        agent.closeClient();
        channelOpen = false;
    } else if (options.terminate) {
        const std::string terminate = CBrowserOperation(BROWSER_CMD_TERMINATE, "").Serialize();
        if (agent.writeFrame(0, terminate, options.timeout) != Status::kOk) {
            return abandon(kClosedEarly, "could not send the terminate command");
        }
    }
    // Keep printing results until the helper has exited and its end of the channel is closed.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    std::optional<ChildProcess::Ending> ending;
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked anew on each pass and overwritten, so the loop relies on poll repeating an ending
        // it has already reported.
        ending = helper.poll();
        // Both are needed: results sent just before the exit may still be unread when the process
        // has already ended.
        if (ending && !channelOpen) {
            break;
        }
        if (channelOpen) {
            // The return value is left aside because a closing channel is the normal end here;
            // channelOpen records it.
            readSome(50ms);
        } else {
            ending = helper.waitFor(50ms);
        }
    }
    // Depends on the process alone: if the helper has exited but its channel is still open at the
    // deadline, its own code is returned.
    if (!ending) {
        helper.kill();
        return Fail(kExitTimeout, "the helper did not exit within the time-out; killed");
    }
    if (!ending->exited) {
        return Fail(kKilledBySignal,
                    "the helper was killed by signal " + std::to_string(ending->code));
    }
    return ending->code;
}

// The channel is closed first, so the helper can notice and leave by itself. The grace period adds
// to the step's time-out: a failed --expect with --timeout 1 can take about 3 seconds.
int Simulator::abandon(int code, const std::string& message) {
    agent.closeClient();
    channelOpen = false;
    if (!helper.waitFor(2s)) {
        helper.kill();
    }
    return Fail(code, message);
}

// With --mock-idp: the stand-in identity provider, its names put into the steps and the return
// URL, and its login URL printed; else none.
std::unique_ptr<MockIdentityProvider> StartMock(Options& options) {
    if (!options.mockIdp) {
        return nullptr;
    }
    MockIdentityProvider::Options mockOptions;
    mockOptions.token = options.mockToken;
    mockOptions.agentReportsSignIn = true;
    auto mock = std::make_unique<MockIdentityProvider>(mockOptions);
    const std::vector<std::pair<std::string, std::string>> names = {
        {"{login-auto}", mock->loginUrl(true)},
        {"{login}", mock->loginUrl(false)},
        {"{mock-port}", std::to_string(mock->port())},
    };
    if (!options.mockReturn.empty()) {
        mock->setReturnUrl(Substitute(options.mockReturn, names));
    }
    for (Step& step : options.steps) {
        step.text = step.kind == Step::kSend ? Substitute(step.text, names) : step.text;
    }
    boost::json::object line;
    line["mockIdentityProvider"] = mock->loginUrl(false);
    std::cout << boost::json::serialize(line) << std::endl;
    return mock;
}

void PrintMockRequests(MockIdentityProvider& mock) {
    boost::json::object line;
    boost::json::array targets;
    for (const auto& target : mock.requests()) {
        targets.emplace_back(target);
    }
    line["mockRequests"] = std::move(targets);
    std::cout << boost::json::serialize(line) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::string error = ParseOptions(argc, argv, options);
    // "help" and "version" come back through the same string as error texts, so they must be
    // picked out before the test for an error.
    if (error == "help") {
        std::cout << kUsage;
        return 0;
    }
    if (error == "version") {
        std::cout << "agent-sim " EBH_PROJECT_VERSION "\n";
        return 0;
    }
    if (!error.empty()) {
        return Fail(kUsageError, error + " (see --help)");
    }
    // Comes first because it fills the provider's URLs and port into the steps. The result is null
    // without --mock-idp.
    const std::unique_ptr<MockIdentityProvider> mock = StartMock(options);
    boost::system::error_code ec;
    // Listens before the helper starts: the port is the helper's argument, and a connection
    // attempt may follow at once. Being declared before the helper, the channel is also destroyed
    // after it.
    AgentChannel agent(ec);
    if (ec) {
        return Fail(kUsageError, "cannot listen on 127.0.0.1: " + ec.message());
    }
    // Only the simulator's own lines reach standard output: the helper's go to standard error,
    // where its log shows.
    ChildProcess helper;
    ChildProcess::Options helperOptions;
    helperOptions.environment = options.env;
    // Keeps the helper from reading input meant for the simulator, such as a script's.
    helperOptions.inputFromNull = true;
    helperOptions.standardOutput = ChildProcess::Output::kStandardError;
    const std::string started =
        helper.start(options.helper, {std::to_string(agent.port())}, helperOptions);
    // start returns an empty string on success and otherwise the reason, such as "No such file or
    // directory" for a missing helper.
    if (!started.empty()) {
        return Fail(kUsageError, "cannot start " + options.helper + ": " + started);
    }
    const int status = Simulator(options, agent, helper, mock.get()).run();
    // Printed after failed runs too, once the helper has ended, so the list also helps to explain
    // why a step did not succeed.
    if (mock) {
        PrintMockRequests(*mock);
    }
    return status;
}
