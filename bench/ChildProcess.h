#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A program under measurement, started directly (posix_spawn, no shell) with standard input from
// /dev/null and standard output and error appended to one file (/dev/null to discard them).
class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is killed and reaped.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Returns an error text, empty on success.
    std::string start(const std::string& path, const std::vector<std::string>& args,
                      const std::string& outputPath);
    pid_t pid() const { return child; }
    // The exit status (as waitpid gives it) once the child has ended within the time-out.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    void kill();

private:
    pid_t child = -1;
    bool reaped = false;
};
