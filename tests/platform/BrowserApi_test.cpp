#include "platform/BrowserApi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A fake browser: a shell script that records its arguments and open descriptors, then exits
// with the status given in FAKE_BROWSER_STATUS (or sleeps when told to).
class BrowserApiTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = "/tmp/browserapi_" + std::to_string(::getpid());
        ::mkdir(dir.c_str(), 0700);
        script = dir + "/fake-browser";
        out = dir + "/out";
        std::ofstream s(script);
        s << "#!/bin/sh\n"
             "out=\"$1\"; shift\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
             "ls -l /proc/$$/fd > \"$out.fds\"\n"
             "cat > \"$out.stdin\"\n"
             "[ -n \"$FAKE_BROWSER_SLEEP\" ] && sleep \"$FAKE_BROWSER_SLEEP\"\n"
             "exit \"${FAKE_BROWSER_STATUS:-0}\"\n";
        s.close();
        ::chmod(script.c_str(), 0700);
    }
    void TearDown() override {
        unsetenv("BROWSER");
        unsetenv("FAKE_BROWSER_STATUS");
        unsetenv("FAKE_BROWSER_SLEEP");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void SetBrowser(const std::string& tail) {
        const std::string value = script + " " + out + tail;
        setenv("BROWSER", value.c_str(), 1);
    }
    std::string dir, script, out;
};

TEST_F(BrowserApiTest, UrlIsAppendedOrSubstitutedAsOneArgument) {
    const std::string url = "https://login.example/start?a=1&b=two%20words;x=$(id)";
    const struct {
        const char* tail;
        std::string expected;
    } cases[] = {
        {"", url + "\n"},
        {" --new-window", "--new-window\n" + url + "\n"},
        {" %s --flag", url + "\n--flag\n"},
        {"  --a   %s", "--a\n" + url + "\n"},
    };
    for (const auto& c : cases) {
        SetBrowser(c.tail);
        EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0) << c.tail;
        EXPECT_EQ(Read(out + ".args"), c.expected) << c.tail;
        EXPECT_EQ(Read(out + ".stdin"), "");
    }
}

TEST_F(BrowserApiTest, ChildInheritsOnlyStandardDescriptors) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec on purpose
    ASSERT_GE(sock, 0);
    SetBrowser("");
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", "http://app.example/"), 0);
    ::close(sock);
    // The shell's own descriptors (its script) may show; no socket of ours may, and standard
    // input is /dev/null.
    const std::string fds = Read(out + ".fds");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
}

TEST_F(BrowserApiTest, RefusesWhatIsNotAnAbsoluteHttpUrl) {
    SetBrowser("");
    const char* refused[] = {"",
                             "javascript:alert(1)",
                             "file:///etc/passwd",
                             "data:text/html,hi",
                             "--help",
                             "login.example/start",
                             "http://login.example/\nsecond",
                             "https://login.example/\x1b[0m",
                             "http://"};
    for (const char* url : refused) {
        EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), RuntimeResult::kLaunchRefused)
            << url;
    }
    EXPECT_NE(::access((out + ".args").c_str(), F_OK), 0) << "a refused URL started the browser";
}

TEST_F(BrowserApiTest, FailuresAndSlowBrowsers) {
    const std::string url = "https://login.example/";
    setenv("BROWSER", (dir + "/no-such-program").c_str(), 1);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), RuntimeResult::kLaunchFailed);

    SetBrowser("");
    setenv("FAKE_BROWSER_STATUS", "3", 1);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), RuntimeResult::kLaunchFailed);
    unsetenv("FAKE_BROWSER_STATUS");

    // Still running after the launch window: success, returned within about a second.
    setenv("FAKE_BROWSER_SLEEP", "3", 1);
    const auto start = Clock::now();
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0);
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_GE(took, std::chrono::milliseconds(900));
}

TEST_F(BrowserApiTest, NoChildIsLeftAZombie) {
    SetBrowser("");
    setenv("FAKE_BROWSER_SLEEP", "1.2", 1);
    ASSERT_EQ(BrowserApiLaunchDefault(false, L"", "", "https://login.example/"), 0);
    // The child ends shortly after the launch returned; it must have been reaped for us, so no
    // child of this process is left to wait for.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!Read("/proc/self/task/" + std::to_string(::getpid()) + "/children").empty() &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "an unreaped child is left";
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
