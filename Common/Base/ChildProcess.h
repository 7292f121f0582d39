#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// A program started as a child process (vfork and execve, no shell), for the tools, the benchmark
// and the process tests: its arguments and environment, where its standard streams go, an
// optional descriptor limit; then waiting for it with a time-out, killing it and reaping it.
//
// The child inherits no descriptor of the parent but its standard streams, and starts with the
// default action for SIGPIPE (so that a program that does not guard its writes shows it) and for
// every signal the parent catches. Every
// call made to set the child up is checked: a failure in the child, the execve included, reaches
// the parent through a close-on-exec pipe and makes start() fail with its error text. vfork
// makes the start as cheap as posix_spawn (the child borrows the parent's memory until execve;
// the benchmark's ready times include the start), and the child can still take a step that
// posix_spawn has no action for: the descriptor limit.
//
// One thread uses an object at a time; the destructor kills and reaps a child still running.
class ChildProcess {
public:
    // Where the child's standard output or standard error goes.
    enum class Output {
        kInherit,        // the parent's own stream
        kDiscard,        // /dev/null
        kFile,           // Options::outputPath (both streams share one open file)
        kStandardError,  // standard output only: to wherever standard error goes
        kPipe,           // a pipe the parent reads (both streams share one pipe)
    };

    struct Options {
        // "NAME=VALUE" entries that replace or extend the inherited environment.
        std::vector<std::string> environment;
        // Standard input from /dev/null, else the parent's.
        bool inputFromNull = false;
        Output standardOutput = Output::kInherit;
        Output standardError = Output::kInherit;
        // For Output::kFile: the file, created with fileMode when missing, appended to or
        // truncated.
        std::string outputPath;
        bool appendOutput = false;
        mode_t fileMode = 0600;
        // RLIMIT_NOFILE of the child, set before it starts.
        std::optional<rlimit> descriptorLimit;
    };

    // How the child ended.
    struct Ending {
        bool exited = false;  // by exit(), else by a signal
        int code = 0;         // the exit code when exited, else the signal number
        // As a shell reports it: the exit code, or 128 + the signal number.
        int shellStatus() const { return exited ? code : 128 + code; }
    };

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts path with args (path itself is the child's argv[0]). Returns an error text, empty
    // on success. One child per object.
    std::string start(const std::string& path, const std::vector<std::string>& args,
                      const Options& options);
    pid_t pid() const { return child; }
    // The ending once the child has ended (reaping it), without waiting.
    std::optional<Ending> poll();
    // Waits up to timeout for the child to end.
    std::optional<Ending> waitFor(std::chrono::milliseconds timeout);
    // Kills the child (SIGKILL) unless it has ended, and reaps it.
    Ending kill();
    // The read end of the output pipe (Output::kPipe), -1 without one. The object closes it.
    int outputPipe() const { return pipeRead; }
    // What arrives on the output pipe until the child closes it or the time-out passes.
    std::string readOutput(std::chrono::milliseconds timeout);
    // The text of a failure to reap the child, empty otherwise. The ending of a child that cannot
    // be reaped is unknown and given as exited with -1, which no program returns.
    const std::string& waitError() const { return reapError; }

private:
    void closePipe();

    pid_t child = -1;
    std::optional<Ending> ending;
    int pipeRead = -1;
    std::string reapError;
};
