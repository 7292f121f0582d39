// The child-process library against /bin/sh: what the child gets (arguments, environment,
// streams, descriptors, limits, signal actions), how its ending is reported, and failures to start.

#include "Common/Base/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Output = ChildProcess::Output;

namespace {

constexpr const char* kShell = "/bin/sh";

// The usual start for a test that reads output; tests copy the result and change single fields,
// the rest keeping their defaults.
ChildProcess::Options Piped() {
    ChildProcess::Options options;
    options.standardOutput = Output::kPipe;
    options.standardError = Output::kPipe;
    return options;
}

// What `sh -c script` writes to the pipe, once it has ended.
std::string OutputOf(const std::string& script, const ChildProcess::Options& options = Piped()) {
    // EXPECT is used here, not ASSERT, because a fatal assertion returns without a value and so
    // cannot stand in a function that returns a string.
    ChildProcess child;
    EXPECT_EQ(child.start(kShell, {"-c", script}, options), "") << script;
    // Reading comes before waiting: a child that fills the pipe blocks until it is read, and would
    // not end within the wait.
    const std::string output = child.readOutput(5s);
    EXPECT_TRUE(child.waitFor(5s)) << script;
    return output;
}

// A file that cannot be opened reads as an empty string, so the caller's comparison with the
// expected text fails.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ChildProcess, PassesTheArgumentsAndMergesTheEnvironment) {
    ::setenv("CHILD_TEST_KEPT", "kept", 1);
    ::setenv("CHILD_TEST_REPLACED", "old", 1);
    ChildProcess::Options options = Piped();
    options.environment = {"CHILD_TEST_REPLACED=new", "CHILD_TEST_ADDED=added"};
    ChildProcess child;
    // After the script, "sh" becomes $0 and "one two" becomes $1; the space inside shows that the
    // argument is not split.
    ASSERT_EQ(child.start(kShell,
                          {"-c",
                           "printf '%s|%s|%s|%s|' \"$1\" \"$CHILD_TEST_KEPT\" "
                           "\"$CHILD_TEST_REPLACED\" \"$CHILD_TEST_ADDED\"; "
                           "env | grep -c '^CHILD_TEST_REPLACED='",
                           "sh", "one two"},
                          options),
              "");
    // The final 1 is grep's count of CHILD_TEST_REPLACED entries: if the old value were passed
    // beside the new one, it would be 2.
    EXPECT_EQ(child.readOutput(5s), "one two|kept|new|added|1\n");
    ::unsetenv("CHILD_TEST_KEPT");
    ::unsetenv("CHILD_TEST_REPLACED");
}

