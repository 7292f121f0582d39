#include "platform/BrowserApi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AppLog.h"
#include "platform/DescriptorLimit.h"

extern char** environ;

namespace {

constexpr auto kLaunchWindow = std::chrono::seconds(1);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

struct Entry {
    std::vector<std::string> words;
    bool runnable = false;
};

// One word of an entry with "%s" replaced by url and "%%" by "%", read left to right; says
// whether a "%s" was met.
std::string Expand(const std::string& word, const std::string& url, bool& substituted) {
    std::string text;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 1 < word.size() && (word[i + 1] == 's' || word[i + 1] == '%')) {
            if (word[i + 1] == 's') {
                text += url;
                substituted = true;
            } else {
                text += '%';
            }
            ++i;
        } else {
            text += word[i];
        }
    }
    return text;
}

// $BROWSER: entries separated by ':', words by blanks.
std::vector<Entry> ParseBrowserList(const std::string& browser, const std::string& url) {
    std::vector<Entry> entries;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t colon = browser.find(':', begin);
        const std::string entryText =
            browser.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
        Entry entry;
        bool substituted = false;
        bool programHasUrl = false;
        std::size_t pos = 0;
        while (pos < entryText.size()) {
            const std::size_t start = entryText.find_first_not_of(" \t", pos);
            if (start == std::string::npos) {
                break;
            }
            const std::size_t stop =
                std::min(entryText.find_first_of(" \t", start), entryText.size());
            const std::string word = entryText.substr(start, stop - start);
            programHasUrl =
                programHasUrl || (entry.words.empty() && word.find("%s") != std::string::npos);
            bool here = false;
            entry.words.push_back(Expand(word, url, here));
            substituted = substituted || here;
            pos = stop;
        }
        // A program named by the URL would run whatever a web page puts there.
        entry.runnable = !entry.words.empty() && !entry.words.front().empty() && !programHasUrl;
        if (entry.runnable && !substituted) {
            entry.words.push_back(url);
        }
        entries.push_back(std::move(entry));
        if (colon == std::string::npos) {
            break;
        }
        begin = colon + 1;
    }
    return entries;
}

// The program's file as execve needs it: a word with "/" as it is, otherwise the first
// executable regular file of that name on PATH.
std::optional<std::string> ResolveProgram(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t begin = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', begin);
        std::string dir =
            dirs.substr(begin, colon == std::string::npos ? std::string::npos : colon - begin);
        const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat info {};
        if (::stat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            ::access(file.c_str(), X_OK) == 0) {
            return file;
        }
        if (colon == std::string::npos) {
            return std::nullopt;
        }
        begin = colon + 1;
    }
}

// close_range(2) called directly: glibc's closefrom may fall back to reading /proc, which is not
// safe between fork and exec.
void CloseRange(int first, int last) {
    if (first > last) {
        return;
    }
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0U) ==
        0) {
        return;
    }
    rlimit limit{};
    const int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < INT_MAX
                        ? static_cast<int>(limit.rlim_cur) - 1
                        : 65535;
    for (int fd = first; fd <= std::min(last, top); ++fd) {
        ::close(fd);
    }
}

