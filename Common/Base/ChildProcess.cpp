#include "Common/Base/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <thread>
#include <utility>

#include "Common/Base/CloseRange.h"

extern char** environ;

namespace {

using Output = ChildProcess::Output;

ChildProcess::Ending EndingOf(int status) {
    ChildProcess::Ending ending;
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
        const std::string name = assignment.substr(0, assignment.find('=') + 1);
        std::erase_if(merged, [&](const std::string& e) { return e.starts_with(name); });
        merged.push_back(assignment);
    }
    return merged;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// The error text of a failed step; a failed execve says only why, as posix_spawn does.
std::string ErrorText(const char* step, int error) {
    return *step == '\0' ? std::strerror(error) : std::string(step) + ": " + std::strerror(error);
}

// fd itself when it is above the standard streams, else a close-on-exec copy of it above them
// (fd is closed): the child moves its streams to 0, 1 and 2, which must not overwrite a
// descriptor it still needs. -1 when fd is -1 or the copy fails (errno says why).
int AboveStandardStreams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    const int error = errno;
    ::close(fd);
    errno = error;
    return copy;
}

// A descriptor of the parent, closed when the object goes.
class Descriptor {
public:
    explicit Descriptor(int value = -1) : fd(value) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    int release() { return std::exchange(fd, -1); }
    void reset(int value = -1) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = value;
    }

private:
    int fd;
};

// Everything the child needs between vfork and execve, prepared by the parent: the child shares
// the parent's memory and makes only system calls (its descriptor table, signal actions and
// limits are its own), so it allocates nothing and changes no object of the parent.
struct Setup {
    std::vector<std::string> argvTexts;
    std::vector<std::string> envTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int input = -1;   // descriptor for standard input, -1 to keep the parent's
    int output = -1;  // for standard output, -1 to keep it
    int error = -1;   // for standard error, -1 to keep it
    bool outputToError = false;
    std::optional<rlimit> descriptorLimit;
    // The caller's signal mask: every signal is blocked across vfork, so no handler of the
    // parent runs in the child on the parent's memory; the child puts the parent's handlers
    // back to their defaults, then restores this mask before execve.
    sigset_t callerMask{};
};

// Reports errno to the parent through the status pipe and ends the child.
[[noreturn]] void FailInChild(int status, int step) {
    const int codes[2] = {step, errno};
    [[maybe_unused]] const ssize_t written = ::write(status, codes, sizeof codes);
    ::_exit(127);
}

// The steps of the child that can fail, in the order it takes them; the parent's error text names
// the step from kChildSteps.
enum ChildStep : int { kDup2, kSignalReset, kSetrlimit, kSigprocmask, kExecve };
constexpr const char* kChildSteps[] = {"dup2", "sigaction", "setrlimit", "sigprocmask", ""};

// Gives every signal the parent catches its default action again, and SIGPIPE too (a parent
// that writes to sockets ignores it, and an ignored signal stays ignored across execve). A
// signal that reached the child while all were blocked is delivered when the caller's mask
// comes back, before execve: a handler of the parent must not be what runs then, on the
// parent's memory. Signals the C library keeps for itself refuse the change and stay as they
// are. Only system calls.
bool ResetSignalsInChild() {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) {
            continue;
        }
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) != 0) {
            continue;
        }
        const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                            (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
        if ((caught || sig == SIGPIPE) && ::sigaction(sig, &defaults, nullptr) != 0 &&
            errno != EINVAL) {
            return false;
        }
    }
    return true;
}

[[noreturn]] void RunChild(const Setup& setup, int status) {
    if ((setup.input >= 0 && ::dup2(setup.input, STDIN_FILENO) < 0) ||
        (setup.output >= 0 && ::dup2(setup.output, STDOUT_FILENO) < 0) ||
        (setup.error >= 0 && ::dup2(setup.error, STDERR_FILENO) < 0) ||
        (setup.outputToError && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)) {
        FailInChild(status, kDup2);
    }
    // Every other descriptor goes but the status pipe, which execve closes.
    CloseDescriptorRange(STDERR_FILENO + 1, status - 1);
    CloseDescriptorRange(status + 1, INT_MAX);
    if (!ResetSignalsInChild()) {
        FailInChild(status, kSignalReset);
    }
    if (setup.descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &*setup.descriptorLimit) != 0) {
        FailInChild(status, kSetrlimit);
    }
    if (::sigprocmask(SIG_SETMASK, &setup.callerMask, nullptr) != 0) {
        FailInChild(status, kSigprocmask);
    }
    ::execve(setup.argv[0], setup.argv.data(), setup.envp.data());
    FailInChild(status, kExecve);
}