TEST(ChildProcess, ReportsAnExitCodeOrTheSignalThatEndedTheChild) {
    struct Case {
        const char* script;
        bool exited;
        int code;
        int shellStatus;
    };
    // In the last case $$ is the shell's own pid, so the shell ends by the signal: code is the
    // bare signal number (15 on Linux) and shellStatus() is 128 + 15 = 143, as a shell would
    // report it in $?.
    const Case cases[] = {
        {"exit 0", true, 0, 0},
        {"exit 3", true, 3, 3},
        {"exit 255", true, 255, 255},
        {"kill -TERM $$", false, SIGTERM, 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        ChildProcess child;
        ASSERT_EQ(child.start(kShell, {"-c", c.script}, {}), "") << c.script;
        const auto ending = child.waitFor(5s);
        ASSERT_TRUE(ending) << c.script;
        EXPECT_EQ(ending->exited, c.exited) << c.script;
        EXPECT_EQ(ending->code, c.code) << c.script;
        EXPECT_EQ(ending->shellStatus(), c.shellStatus) << c.script;
        EXPECT_EQ(child.waitError(), "");
    }
}

TEST(ChildProcess, WaitingEndsAtTheTimeOutAndKillReapsTheChild) {
    pid_t pid = -1;
    {
        ChildProcess child;
        // With exec, sleep takes over the shell's process, so the pid is that of sleep itself and
        // the kill leaves no grandchild behind.
        ASSERT_EQ(child.start(kShell, {"-c", "exec sleep 30"}, {}), "");
        pid = child.pid();
        const auto started = std::chrono::steady_clock::now();
        // An empty result means still running: neither the time-out nor the poll ends the child.
        // The 2 s bound below is loose for slow machines, yet far from the 30 s of the sleep.
        EXPECT_FALSE(child.waitFor(100ms));
        EXPECT_FALSE(child.poll());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        const ChildProcess::Ending ending = child.kill();
        EXPECT_FALSE(ending.exited);
        EXPECT_EQ(ending.code, SIGKILL);
        EXPECT_EQ(child.kill().code, SIGKILL) << "a second kill reports the same ending";
    }
    {
        ChildProcess child;
        ASSERT_EQ(child.start(kShell, {"-c", "exec sleep 30"}, {}), "");
        pid = child.pid();
    }
    // The destructor killed and reaped the child: it is no longer a child of this process.
    int status = 0;
    // With WNOHANG a running child would give 0 and an unreaped one its pid; only a pid that is no
    // child of this process gives -1 with ECHILD.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, SendsTheStreamsWhereTheOptionsSay) {
    ChildProcess::Options toError;
    // Standard output follows standard error into the pipe, so both lines arrive in the order they
    // were written.
    toError.standardOutput = Output::kStandardError;
    toError.standardError = Output::kPipe;
    EXPECT_EQ(OutputOf("echo out; echo err >&2", toError), "out\nerr\n");

    ChildProcess::Options fromNull = Piped();
    fromNull.inputFromNull = true;
    // Here /proc/self is the readlink process, which inherits its standard input from the shell.
    EXPECT_EQ(OutputOf("readlink /proc/self/fd/0", fromNull), "/dev/null\n");

    ChildProcess::Options discarded;
    discarded.standardOutput = Output::kDiscard;
    discarded.standardError = Output::kPipe;
    EXPECT_EQ(OutputOf("echo gone; echo kept >&2", discarded), "kept\n");

    // A writable array, because mkdtemp replaces the X's in place.
    char folder[] = "/tmp/child_process_test_XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    ChildProcess::Options file;
    file.standardOutput = Output::kFile;
    file.standardError = Output::kFile;
    file.outputPath = std::string(folder) + "/out.log";
    // With both streams in the file nothing reaches the pipe, hence the empty output. The next
    // run, without appendOutput, must drop these two lines.
    EXPECT_EQ(OutputOf("echo one; echo two >&2", file), "");
    EXPECT_EQ(OutputOf("echo three", file), "");
    EXPECT_EQ(ReadFile(file.outputPath), "three\n") << "truncated";
    file.appendOutput = true;
    EXPECT_EQ(OutputOf("echo four >&2", file), "");
    EXPECT_EQ(ReadFile(file.outputPath), "three\nfour\n") << "appended";
    struct stat info {};
    ASSERT_EQ(::stat(file.outputPath.c_str(), &info), 0);
    // The mask removes the file-type bits; what remains must be read and write for the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    // The file goes first, as rmdir removes only an empty folder.
    std::remove(file.outputPath.c_str());
    ::rmdir(folder);
}

TEST(ChildProcess, TheChildGetsNoOtherDescriptorTheDefaultSigpipeAndItsLimit) {
    const int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec
    ASSERT_GE(leaked, 0);
    // The shell looks in its own descriptor table, under $$, for the number that is open in the
    // parent.
    const std::string probe =
        "[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo open || echo closed";
    EXPECT_EQ(OutputOf(probe), "closed\n");
    EXPECT_EQ(::close(leaked), 0) << "the parent's own descriptor stays open";

    // An ignored SIGPIPE would be inherited through execve.
    const auto previous = ::signal(SIGPIPE, SIG_IGN);
    ChildProcess child;
    // If the signal were still ignored, kill would have no effect and the shell would go on to
    // exit 0, which the checks below would see as a normal exit.
    ASSERT_EQ(child.start(kShell, {"-c", "kill -PIPE $$; exit 0"}, {}), "");
    const auto ending = child.waitFor(5s);
    EXPECT_EQ(::signal(SIGPIPE, previous), SIG_IGN) << "the parent's own action stays";
    ASSERT_TRUE(ending);
    EXPECT_FALSE(ending->exited);
    EXPECT_EQ(ending->code, SIGPIPE);

    ChildProcess::Options limited = Piped();
    // The soft limit comes first, then the hard one; ulimit -Sn and -Hn print them in that order.
    limited.descriptorLimit = rlimit{32, 64};
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    EXPECT_EQ(OutputOf("ulimit -Sn; ulimit -Hn", limited), "32\n64\n");
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, own.rlim_cur) << "the parent's own limit stays";
}

