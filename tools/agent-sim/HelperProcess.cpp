/*
 * Starts one child process and tracks it until it is reaped. A successful start leaves a positive
 * pid; poll, waitFor and kill then work towards a single stored ending, which the first successful
 * reap fills and later calls return unchanged. waitFor is a loop around poll, and both kill and
 * the destructor look at the same two fields before they act.
 */
#include "tools/agent-sim/HelperProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

HelperProcess::Ending EndingOf(int status) {
    HelperProcess::Ending ending;
    if (WIFEXITED(status)) {
        ending.exited = true;
        ending.code = WEXITSTATUS(status);
    } else {
        ending.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return ending;
}

// The inherited environment with each "NAME=VALUE" of extra replacing an entry of that NAME.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        merged.emplace_back(*entry);
    }
    for (const std::string& assignment : extra) {
        // The name keeps its '=', so "PATH=/x" removes "PATH=/bin" but leaves "PATHS=1". Of two
        // entries with the same name in extra, the later wins.
        const std::string name = assignment.substr(0, assignment.find('=') + 1);
        std::erase_if(merged, [&](const std::string& e) { return e.starts_with(name); });
        merged.push_back(assignment);
    }
    return merged;
}

// The pointers borrow the strings' buffers, so texts must outlive them unchanged; the closing null
// marks the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

HelperProcess::~HelperProcess() {
    if (pid > 0 && !ending) {
        kill();
    }
}

std::string HelperProcess::start(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
    std::vector<std::string> argvTexts{path};
    argvTexts.insert(argvTexts.end(), args.begin(), args.end());
    std::vector<std::string> envTexts = MergedEnvironment(env);
    std::vector<char*> argv = Pointers(argvTexts);
    std::vector<char*> envp = Pointers(envTexts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int error = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // A failed spawn leaves pid unspecified; -1 makes poll, kill and the destructor pass over
        // it.
        pid = -1;
        return std::strerror(error);
    }
    return {};
}

std::optional<HelperProcess::Ending> HelperProcess::poll() {
    // After the reap the system may reuse the pid, so it must not be waited for again.
    if (ending || pid <= 0) {
        return ending;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        ending = EndingOf(status);
    }
    return ending;
}

std::optional<HelperProcess::Ending> HelperProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This last look catches a child that ended during the final sleep.
    return poll();
}

HelperProcess::Ending HelperProcess::kill() {
    // Polling first keeps the real ending of a child that has already exited. The pid check
    // matters because kill with -1 would signal every process the caller may signal.
    if (!poll() && pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        ending = EndingOf(status);
    }
    return ending.value_or(Ending{});
}