// Opens the descriptors the options ask for; an error text on failure.
std::string OpenStreams(const ChildProcess::Options& options, Setup& setup, Descriptor& null,
                        Descriptor& file, Descriptor& pipeRead, Descriptor& pipeWrite) {
    const auto uses = [&](Output kind) {
        return options.standardOutput == kind || options.standardError == kind;
    };
    if (options.inputFromNull || uses(Output::kDiscard)) {
        null.reset(AboveStandardStreams(::open("/dev/null", O_RDWR | O_CLOEXEC)));
        if (null.get() < 0) {
            return ErrorText("/dev/null", errno);
        }
    }
    if (uses(Output::kFile)) {
        const int flags =
            O_WRONLY | O_CREAT | O_CLOEXEC | (options.appendOutput ? O_APPEND : O_TRUNC);
        file.reset(
            AboveStandardStreams(::open(options.outputPath.c_str(), flags, options.fileMode)));
        if (file.get() < 0) {
            return ErrorText(options.outputPath.c_str(), errno);
        }
    }
    if (uses(Output::kPipe)) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return ErrorText("pipe2", errno);
        }
        pipeRead.reset(ends[0]);
        pipeWrite.reset(AboveStandardStreams(ends[1]));
        if (pipeWrite.get() < 0) {
            return ErrorText("fcntl", errno);
        }
    }
    const auto target = [&](Output kind) {
        switch (kind) {
            case Output::kDiscard:
                return null.get();
            case Output::kFile:
                return file.get();
            case Output::kPipe:
                return pipeWrite.get();
            case Output::kInherit:
            case Output::kStandardError:
                break;
        }
        return -1;
    };
    setup.input = options.inputFromNull ? null.get() : -1;
    setup.output = target(options.standardOutput);
    setup.error = target(options.standardError);
    setup.outputToError = options.standardOutput == Output::kStandardError;
    setup.descriptorLimit = options.descriptorLimit;
    return {};
}

// Reads the child's report from the status pipe: empty when execve succeeded.
std::string ChildReport(int status) {
    int codes[2] = {0, 0};
    ssize_t got = 0;
    do {
        got = ::read(status, codes, sizeof codes);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return ErrorText("read", errno);
    }
    if (got == 0) {
        return {};
    }
    if (got != static_cast<ssize_t>(sizeof codes) || codes[0] < 0 ||
        codes[0] >= static_cast<int>(std::size(kChildSteps))) {
        return "the child failed before execve";
    }
    return ErrorText(kChildSteps[codes[0]], codes[1]);
}

}  // namespace

ChildProcess::~ChildProcess() {
    if (child > 0 && !ending) {
        kill();
    }
    closePipe();
}

std::string ChildProcess::start(const std::string& path, const std::vector<std::string>& args,
                                const Options& options) {
    if (child > 0) {
        return "a child was started already";
    }
    Setup setup;
    setup.argvTexts.push_back(path);
    setup.argvTexts.insert(setup.argvTexts.end(), args.begin(), args.end());
    setup.envTexts = MergedEnvironment(options.environment);
    setup.argv = Pointers(setup.argvTexts);
    setup.envp = Pointers(setup.envTexts);

    Descriptor null, file, readEnd, writeEnd;
    if (std::string error = OpenStreams(options, setup, null, file, readEnd, writeEnd);
        !error.empty()) {
        return error;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return ErrorText("pipe2", errno);
    }
    Descriptor statusRead(ends[0]), statusWrite(AboveStandardStreams(ends[1]));
    if (statusWrite.get() < 0) {
        return ErrorText("fcntl", errno);
    }
    sigset_t all;
    ::sigfillset(&all);
    if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &setup.callerMask); error != 0) {
        return ErrorText("pthread_sigmask", error);
    }
    const pid_t forked = ::vfork();
    const int forkError = errno;
    if (forked == 0) {
        RunChild(setup, statusWrite.get());
    }
    // Restoring a mask read a moment ago cannot fail.
    ::pthread_sigmask(SIG_SETMASK, &setup.callerMask, nullptr);
    if (forked < 0) {
        return ErrorText("vfork", forkError);
    }
    child = forked;
    statusWrite.reset();
    writeEnd.reset();
    pipeRead = readEnd.release();
    std::string report = ChildReport(statusRead.get());
    if (!report.empty()) {
        kill();
    }
    return report;
}

std::optional<ChildProcess::Ending> ChildProcess::poll() {
    if (ending || child <= 0) {
        return ending;
    }
    int status = 0;
    pid_t reaped = 0;
    do {
        reaped = ::waitpid(child, &status, WNOHANG);
    } while (reaped < 0 && errno == EINTR);
    if (reaped == child) {
        ending = EndingOf(status);
    } else if (reaped < 0) {
        reapError = ErrorText("waitpid", errno);
        ending = Ending{true, -1};
    }
    return ending;
}

std::optional<ChildProcess::Ending> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!poll() && child > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return poll();
}

ChildProcess::Ending ChildProcess::kill() {
    if (!poll() && child > 0) {
        // ESRCH cannot happen to a child not yet reaped; any other failure shows in waitpid.
        ::kill(child, SIGKILL);
        int status = 0;
        pid_t reaped = 0;
        do {
            reaped = ::waitpid(child, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        if (reaped == child) {
            ending = EndingOf(status);
        } else {
            reapError = ErrorText("waitpid", errno);
            ending = Ending{true, -1};
        }
    }
    return ending.value_or(Ending{true, -1});
}

std::string ChildProcess::readOutput(std::chrono::milliseconds timeout) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto now = std::chrono::steady_clock::now(); pipeRead >= 0 && now < deadline;
         now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        pollfd ready{pipeRead, POLLIN, 0};
        const int events = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (events < 0 && errno != EINTR) {
            break;
        }
        if (events <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::read(pipeRead, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            closePipe();
            break;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return received;
}

void ChildProcess::closePipe() {
    if (pipeRead >= 0) {
        ::close(pipeRead);
        pipeRead = -1;
    }
}