TEST(ChildProcess, FailuresToStartAreReported) {
    ChildProcess missing;
    // The error text comes back from start() itself, not as an exit code that the caller would
    // have to interpret.
    EXPECT_EQ(missing.start("/nonexistent/program", {}, {}), "No such file or directory");
    EXPECT_TRUE(missing.poll()) << "the failed child is reaped";

    ChildProcess notExecutable;
    EXPECT_EQ(notExecutable.start("/dev/null", {}, {}), "Permission denied");

    ChildProcess noFolder;
    ChildProcess::Options file;
    file.standardError = Output::kFile;
    file.outputPath = "/nonexistent/folder/out.log";
    EXPECT_EQ(noFolder.start(kShell, {"-c", "exit 0"}, file),
              "/nonexistent/folder/out.log: No such file or directory");
    EXPECT_EQ(noFolder.pid(), -1);

    ChildProcess twice;
    ASSERT_EQ(twice.start(kShell, {"-c", "exit 0"}, {}), "");
    // The refused second start must leave the first child alone, which the wait below can still
    // collect.
    EXPECT_EQ(twice.start(kShell, {"-c", "exit 0"}, {}), "a child was started already");
    EXPECT_TRUE(twice.waitFor(5s));
}

// Set by the handler below when it runs in another process than the one that installed it: in a
// vfork child, which shares that process's memory.
volatile sig_atomic_t g_handlerRanInChild = 0;
// Set before the handler is installed, so the handler never compares with the initial 0.
pid_t g_installedIn = 0;

// A vfork child has a pid of its own although it shares the memory, so getpid tells the two apart.
// It may also be called in a signal handler.
void NoteWhereTheHandlerRuns(int) {
    if (::getpid() != g_installedIn) {
        g_handlerRanInChild = 1;
    }
}

// The experiment of the test below, in a process and process group of its own so that its
// signals hit nothing else. Exit 0: the handler never ran in a child; 1: it did; 2: no child
// started.
[[noreturn]] void SignalChildrenWhileTheyStart() {
    ::setpgid(0, 0);
    g_installedIn = ::getpid();
    struct sigaction action {};
    action.sa_handler = NoteWhereTheHandlerRuns;
    ::sigaction(SIGUSR1, &action, nullptr);
    std::atomic<bool> done{false};
    // Signal 0 as target means the whole process group: this process and a child just being
    // started. The short pause gives many chances to hit the brief time between vfork and execve.
    std::thread sender([&done] {
        while (!done) {
            ::kill(0, SIGUSR1);
            std::this_thread::sleep_for(20us);
        }
    });
    int started = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends early once the handler has run in a child, and after 10 s at the latest, well within
    // the 30 s that the test waits.
    for (int i = 0;
         i < 300 && g_handlerRanInChild == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
        ChildProcess child;
        if (child.start("/bin/true", {}, {}).empty()) {
            ++started;
            // The ending is not checked, since SIGUSR1 may kill the child by its default action.
            child.waitFor(5s);
        }
    }
    done = true;
    sender.join();
    ::_exit(g_handlerRanInChild != 0 ? 1 : started > 0 ? 0 : 2);
}

// A signal that reaches the child between vfork and execve stays pending, blocked, until the
// child puts the caller's mask back: it must then meet the default action, never a handler of
// the parent running on the parent's memory.
TEST(ChildProcess, AHandlerOfTheParentNeverRunsInTheChild) {
    const pid_t experiment = ::fork();
    ASSERT_GE(experiment, 0);
    if (experiment == 0) {
        // Does not return: it leaves through _exit, so the forked copy neither runs the remaining
        // tests nor flushes output buffers inherited from the parent.
        SignalChildrenWhileTheyStart();
    }
    int status = 0;
    pid_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polling instead of a blocking waitpid keeps a hanging experiment from hanging the test run.
    while ((done = ::waitpid(experiment, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (done == 0) {
        ::kill(experiment, SIGKILL);
        ::waitpid(experiment, &status, 0);
        FAIL() << "the experiment did not end within 30 s";
    }
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 2) << "no child started";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a handler of the parent ran in a child";
}

}  // namespace
