#pragma once

// The built helper as a process, for the tests that drive it from outside: start it with the
// agent's port (optionally with a changed environment and a lower descriptor limit), wait for its
// exit, read its log and its resident size, and play the agent on its channel.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/BrowserMessages.h"
#include "tests/support/RawHttp.h"
#include "tools/agent-sim/AgentChannel.h"

extern char** environ;

namespace harness {

using namespace std::chrono_literals;
inline constexpr std::uint16_t kHelperPort = 29786;

struct HelperOptions {
    // "NAME=VALUE" entries that replace or extend the inherited environment.
    std::vector<std::string> env;
    // RLIMIT_NOFILE (soft and hard) of the helper, set in the child before it starts.
    std::optional<rlim_t> maxDescriptors;
    // A lower soft limit beside maxDescriptors, as a desktop session hands out.
    std::optional<rlim_t> softDescriptors;
};

// True when EBH_TEST_HELPER_UNDER_WINE is set: the helper under test is the Windows one, run by
// Wine (tests/windows), and a test states where Wine's behaviour differs.
inline bool HelperRunsUnderWine() {
    const char* wine = std::getenv("EBH_TEST_HELPER_UNDER_WINE");
    return wine != nullptr && *wine != '\0';
}

inline HelperOptions WithEnv(std::vector<std::string> env) {
    HelperOptions options;
    options.env = std::move(env);
    return options;
}

// The built helper (or the program in EBH_TEST_HELPER), started with the given arguments; its
// standard error goes to a file. The child inherits no descriptor of the test but standard input
// and output.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args, const HelperOptions& options = {}) {
        // EBH_TEST_HELPER names another helper program: the Windows pass runs these tests against
        // a script that starts the Windows helper under Wine.
        const char* build = std::getenv("PROJECT_BINARY_DIR");
        const char* other = std::getenv("EBH_TEST_HELPER");
        const std::string path =
            other != nullptr && *other != '\0'
                ? std::string(other)
                : std::string(build ? build : ".") + "/ExternalBrowserHelper/ExternalBrowserHelper";
        logPath = "/tmp/helper_process_" + std::to_string(::getpid()) + "_" +
                  std::to_string(counter++) + ".log";

        std::vector<std::string> words{path};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool replaced = false;
            for (const std::string& own : options.env) {
                const std::string name = own.substr(0, own.find('=') + 1);
                replaced = replaced || text.compare(0, name.size(), name) == 0;
            }
            if (!replaced) {
                env.push_back(text);
            }
        }
        env.insert(env.end(), options.env.begin(), options.env.end());
        std::vector<char*> argv = Pointers(words);
        std::vector<char*> envp = Pointers(env);

        const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(logFd, 0) << logPath;
        // Everything the child needs is prepared above: between fork and exec it makes only
        // async-signal-safe calls.
        pid = ::fork();
        if (pid == 0) {
            ::dup2(logFd, STDERR_FILENO);
            ::closefrom(STDERR_FILENO + 1);
            // An ignored SIGPIPE would be inherited and hide a helper that does not guard its
            // writes.
            ::signal(SIGPIPE, SIG_DFL);
            if (options.maxDescriptors) {
                const rlimit limit{options.softDescriptors.value_or(*options.maxDescriptors),
                                   *options.maxDescriptors};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
            ::execve(path.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        EXPECT_GT(pid, 0);
        ::close(logFd);
    }
    ~Helper() {
        if (pid > 0 && !exitCode) {
            ::kill(pid, SIGKILL);
            wait(2s);
        }
        std::remove(logPath.c_str());
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The exit status once the process ends within the time (128 + signal when killed).
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exitCode && pid > 0) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        return exitCode;
    }
    std::string log() const {
        std::ifstream in(logPath);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    pid_t processId() const { return pid; }
    // The number of descriptors the process holds open, from /proc/<pid>/fd; 0 once it is gone.
    std::size_t openDescriptors() const {
        std::size_t n = 0;
        DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
        if (dir == nullptr) {
            return 0;
        }
        while (const dirent* entry = ::readdir(dir)) {
            n += entry->d_name[0] != '.' ? 1U : 0U;
        }
        ::closedir(dir);
        return n;
    }
    // The soft limit on open descriptors ("Max open files" in /proc/<pid>/limits); empty once
    // the process is gone.
    std::optional<long> softDescriptorLimit() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Max open files", 0) == 0) {
                return std::strtol(line.c_str() + 14, nullptr, 10);
            }
        }
        return std::nullopt;
    }
    // VmRSS from /proc/<pid>/status, in KiB; empty once the process is gone.
    std::optional<long> residentKiB() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                return std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        return std::nullopt;
    }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& words) {
        std::vector<char*> pointers;
        for (auto& w : words) {
            pointers.push_back(w.data());
        }
        pointers.push_back(nullptr);
        return pointers;
    }

    static inline int counter = 0;
    pid_t pid = -1;
    std::optional<int> exitCode;
    std::string logPath;
};

