#include "platform/BrowserApi.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <vector>

#include "Common/Base/DescriptorLimit.h"
#include "platform/BrowserApiInternal.h"
#include "tests/support/CaptureLogger.h"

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
             "s0=$(readlink /proc/$$/fd/0); s1=$(readlink /proc/$$/fd/1)\n"
             "s2=$(readlink /proc/$$/fd/2); sid=$(cut -d' ' -f6 /proc/$$/stat); n=$(ulimit -n)\n"
             "echo \"$$ $sid $n $s0 $s1 $s2\" > \"$out.proc\"\n"
             "echo noise; echo noise >&2\n"
             "cat > \"$out.stdin\"\n"
             "[ -n \"$FAKE_BROWSER_SLEEP\" ] && sleep \"$FAKE_BROWSER_SLEEP\"\n"
             "exit \"${FAKE_BROWSER_STATUS:-0}\"\n";
        s.close();
        ::chmod(script.c_str(), 0700);
    }
    void TearDown() override {
        unsetenv("BROWSER");
        if (!savedPath.empty()) {
            setenv("PATH", savedPath.c_str(), 1);
        }
        unsetenv("FAKE_BROWSER_STATUS");
        unsetenv("FAKE_BROWSER_SLEEP");
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void setBrowser(const std::string& tail) {
        const std::string value = script + " " + out + tail;
        setenv("BROWSER", value.c_str(), 1);
    }
    // A program in the scratch folder that appends its name and arguments to "ran" and exits
    // with status (after seconds).
    std::string program(const std::string& name, int status, const char* seconds = "0") {
        const std::string path = dir + "/" + name;
        std::ofstream p(path);
        p << "#!/bin/sh\nprintf '%s|' " << name << " \"$@\" >> " << dir << "/ran\necho >> " << dir
          << "/ran\n[ " << seconds << " = 0 ] || sleep " << seconds << "\nexit " << status << "\n";
        p.close();
        ::chmod(path.c_str(), 0700);
        return path;
    }
    void usePathOfScratchFolderOnly() {
        savedPath = std::getenv("PATH");
        setenv("PATH", dir.c_str(), 1);
    }
    std::string dir, script, out, savedPath;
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
        setBrowser(c.tail);
        EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0) << c.tail;
        EXPECT_EQ(readFile(out + ".args"), c.expected) << c.tail;
        EXPECT_EQ(readFile(out + ".stdin"), "");
    }
}

TEST_F(BrowserApiTest, ChildInheritsOnlyStandardDescriptors) {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // no close-on-exec on purpose
    ASSERT_GE(sock, 0);
    setBrowser("");
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", "http://app.example/"), 0);
    ::close(sock);
    // The shell's own descriptors (its script) may show; no socket of ours may, and standard
    // input is /dev/null.
    const std::string fds = readFile(out + ".fds");
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 -> /dev/null"), std::string::npos) << fds;
}

// Whoever reads this process's output until it ends must not wait for the browser, and signals to
// this process group must not reach it: standard input, output and error are /dev/null, and the
// browser leads a session of its own. It starts with the descriptor limit this process was
// started with, not the raised one.
TEST_F(BrowserApiTest, BrowserRunsInItsOwnSessionOnNullStreamsWithTheInheritedLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 512) {
        GTEST_SKIP() << "the hard descriptor limit is below 512";
    }
    const rlimit lowered{256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ASSERT_TRUE(RaiseDescriptorLimit());
    ASSERT_EQ(InheritedDescriptorSoftLimit(), 256U);

    setBrowser("");
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", "http://app.example/"), 0);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    std::istringstream proc(readFile(out + ".proc"));
    long pid = 0;
    long session = 0;
    unsigned long descriptors = 0;
    std::string streams[3];
    proc >> pid >> session >> descriptors >> streams[0] >> streams[1] >> streams[2];
    for (const std::string& stream : streams) {
        EXPECT_EQ(stream, "/dev/null") << readFile(out + ".proc");
    }
    EXPECT_GT(pid, 0);
    EXPECT_EQ(session, pid) << "the browser does not lead a session of its own";
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_EQ(descriptors, 256U);
}

