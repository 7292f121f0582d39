#include "platform/BrowserApi.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

#include "Common/Base/CloseRange.h"
#include "Common/Base/DescriptorLimit.h"
#include "Common/Base/LaunchableUrl.h"
#include "Common/Base/LogRateLimiter.h"
#include "platform/AppLogInternal.h"
#include "platform/BrowserApiInternal.h"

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
        CloseDescriptorRange(STDERR_FILENO + 1, errorPipe - 1);
        CloseDescriptorRange(errorPipe + 1, INT_MAX);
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

void LogCannotStart(const std::string& program, int error) {
    LOG_ERROR("BrowserApiLaunchDefault", "Cannot start '%s': %s", program.c_str(),
              std::strerror(error));
}

void LogCannotWait(const std::string& program, int error) {
    LOG_ERROR("BrowserApiLaunchDefault", "Cannot wait for '%s': %s", program.c_str(),
              std::strerror(error));
}

// Blocks until the child has ended; false, with errno set, when it cannot be waited for (for
// one, when this process ignores SIGCHLD and the system has reaped the child itself).
bool WaitForChild(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// A child still running when the launch returns is waited for here, so it never stays a zombie.
// The wait can only fail when this process ignores SIGCHLD, and then the system has reaped the
// child itself: nothing is left to do or to report. Nothing is logged from this thread either
// way, as the child may end while the process itself exits, the log already gone.
void ReapLater(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        WaitForChild(pid, status);
    }).detach();
}

// The execve arguments: pointers into words, which must outlive them; null-terminated.
std::vector<char*> ArgvOf(std::vector<std::string>& words) {
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return argv;
}

// A close-on-exec pipe through which the child reports a failed step. Both ends lie above the
// standard three, which the child replaces. 0, or the errno of the step that failed (nothing is
// left open then).
int OpenErrorPipe(int (&ends)[2]) {
    ends[0] = -1;
    ends[1] = -1;
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return errno;
    }
    for (int& end : ends) {
        if (end <= STDERR_FILENO) {
            const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            ::close(end);
            end = moved;
        }
    }
    if (ends[0] >= 0 && ends[1] >= 0) {
        return 0;
    }
    const int error = errno;
    for (const int end : ends) {
        if (end >= 0) {
            ::close(end);
        }
    }
    return error;
}

// Forks the child that execs file; the parent keeps only the read end of the error pipe (none
// when the fork fails). 0, or the errno of fork.
//
// fork rather than posix_spawn: the child must lower its descriptor limit before the exec,
// which posix_spawn cannot do. The child makes only async-signal-safe calls.
int StartChild(const char* file, char* const* argv, const int (&errorPipe)[2], pid_t& pid) {
    const std::uint64_t softLimit = InheritedDescriptorSoftLimit();
    pid = ::fork();
    if (pid == 0) {
        ::close(errorPipe[0]);
        RunChild(file, argv, errorPipe[1], softLimit);
    }
    const int forkError = errno;
    ::close(errorPipe[1]);
    if (pid < 0) {
        ::close(errorPipe[0]);
        return forkError;
    }
    return 0;
}

// What the child wrote before its exec, and closes the read end. End of file: the exec closed
// the pipe (nothing). A number: the step that failed, as errno.
std::optional<int> ReadChildReport(int readEnd) {
    int childError = 0;
    ssize_t got = 0;
    do {
        got = ::read(readEnd, &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    ::close(readEnd);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        return childError;
    }
    return std::nullopt;
}

// A command that exits within the launch window succeeded only with status 0; one still running
// when the window closes has started and is reaped later.
ResultCode JudgeWithinWindow(pid_t pid, const std::string& program) {
    const auto deadline = std::chrono::steady_clock::now() + kLaunchWindow;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return RuntimeResult::kSuccess;
            }
            LOG_ERROR("BrowserApiLaunchDefault", "'%s' failed with status %d", program.c_str(),
                      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return RuntimeResult::kLaunchFailed;
        }
        if (done < 0 && errno != EINTR) {
            LogCannotWait(program, errno);
            return RuntimeResult::kChildWaitFailed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ReapLater(pid);
            return RuntimeResult::kSuccess;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Starts one command and judges it within the launch window: 0, kLaunchFailed, or
// kChildWaitFailed when the started command cannot be waited for.
ResultCode LaunchOne(const std::vector<std::string>& words) {
    const std::string& program = words.front();
    const std::optional<std::string> file = ResolveProgram(program);
    if (!file) {
        LogCannotStart(program, ENOENT);
        return RuntimeResult::kLaunchFailed;
    }
    std::vector<std::string> copy = words;
    const std::vector<char*> argv = ArgvOf(copy);
    int errorPipe[2];
    pid_t pid = -1;
    int error = OpenErrorPipe(errorPipe);
    if (error == 0) {
        error = StartChild(file->c_str(), argv.data(), errorPipe, pid);
    }
    if (error != 0) {
        LogCannotStart(program, error);
        return RuntimeResult::kLaunchFailed;
    }
    if (const std::optional<int> childError = ReadChildReport(errorPipe[0])) {
        int status = 0;
        if (!WaitForChild(pid, status)) {
            LogCannotWait(program, errno);
        }
        LogCannotStart(program, *childError);
        return RuntimeResult::kLaunchFailed;
    }
    return JudgeWithinWindow(pid, program);
}

// Tried in this order without $BROWSER; only the first one found on PATH runs.
const std::vector<std::vector<std::string>>& FallbackCommands() {
    static const std::vector<std::vector<std::string>> kCommands = {
        {"xdg-open"}, {"gio", "open"}, {"sensible-browser"}, {"x-www-browser"}};
    return kCommands;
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
    if (!IsLaunchableUrl(url)) {
        LOG_ERROR("BrowserApiLaunchDefault", "Refusing to open a URL that is not absolute http(s)");
        return RuntimeResult::kLaunchRefused;
    }
    const char* browser = std::getenv("BROWSER");
    if (browser == nullptr || *browser == '\0') {
        for (const std::vector<std::string>& fallback : FallbackCommands()) {
            if (ResolveProgram(fallback.front())) {
                std::vector<std::string> words = fallback;
                words.push_back(url);
                return LaunchOne(words);
            }
        }
        LOG_ERROR("BrowserApiLaunchDefault",
                  "Cannot start a browser: none of xdg-open, gio, sensible-browser, "
                  "x-www-browser is on PATH");
        return RuntimeResult::kLaunchFailed;
    }
    ResultCode result = RuntimeResult::kLaunchFailed;
    std::size_t number = 0;
    for (const Entry& entry : ParseBrowserList(browser, url)) {
        ++number;
        if (!entry.runnable) {
            LOG_ERROR("BrowserApiLaunchDefault",
                      "Not running BROWSER entry %u: its program is empty or holds %%s",
                      LogCount(number));
            continue;
        }
        result = LaunchOne(entry.words);
        if (result == RuntimeResult::kSuccess) {
            return result;
        }
    }
    return result;
}
