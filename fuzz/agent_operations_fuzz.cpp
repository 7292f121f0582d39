// Plays the agent against the real controller: for every input, a controller is built and run()
// on its own thread, registers with a loopback agent and reports readiness; the input's frames go
// to it over the IPC channel, and the browser results that come back and the launches it asks
// for are checked. The browser launcher is a stand-in (defined below, in place of the platform's)
// that records each URL it is asked to open: it refuses what the real launch refuses (a URL that
// is not absolute http or https, or holds a control character), fails a URL that ends in "#fail"
// as a browser that cannot start would, and succeeds otherwise.
//
// Input: frames of (id, length, payload), both numbers 32-bit in network order, as the agent
// writes them; reading stops at a cut frame or a length over the 1 MiB limit (the channel's own
// reading of such streams is the ipc_frames target's), and after a terminate operation, which
// is sent last. Without one, a report-ready operation follows the input's frames, and its
// answer marks the end of the answers to them.
//
// The answers expected for each frame:
//   id != 0, an empty or undecodable payload, an unknown command -> nothing
//   -3 report ready                  -> result 0
//   -1 start server and open <url>   -> (the server runs already) one launch; -5 when it fails
//    0 open <url>                    -> one launch; -2 when it succeeds, -5 when it fails
//   -2 terminate                     -> run() returns; results queued before it may be dropped
// where a launch is asked for the URL with its host in ASCII (the URL as given when the launch
// refuses it: not http(s), or with a control character, wherever it stands).
//
// Properties: exactly the launches predicted, in order; exactly the results predicted, in order
// (a prefix of them after a terminate); run() returns 0 after a terminate; every log line is free
// of control characters.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/Base/LaunchableUrl.h"
#include "Common/Base/WhatwgUrl.h"
#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/LoopbackFixture.h"
#include "platform/BrowserApi.h"
#include "platform/BrowserMessages.h"
#include "platform/JsonIpcClient.h"
#include "tools/agent-sim/AgentChannel.h"

namespace {

using namespace std::chrono_literals;

std::mutex g_launchMutex;
std::vector<std::string> g_launches;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

ResultCode StandInLaunch(const std::string& url) {
    if (!IsLaunchableUrl(url)) {
        return RuntimeResult::kLaunchRefused;
    }
    return EndsWith(url, "#fail") ? RuntimeResult::kLaunchFailed : RuntimeResult::kSuccess;
}

struct Plan {
    std::string bytes;  // the frames that are sent
    bool terminates = false;
    std::vector<std::string> launches;
    std::vector<std::int32_t> results;
};

Plan PlanOf(const std::string& input) {
    Plan plan;
    std::size_t at = 0;
    while (input.size() - at >= 8 && !plan.terminates) {
        const std::uint32_t id = loopback::Uint32At(input, at);
        const std::uint32_t length = loopback::Uint32At(input, at + 4);
        if (length > kJsonIpcMaxPayload || input.size() - at - 8 < length) {
            break;
        }
        const std::string payload = input.substr(at + 8, length);
        plan.bytes += input.substr(at, 8 + length);
        at += 8 + length;
        CBrowserOperation operation;
        if (id != 0 || payload.empty() || !operation.Deserialize(payload)) {
            continue;
        }
        const std::string& url = operation.GetURL();
        const std::string ascii =
            IsLaunchableUrl(url) ? WhatwgUrl::replaceHostWithAscii(url) : std::string();
        const std::string launched = ascii.empty() ? url : ascii;
        switch (operation.GetBrowserCmd()) {
            case BROWSER_CMD_TERMINATE:
                plan.terminates = true;
                break;
            case BROWSER_CMD_REPORT_READY:
                plan.results.push_back(WEB_HELPER_RESULT_READY);
                break;
            case BROWSER_CMD_START_SERVER_AND_OPEN:
                plan.launches.push_back(launched);
                if (StandInLaunch(launched) != 0) {
                    plan.results.push_back(WEB_HELPER_RESULT_FAILED);
                }
                break;
            case BROWSER_CMD_OPEN:
                plan.launches.push_back(launched);
                plan.results.push_back(StandInLaunch(launched) == 0
                                           ? WEB_HELPER_RESULT_BROWSER_OPENED
                                           : WEB_HELPER_RESULT_FAILED);
                break;
            default:
                break;
        }
    }
    return plan;
}

LockedMessageLog* g_log = nullptr;

}  // namespace

