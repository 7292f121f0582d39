#pragma once

// The built helper as a process, for the tests that drive it from outside: start it with the
// agent's port (optionally with a changed environment and a lower descriptor limit), wait for its
// exit, read its log, its resident size and its listening sockets, and play the agent on its
// channel.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/Base/ChildProcess.h"
#include "platform/BrowserMessages.h"
#include "tools/agent-sim/AgentChannel.h"

namespace helper_process {

// A test that says `using namespace helper_process;` has the time literals and these names at hand.
using namespace std::chrono_literals;
using Status = AgentChannel::Status;
inline constexpr std::uint16_t kHelperPort = 29786;

struct HelperOptions {
    // "NAME=VALUE" entries that replace or extend the inherited environment.
    std::vector<std::string> env;
    // RLIMIT_NOFILE (soft and hard) of the helper, set in the child before it starts.
    std::optional<rlim_t> maxDescriptors;
    // A lower soft limit beside maxDescriptors, as a desktop session hands out.
    std::optional<rlim_t> softDescriptors;
    // Standard error (the log) into a pipe that the test reads through Helper::logPipe(), or
    // leaves unread, instead of a file.
    bool logToPipe = false;
};

// True when EBH_TEST_HELPER_UNDER_WINE is set: the helper under test is the Windows one, run by
// Wine (tests/windows), and a test states where Wine's behaviour differs.
bool HelperRunsUnderWine();
// A wait for the helper, longer under Wine: there every start and answer goes through Wine's
// server, which the other Wine tests of the pass share, so a busy machine slows it several times.
std::chrono::milliseconds WineSlack(std::chrono::milliseconds timeout);

HelperOptions WithEnv(std::vector<std::string> env);

// The built helper (or the program in EBH_TEST_HELPER), started with the given arguments; its
// standard error goes to a file. The child inherits no descriptor of the test but standard input
// and output.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& args, const HelperOptions& options = {});
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // The exit status once the process ends within the time (128 + signal when killed).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // The log so far, once the helper's log thread has written out what it had queued (the file
    // has stopped growing for 30 ms; at most 2 s). Empty when the log goes to a pipe.
    std::string log() const;
    // The read end of the log's pipe (HelperOptions::logToPipe), -1 without one.
    int logPipe() const { return process.outputPipe(); }
    pid_t processId() const { return process.pid(); }
    // The number of descriptors the process holds open, from /proc/<pid>/fd; 0 once it is gone.
    std::size_t openDescriptors() const;
    // The soft limit on open descriptors ("Max open files" in /proc/<pid>/limits); empty once
    // the process is gone.
    std::optional<long> softDescriptorLimit() const;
    // VmRSS from /proc/<pid>/status, in KiB; empty once the process is gone.
    std::optional<long> residentKiB() const;
    // Waits up to timeout for what to appear in the log; whether it did.
    bool waitForLog(const std::string& what, std::chrono::milliseconds timeout) const;
    // The TCP sockets the process listens on, as "address:port" ("[address]:port" for IPv6),
    // from its socket descriptors and /proc/net/tcp and /proc/net/tcp6.
    std::vector<std::string> listeningAddresses() const;

private:
    ChildProcess process;
    std::string logPath;
};

std::optional<CBrowserResult> NextResult(AgentChannel& agent,
                                         std::chrono::milliseconds timeout = 5s);

// How often what stands in text.
std::size_t Count(const std::string& text, const std::string& what);

// Lets this process, and the helpers it starts, open as many descriptors as its hard limit
// allows; returns the new soft limit.
rlim_t RaiseDescriptorLimit();

// Binds 127.0.0.1:port the way a listener does; -1 when the port is held. The caller closes it.
int BindLoopback(std::uint16_t port, bool listening);

// The fixed port is shared with other runs of the suite on this machine: wait until it is free.
bool WaitForFreePort(std::chrono::milliseconds timeout = 20s);

// One browser operation as a whole frame, ready for AgentChannel::writeRaw.
std::string Operation(std::int32_t command, const std::string& url = "");

// A connected loopback TCP socket to port, or -1.
int ConnectLoopback(std::uint16_t port, bool nonBlocking = false);

// One HTTP/1.1 request on a fresh connection that asks to be closed; the whole answer once the
// peer closes, or what arrived until the time-out. Also reports how long it took.
std::string Fetch(const std::string& target, std::chrono::milliseconds timeout,
                  std::chrono::microseconds* took = nullptr);

bool IsHealthAnswer(const std::string& answer);

// The helper started on a fresh agent channel, connected and ready (result 0 received).
class RunningHelper {
public:
    explicit RunningHelper(const HelperOptions& options = {});
    // Asserted by each test right after construction.
    bool isReady() const { return ready; }
    // Sends the agent's terminate command (-2); the helper's exit status once it ends within
    // exitWithin. A failure to send is a test failure.
    std::optional<int> terminate(std::chrono::milliseconds exitWithin = 5s);

    boost::system::error_code agentError;
    AgentChannel agent;
    std::optional<Helper> helper;

private:
    bool ready = false;
};

// A private folder with small browser programs; removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    // Writes a file in the folder and returns its path.
    std::string write(const std::string& name, const std::string& content, mode_t mode);
    // A browser program that appends each URL it is given, as one line, to record.
    std::string writeRecordingBrowser(const std::string& record);
    // A path in the folder that the test or a browser program creates later.
    std::string reserve(const std::string& name);
    static std::string read(const std::string& file);
    static bool exists(const std::string& file);

    std::string path;

private:
    std::vector<std::string> files;
};

// One row of the reliability table: "reliability: | a | b | ... |". The head of the table comes
// before the first row that a test program prints.
void PrintReliability(const std::vector<std::string>& cells);

std::string Fixed(double value, int decimals);

// The median and the largest of latencies, in milliseconds ("-" for none), for the table.
std::string MedianMax(std::vector<std::chrono::microseconds> values);

// For tests that bound the helper's resident size: AddressSanitizer keeps up to 256 MB of freed
// memory in quarantine, which would hide the helper's own growth; 16 MB keep the check of
// use-after-free while making the figure meaningful. The inherited options stay in force.
std::string AsanOptionsForMemoryBounds();

}  // namespace helper_process
