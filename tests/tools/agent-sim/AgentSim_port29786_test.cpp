#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct SimRun {
    // Stays -1 when the command could not be started or did not exit normally; no real exit code
    // (0..255) equals it.
    int exitCode = -1;
    std::string out;
};

// Runs agent-sim from this build with args; standard error goes to a file for diagnosis.
SimRun RunAgentSim(const std::string& args) {
    const char* binary = std::getenv("PROJECT_BINARY_DIR");
    EXPECT_NE(binary, nullptr);
    // The shell splits args, so a case must not hold characters that the shell would interpret.
    const std::string command = std::string("timeout 60 ") + (binary ? binary : ".") +
                                "/tools/agent-sim/agent-sim " + args +
                                " 2>>agent-sim-e2e.stderr.log";
    SimRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) {
        return run;
    }
    std::array<char, 4096> chunk{};
    // Bounded: the command ends within its own time-outs, and `timeout 60` ends it otherwise.
    for (std::size_t n; (n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) {
        run.out.append(chunk.data(), n);
    }
    const int status = ::pclose(pipe);
    // pclose gives a wait status, not an exit code, so it has to be decoded first.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(AgentSim, DrivesTheHelperAndReportsOutcomes) {
    const struct {
        const char* name;
        std::string args;
        int exitCode;
        // Results are printed before they are matched, so the case that waits in vain for 5 still
        // shows the 0 that came.
        std::string out;
    } cases[] = {
        {"ready, report, open, terminate",
         "--timeout 10 --env BROWSER=true --expect 0 --send -3 --expect 0 "
         "--send 0:https://login.example/start --expect -2 --send 7",
         0, "{\"result\":0}\n{\"result\":0}\n{\"result\":-2}\n"},
        {"empty message is invalid, helper keeps running",
         "--timeout 10 --expect 0 --raw 0000000000000000 --send -3 --expect 0", 0,
         "{\"result\":0}\n{\"result\":0}\n"},
        {"channel closed instead of terminate", "--timeout 10 --expect 0 --close", 0,
         "{\"result\":0}\n"},
        {"expected result never comes", "--timeout 1 --expect 5", 103, "{\"result\":0}\n"},
        {"helper exits before connecting", "--timeout 5 --helper /bin/false", 101, ""},
        {"helper missing", "--helper /nonexistent/helper", 100, ""},
        {"bad option", "--send x", 100, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SimRun run = RunAgentSim(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, c.out);
    }
}

// The mock provider's login page signs in from a new tab and waits: once the simulator has the
// token it says so on "/status", and the page goes to the return page itself, although the
// helper refuses to send the browser to that page on 127.0.0.1.
TEST(AgentSim, LoginPageReachesItsReturnPageOnceTheAgentHasTheToken) {
    const char* source = std::getenv("PROJECT_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const SimRun run = RunAgentSim(
        std::string("--timeout 20 --mock-idp --mock-token NewTabTok3n "
                    "--mock-return 'http://127.0.0.1:{mock-port}/done' --env BROWSER=") +
        source +
        "/tests/tools/agent-sim/new_tab_browser.sh --send '0:{login}' --expect -2 --expect -3 "
        "--expect-return-page");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find("{\"result\":-3,\"cookieValue\":\"NewTabTok3n\"}\n"
                           "{\"returnPage\":\"/done\"}\n"),
              std::string::npos)
        << run.out;
    // The page asked "/status" until the token had come, and only then for the return page.
    const std::size_t status = run.out.find("\"/status\"");
    EXPECT_NE(status, std::string::npos) << run.out;
    EXPECT_LT(status, run.out.find("\"/done\"]")) << run.out;
}

TEST(AgentSim, HelpExplainsTheOptions) {
    const SimRun run = RunAgentSim("--help");
    EXPECT_EQ(run.exitCode, 0);
    for (const char* option : {"--helper", "--send", "--expect", "--timeout", "--no-terminate",
                               "--close", "--raw", "--env"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
}

}  // namespace