// The stand-in for the platform's launch; the controller's call resolves to it.
ResultCode BrowserApiLaunchDefault(bool, const std::wstring&, const std::string&,
                                   const std::string& url) {
    {
        std::lock_guard<std::mutex> lock(g_launchMutex);
        g_launches.push_back(url);
    }
    return StandInLaunch(url);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<LockedMessageLog>("fuzz_agent_operations");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Plan plan = PlanOf(std::string(reinterpret_cast<const char*>(data), size));
    {
        std::lock_guard<std::mutex> lock(g_launchMutex);
        g_launches.clear();
    }
    g_log->take();

    boost::system::error_code agentError;
    AgentChannel agent(agentError);
    Require(!agentError, "the agent listens");
    HttpServerConfig config;
    config.httpPorts = {0};
    ResultCode built = 0;
    auto controller = std::make_unique<ExternalBrowserSSOController>(config, agent.port(), built);
    Require(built == 0, "the controller is built");
    ExternalBrowserSSOController* running = controller.get();
    std::future<ResultCode> ran =
        std::async(std::launch::async, [running] { return running->run(); });
    Require(agent.accept(5s) == AgentChannel::Status::kOk, "the helper registers in time");
    AgentChannel::Frame frame;
    Require(agent.readFrame(frame, 5s) == AgentChannel::Status::kOk &&
                CBrowserResult::Parse(frame.payload)->GetResult() == WEB_HELPER_RESULT_READY,
            "the helper reports readiness in time");

    Require(agent.writeRaw(plan.bytes, 5s) == AgentChannel::Status::kOk,
            "the frames are written in time");
    std::vector<std::int32_t> results;
    if (plan.terminates) {
        // Everything until the helper closes the channel.
        while (agent.readFrame(frame, 5s) == AgentChannel::Status::kOk) {
            const auto result = CBrowserResult::Parse(frame.payload);
            Require(frame.id == 0 && result.has_value(), "every result is readable");
            results.push_back(result->GetResult());
        }
        Require(ran.wait_for(10s) == std::future_status::ready && ran.get() == 0,
                "run() ends with 0 after a terminate");
        Require(results.size() <= plan.results.size() &&
                    std::equal(results.begin(), results.end(), plan.results.begin()),
                "the results before a terminate are a prefix of those predicted");
    } else {
        Require(agent.writeFrame(0, CBrowserOperation(BROWSER_CMD_REPORT_READY, "").Serialize(),
                                 5s) == AgentChannel::Status::kOk,
                "the closing report-ready is written");
        for (std::size_t i = 0; i <= plan.results.size(); ++i) {
            Require(agent.readFrame(frame, 5s) == AgentChannel::Status::kOk,
                    "every predicted result arrives in time");
            const auto result = CBrowserResult::Parse(frame.payload);
            Require(frame.id == 0 && result.has_value() && !result->GetCookieValue(),
                    "every result is readable and carries no token");
            results.push_back(result->GetResult());
        }
        std::vector<std::int32_t> expected = plan.results;
        expected.push_back(WEB_HELPER_RESULT_READY);
        Require(results == expected, "the results are those predicted, in order");
        agent.writeFrame(0, CBrowserOperation(BROWSER_CMD_TERMINATE, "").Serialize(), 5s);
        Require(ran.wait_for(10s) == std::future_status::ready && ran.get() == 0,
                "run() ends with 0 after the closing terminate");
    }
    controller.reset();
    {
        std::lock_guard<std::mutex> lock(g_launchMutex);
        Require(g_launches == plan.launches, "the launches are those predicted, in order");
    }
    for (const std::string& line : g_log->take()) {
        for (const char c : line) {
            const auto b = static_cast<unsigned char>(c);
            Require(b >= 0x20 && b != 0x7F, "no log line holds a control character");
        }
    }
    return 0;
}
