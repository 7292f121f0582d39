#include "platform/BrowserApi.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/AppLog.h"
#include "platform/StringConv.h"
#include "platform/URL.h"

extern char** environ;

namespace {

constexpr auto kLaunchWindow = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

bool IsLaunchableUrl(const std::string& url) {
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            return false;
        }
    }
    ResultCode result = 0;
    const URL parsed(result, NarrowToWide(url));
    return result == 0 && (parsed.kind == URL::kHttp || parsed.kind == URL::kHttps);
}

// $BROWSER split at spaces, "%s" replaced by the URL (or the URL appended); else xdg-open.
std::vector<std::string> BuildCommand(const std::string& url) {
    std::vector<std::string> words;
    const char* browser = std::getenv("BROWSER");
    if (browser == nullptr || *browser == '\0') {
        return {"xdg-open", url};
    }
    const std::string command = browser;
    bool substituted = false;
    size_t pos = 0;
    while (pos < command.size()) {
        const size_t end = command.find(' ', pos);
        const size_t stop = end == std::string::npos ? command.size() : end;
        if (stop > pos) {
            std::string word = command.substr(pos, stop - pos);
            if (word == "%s") {
                word = url;
                substituted = true;
            }
            words.push_back(std::move(word));
        }
        pos = stop + 1;
    }
    if (!substituted) {
        words.push_back(url);
    }
    return words;
}

// A child still running when the launch returns is waited for here, so it never stays a zombie.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

ResultCode BrowserApiLaunchDefault(bool /*useEmbedded*/, const std::wstring& /*profile*/,
                                   const std::string& /*arguments*/, const std::string& url) {
    if (!IsLaunchableUrl(url)) {
        LOG_ERROR("BrowserApiLaunchDefault", "Refusing to open a URL that is not absolute http(s)");
        return RuntimeResult::kLaunchRefused;
    }
    const std::vector<std::string> words = BuildCommand(url);
    if (words.empty()) {
        return RuntimeResult::kLaunchFailed;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const auto& w : words) {
        argv.push_back(const_cast<char*>(w.c_str()));
    }
    argv.push_back(nullptr);

    // Standard input from /dev/null; nothing inherited but standard output and error, so the
    // browser never holds the local server's socket or the agent's channel open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // Signal dispositions that this process ignores (SIGPIPE) would be inherited: reset them all,
    // and start the child with an empty signal mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", argv[0],
                  std::strerror(spawned));
        return RuntimeResult::kLaunchFailed;
    }

    const auto deadline = std::chrono::steady_clock::now() + kLaunchWindow;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return RuntimeResult::kSuccess;
            }
            LOG_ERROR("BrowserApiLaunchDefault", "'%s' failed with status %d", argv[0],
                      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return RuntimeResult::kLaunchFailed;
        }
        if (done < 0 && errno != EINTR) {
            return RuntimeResult::kLaunchFailed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ReapLater(pid);
            return RuntimeResult::kSuccess;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}