inline std::optional<CBrowserResult> NextResult(AgentChannel& agent,
                                                std::chrono::milliseconds timeout = 5s) {
    AgentChannel::Frame frame;
    if (agent.readFrame(frame, timeout) != AgentChannel::Status::Ok) {
        return std::nullopt;
    }
    return CBrowserResult::Parse(frame.payload);
}

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Binds 127.0.0.1:port the way a listener does; -1 when the port is held. The caller closes it.
inline int BindLoopback(std::uint16_t port, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;  // earlier connections of the port may linger in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The fixed port is shared with other runs of the suite on this machine: wait until it is free.
inline bool WaitForFreePort(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int fd = BindLoopback(kHelperPort, false);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

// One browser operation as a whole frame, ready for AgentChannel::writeRaw.
inline std::string Operation(std::int32_t command, const std::string& url = "") {
    return AgentChannel::EncodeFrame(0, CBrowserOperation(command, url).Serialize());
}

// A connected loopback TCP socket to port, or -1.
inline int ConnectLoopback(std::uint16_t port, bool nonBlocking = false) {
    const int fd = RawHttp::Connect(port);
    if (fd >= 0 && nonBlocking) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return fd;
}

// One HTTP/1.1 request on a fresh connection that asks to be closed; the whole answer once the
// peer closes, or what arrived until the time-out. Also reports how long it took.
inline std::string Fetch(const std::string& target, std::chrono::milliseconds timeout,
                         std::chrono::microseconds* took = nullptr) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + timeout;
    std::string received;
    const int fd = ConnectLoopback(kHelperPort);
    if (fd >= 0) {
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n"
                                    "Connection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            for (auto now = started; now < deadline; now = std::chrono::steady_clock::now()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                received.append(chunk, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
    }
    if (took != nullptr) {
        *took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
    }
    return received;
}

inline bool IsHealthAnswer(const std::string& answer) {
    return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           answer.find("Content-Length: 0\r\n\r\n") != std::string::npos;
}

// The helper started on a fresh agent channel, connected and ready (result 0 received).
class RunningHelper {
public:
    explicit RunningHelper(const HelperOptions& options = {}) : agent(agentError) {
        EXPECT_FALSE(agentError);
        EXPECT_TRUE(WaitForFreePort()) << "port 29786 stays taken";
        helper.emplace(std::vector<std::string>{std::to_string(agent.port())}, options);
        ready = agent.accept(10s) == AgentChannel::Status::Ok;
        if (ready) {
            const auto first = NextResult(agent, 10s);
            ready = first && first->GetResult() == 0;
        }
    }
    // Asserted by each test right after construction.
    bool isReady() const { return ready; }

    boost::system::error_code agentError;
    AgentChannel agent;
    std::optional<Helper> helper;

private:
    bool ready = false;
};

// A private folder with small browser programs; removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/tmp/helper_faults_XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        path = made ? made : "/tmp";
    }
    ~ScratchDir() {
        for (const std::string& file : files) {
            std::remove(file.c_str());
        }
        ::rmdir(path.c_str());
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes a file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& content, mode_t mode) {
        const std::string file = path + "/" + name;
        {
            std::ofstream out(file, std::ios::trunc);
            out << content;
        }
        ::chmod(file.c_str(), mode);
        files.push_back(file);
        return file;
    }
    // A path in the folder that the test or a browser program creates later.
    std::string reserve(const std::string& name) {
        files.push_back(path + "/" + name);
        return files.back();
    }
    static std::string read(const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static bool exists(const std::string& file) { return ::access(file.c_str(), F_OK) == 0; }

    std::string path;

private:
    std::vector<std::string> files;
};

// One row of the reliability table: "reliability: | a | b | ... |". The head of the table comes
// before the first row that a test program prints.
inline void PrintReliability(const std::vector<std::string>& cells) {
    static bool headed = false;
    const auto print = [](const std::vector<std::string>& row) {
        std::ostringstream line;
        line << "reliability: |";
        for (const std::string& cell : row) {
            line << ' ' << cell << " |";
        }
        std::cout << line.str() << std::endl;
    };
    if (!headed) {
        headed = true;
        print({"run", "connections", "requests", "errors", "duration s", "req/s",
               "helper RSS before / after KiB", "/health latency ms (median / max)"});
        print({"---", "---", "---", "---", "---", "---", "---", "---"});
    }
    print(cells);
}

inline std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// True in a build with AddressSanitizer, where the helper is several times slower and larger.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// For tests that bound the helper's resident size: AddressSanitizer keeps up to 256 MB of freed
// memory in quarantine, which would hide the helper's own growth; 16 MB keep the check of
// use-after-free while making the figure meaningful. The inherited options stay in force.
inline std::string AsanOptionsForMemoryBounds() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
           (inherited && *inherited ? ":" : "") + "quarantine_size_mb=16";
}

}  // namespace harness
