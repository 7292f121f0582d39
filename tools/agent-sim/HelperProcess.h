#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// The helper as a child process: started directly (posix_spawn, no shell) with stdin from
// /dev/null, its standard output sent to standard error (so that only the simulator's own lines
// reach standard output) and standard error inherited, so that the helper's log shows.
class HelperProcess {
public:
    // How the child ended: an exit code 0..255, or the signal that killed it.
    struct Ending {
        bool exited = false;
        int code = 0;  // exit code when exited, else the signal number
    };

    HelperProcess() = default;
    // A child still running is killed and reaped.
    ~HelperProcess();
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    // Starts path with args; env entries "NAME=VALUE" replace or extend the inherited environment.
    // Returns an error text, empty on success.
    std::string start(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>& env);
    // The ending when the child has ended (reaping it), without waiting.
    std::optional<Ending> poll();
    // Waits up to timeout for the child to end.
    std::optional<Ending> waitFor(std::chrono::milliseconds timeout);
    // Kills the child (SIGKILL) and reaps it.
    Ending kill();

private:
    pid_t pid = -1;
    std::optional<Ending> ending;
};