// Child side, between fork and exec: only async-signal-safe calls. Reports errno through the
// close-on-exec pipe when a step fails.
[[noreturn]] void RunChild(const char* file, char* const* argv, int errorPipe,
                           std::uint64_t softLimit) {
    int failure = 0;
    do {
        if (::setsid() < 0) {
            failure = errno;
            break;
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) {
            failure = errno;
            break;
        }
        if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(null, STDERR_FILENO) < 0) {
            failure = errno;
            break;
        }
        // Everything but the standard three and the error pipe (closed by the exec itself).
        CloseRange(STDERR_FILENO + 1, errorPipe - 1);
        CloseRange(errorPipe + 1, INT_MAX);
        // Dispositions this process ignores (SIGPIPE) would survive the exec: reset them all.
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) {
                ::sigaction(sig, &defaults, nullptr);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (softLimit != 0) {
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && softLimit <= limit.rlim_max) {
                limit.rlim_cur = static_cast<rlim_t>(softLimit);
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
        ::execve(file, argv, environ);
        failure = errno;
    } while (false);
    while (::write(errorPipe, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// A child still running when the launch returns is waited for here, so it never stays a zombie.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

// Starts one command and judges it within the launch window; true for a success.
bool LaunchOne(const std::vector<std::string>& words) {
    const std::string& program = words.front();
    const std::optional<std::string> file = ResolveProgram(program);
    if (!file) {
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", program.c_str(),
                  std::strerror(ENOENT));
        return false;
    }
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    argv.reserve(copy.size() + 1);
    for (auto& w : copy) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    int pipeEnds[2] = {-1, -1};
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", program.c_str(),
                  std::strerror(errno));
        return false;
    }
    // Kept above the standard three, which the child replaces.
    for (int& end : pipeEnds) {
        if (end <= STDERR_FILENO) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(end);
            end = moved;
        }
    }
    if (pipeEnds[0] < 0 || pipeEnds[1] < 0) {
        const int error = errno;
        for (const int end : pipeEnds) {
            if (end >= 0) {
                ::close(end);
            }
        }
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", program.c_str(),
                  std::strerror(error));
        return false;
    }
    const std::uint64_t softLimit = InheritedDescriptorSoftLimit();
    // fork rather than posix_spawn: the child must lower its descriptor limit before the exec,
    // which posix_spawn cannot do. The child makes only async-signal-safe calls.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeEnds[0]);
        RunChild(file->c_str(), argv.data(), pipeEnds[1], softLimit);
    }
    const int forkError = errno;
    ::close(pipeEnds[1]);
    if (pid < 0) {
        ::close(pipeEnds[0]);
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", program.c_str(),
                  std::strerror(forkError));
        return false;
    }
    // End of file: the exec closed the pipe. A number: the step that failed, as errno.
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(pipeEnds[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(pipeEnds[0]);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", program.c_str(),
                  std::strerror(childError));
        return false;
    }

    const auto deadline = std::chrono::steady_clock::now() + kLaunchWindow;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return true;
            }
            LOG_ERROR("BrowserApiLaunchDefault", "'%s' failed with status %d", program.c_str(),
                      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return false;
        }
        if (done < 0 && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ReapLater(pid);
            return true;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Tried in this order without $BROWSER; only the first one found on PATH runs.
const std::vector<std::vector<std::string>>& FallbackCommands() {
    static const std::vector<std::vector<std::string>> commands = {
        {"xdg-open"}, {"gio", "open"}, {"sensible-browser"}, {"x-www-browser"}};
    return commands;
}

}  // namespace

std::vector<std::vector<std::string>> BrowserApiCommands(const char* browser,
                                                         const std::string& url) {
    std::vector<std::vector<std::string>> commands;
    if (browser == nullptr || *browser == '\0') {
        return commands;
    }
    for (Entry& entry : ParseBrowserList(browser, url)) {
        if (entry.runnable) {
            commands.push_back(std::move(entry.words));
        }
    }
    return commands;
}

ResultCode BrowserApiLaunchDefault(bool /*useEmbedded*/, const std::wstring& /*profile*/,
                                   const std::string& /*arguments*/, const std::string& url) {
    if (!BrowserApiIsLaunchableUrl(url)) {
        LOG_ERROR("BrowserApiLaunchDefault", "Refusing to open a URL that is not absolute http(s)");
        return RuntimeResult::kLaunchRefused;
    }
    const char* browser = std::getenv("BROWSER");
    if (browser == nullptr || *browser == '\0') {
        for (const std::vector<std::string>& fallback : FallbackCommands()) {
            if (ResolveProgram(fallback.front())) {
                std::vector<std::string> words = fallback;
                words.push_back(url);
                return LaunchOne(words) ? RuntimeResult::kSuccess : RuntimeResult::kLaunchFailed;
            }
        }
        LOG_ERROR("BrowserApiLaunchDefault",
                  "Cannot start a browser: none of xdg-open, gio, sensible-browser, "
                  "x-www-browser is on PATH");
        return RuntimeResult::kLaunchFailed;
    }
    std::size_t number = 0;
    for (const Entry& entry : ParseBrowserList(browser, url)) {
        ++number;
        if (!entry.runnable) {
            LOG_ERROR("BrowserApiLaunchDefault",
                      "Not running BROWSER entry %zu: its program is empty or holds %%s", number);
            continue;
        }
        if (LaunchOne(entry.words)) {
            return RuntimeResult::kSuccess;
        }
    }
    return RuntimeResult::kLaunchFailed;
}