TEST(BrowserApiCommands, BrowserIsAListOfCommandsWithPercentS) {
    const std::string url = "https://login.example/a?b=1";
    using Commands = std::vector<std::vector<std::string>>;
    const struct {
        const char* browser;
        Commands expected;
    } cases[] = {
        {"firefox", {{"firefox", url}}},
        {"a:b %s", {{"a", url}, {"b", url}}},
        {"prog --url=%s --x", {{"prog", "--url=" + url, "--x"}}},
        {"prog 100%% %s", {{"prog", "100%", url}}},
        {"prog %%s", {{"prog", "%s", url}}},
        {"prog %%%s %q", {{"prog", "%" + url, "%q"}}},
        {"prog u=%s&v=%s", {{"prog", "u=" + url + "&v=" + url}}},
        {"\tprog \t -a  -b ", {{"prog", "-a", "-b", url}}},
        {"'quoted arg' x", {{"'quoted", "arg'", "x", url}}},
        // entries with no program, or a program word holding %s, are never run
        {"%s", {}},
        {" ", {}},
        {"::", {}},
        {"x%sy --a", {}},
        {"%%s", {}},
        {"%s --x:ok", {{"ok", url}}},
        {" :\t:good %s", {{"good", url}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BrowserApiCommands(c.browser, url), c.expected) << c.browser;
    }
    EXPECT_TRUE(BrowserApiCommands(nullptr, url).empty());
    EXPECT_TRUE(BrowserApiCommands("", url).empty());
}

// The next entry runs when one cannot start or fails within the launch window; the first that
// starts ends the search; an entry whose program would be the URL never runs.
TEST_F(BrowserApiTest, EntriesAreTriedInTurnUntilOneStarts) {
    CaptureLogger capture;
    const std::string url = "https://login.example/";
    const std::string fails = program("fails", 4);
    const std::string good = program("good", 0);
    const std::string after = program("after", 0);
    const std::string missing = dir + "/missing";
    setenv("BROWSER", ("%s:" + missing + ":" + fails + " -x:" + good + " %s:" + after).c_str(), 1);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0);
    EXPECT_EQ(readFile(dir + "/ran"), "fails|-x|" + url + "|\ngood|" + url + "|\n");
    EXPECT_EQ(capture.countContaining("Not running BROWSER entry 1: "), 1U);
    EXPECT_EQ(capture.countContaining("Cannot start '" + missing + "': No such file"), 1U);
    EXPECT_EQ(capture.countContaining("'" + fails + "' failed with status 4"), 1U);

    // A failure after the launch window is the browser's own business: nothing else runs.
    std::remove((dir + "/ran").c_str());
    const std::string late = program("late", 1, "1.3");
    setenv("BROWSER", (late + ":" + good).c_str(), 1);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(readFile(dir + "/ran"), "late|" + url + "|\n");

    // Nothing starts: a failed launch.
    setenv("BROWSER", (fails + ":" + missing + ": %s").c_str(), 1);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), RuntimeResult::kLaunchFailed);
}

// Without BROWSER the first of the usual openers found on PATH runs, and only that one.
TEST_F(BrowserApiTest, WithoutBrowserTheFirstOpenerOnPathRuns) {
    CaptureLogger capture;
    const std::string url = "https://login.example/";
    unsetenv("BROWSER");
    usePathOfScratchFolderOnly();
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), RuntimeResult::kLaunchFailed);
    EXPECT_EQ(capture.countContaining("none of xdg-open, gio, sensible-browser, x-www-browser"),
              1U);

    program("x-www-browser", 0);
    program("sensible-browser", 0);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0);
    program("gio", 0);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), 0);
    program("xdg-open", 3);
    EXPECT_EQ(BrowserApiLaunchDefault(false, L"", "", url), RuntimeResult::kLaunchFailed);
    EXPECT_EQ(readFile(dir + "/ran"),
              "sensible-browser|" + url + "|\ngio|open|" + url + "|\nxdg-open|" + url + "|\n");
}

TEST_F(BrowserApiTest, RefusesWhatIsNotAnAbsoluteHttpUrl) {
    setBrowser("");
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

    setBrowser("");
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

// A process that ignores SIGCHLD has its children reaped by the system, so a command that ends
// within the launch window cannot be judged: that is its own failure, with its own line.
TEST_F(BrowserApiTest, ACommandThatCannotBeWaitedForIsReported) {
    CaptureLogger capture;
    const std::string quick = program("quick", 0);
    setenv("BROWSER", quick.c_str(), 1);
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    const ResultCode result = BrowserApiLaunchDefault(false, L"", "", "https://login.example/");
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(result, RuntimeResult::kChildWaitFailed);
    EXPECT_EQ(capture.countContaining("Cannot wait for '" + quick + "': No child processes"), 1U);
}

TEST_F(BrowserApiTest, NoChildIsLeftAZombie) {
    setBrowser("");
    setenv("FAKE_BROWSER_SLEEP", "1.2", 1);
    ASSERT_EQ(BrowserApiLaunchDefault(false, L"", "", "https://login.example/"), 0);
    // The child ends shortly after the launch returned; it must have been reaped for us, so no
    // child of this process is left to wait for.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children").empty() &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "an unreaped child is left";
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
