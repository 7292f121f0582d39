/*
 * Starts one program and sees to its end. After start, waitFor polls for the end and kill forces
 * it; whichever of them reaps the child sets reaped, so that its process id is not signalled or
 * waited for again. The destructor kills a child that neither has reaped.
 */
#include "bench/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

extern char** environ;

ChildProcess::~ChildProcess() {
    if (child > 0 && !reaped) {
        kill();
    }
}

std::string ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                                const std::string& outputPath) {
    std::vector<std::string> texts{path};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        // texts must be complete before pointers into it are taken, since a growing vector can
        // move its strings.
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, outputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Follows the open above, so both streams share one open file and one position in it.
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        child = -1;
        return std::strerror(error);
    }
    reaped = false;
    return {};
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (child <= 0 || reaped) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            reaped = true;
            return status;
        }
        // Checked after waitpid, so a time-out of 0 still looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ChildProcess::kill() {
    if (child <= 0 || reaped) {
        return;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    reaped = true;
}
