#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Common/Network/HttpServer/HttpServerConfig.h"
#include "ExternalBrowserHelper/ExternalBrowserSSOController.h"
#include "platform/BrowserMessages.h"
#include "tests/support/CaptureLogger.h"
#include "tools/agent-sim/AgentChannel.h"

using namespace std::chrono_literals;

// A controller run in-process against a fake agent: the test thread plays the agent, a second
// thread is the controller's main (I/O) thread. The local server listens on an ephemeral port.
class ControllerHarness {
public:
    explicit ControllerHarness(std::vector<std::uint16_t> httpPorts = {0}) {
        boost::system::error_code ec;
        agent = std::make_unique<AgentChannel>(ec);
        EXPECT_FALSE(ec) << ec.message();
        HttpServerConfig config;
        config.httpPorts = std::move(httpPorts);
        ResultCode result = 0;
        controller = std::make_unique<ExternalBrowserSSOController>(config, agent->port(), result);
        EXPECT_EQ(result, 0);
        runResult = std::async(std::launch::async, [this] { return controller->run(); });
    }

    ~ControllerHarness() {
        if (runResult.valid() && runResult.wait_for(0s) != std::future_status::ready) {
            send(BROWSER_CMD_TERMINATE);
            EXPECT_EQ(runResult.wait_for(5s), std::future_status::ready) << "run() did not end";
        }
        if (runResult.valid() && runResult.wait_for(5s) == std::future_status::ready) {
            runResult.get();
        }
        controller.reset();
    }

    bool connect() { return agent->accept(5s) == AgentChannel::Status::kOk; }

    void send(std::int32_t command, const std::string& url = "") {
        sendRaw(CBrowserOperation(command, url).Serialize());
    }
    void sendRaw(const std::string& payload, std::uint32_t id = 0) {
        EXPECT_EQ(agent->writeFrame(id, payload, 2s), AgentChannel::Status::kOk);
    }

    // The next browser result, or nothing within the time.
    std::optional<CBrowserResult> result(std::chrono::milliseconds timeout = 5s) {
        AgentChannel::Frame frame;
        if (agent->readFrame(frame, timeout) != AgentChannel::Status::kOk) {
            return std::nullopt;
        }
        EXPECT_EQ(frame.id, 0u);
        auto parsed = CBrowserResult::Parse(frame.payload);
        EXPECT_TRUE(parsed.has_value()) << frame.payload;
        return parsed;
    }

    // Connects and takes the readiness report.
    void start() {
        ASSERT_TRUE(connect());
        const auto ready = result();
        ASSERT_TRUE(ready.has_value());
        EXPECT_EQ(ready->GetResult(), WEB_HELPER_RESULT_READY);
    }

    std::uint16_t serverPort() {
        const auto ports = controller->serverPorts();
        return ports.empty() ? 0 : ports.front();
    }

    // run()'s result once it ends within the time.
    std::optional<ResultCode> finished(std::chrono::milliseconds timeout = 5s) {
        if (runResult.wait_for(timeout) != std::future_status::ready) {
            return std::nullopt;
        }
        return runResult.get();
    }

    CaptureLogger log;  // first member: installed before anything logs
    std::unique_ptr<AgentChannel> agent;
    std::unique_ptr<ExternalBrowserSSOController> controller;
    std::future<ResultCode> runResult;
};

// A fake browser: a script that appends its URL argument to a file and exits with a set status.
class FakeBrowser {
public:
    explicit FakeBrowser(int status = 0) {
        dir = "/tmp/fakebrowser_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        ::mkdir(dir.c_str(), 0700);
        const std::string script = dir + "/browser";
        std::ofstream s(script);
        s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << dir << "/urls\nexit " << status << "\n";
        s.close();
        ::chmod(script.c_str(), 0700);
        setenv("BROWSER", script.c_str(), 1);
    }
    ~FakeBrowser() {
        unsetenv("BROWSER");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string urls() const {
        std::ifstream in(dir + "/urls");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    static inline int counter = 0;
    std::string dir;
};
