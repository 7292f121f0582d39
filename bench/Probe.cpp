// The benchmark's measuring agent. Each subcommand measures one thing and prints its samples as
// "<figure> <value>" lines on standard output; `report` turns the collected lines into the table
// and the JSON file. bench/run.sh drives it; `bench-probe --help` lists the subcommands.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Base/ChildProcess.h"
#include "ProjectVersion.h"
#include "bench/AgentEnd.h"
#include "bench/Stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The request texts in Token and OpenIdleConnections and an error message in Token spell this port
// out, so a change has to reach them as well.
constexpr std::uint16_t kHelperPort = 29786;
// The usage text states this limit as 5 s.
constexpr milliseconds kStepTimeout{5000};

// The defaults named here (1000 connections, 10 idle seconds, 600 seconds of hold, the 5 s limit)
// are repeated from the code below and must be changed together with it.
const char* const kUsage =
    "usage: bench-probe <subcommand> [options]\n"
    "  ready   --helper PATH --baseline PATH [--runs N] [--log FILE]\n"
    "          ready time of the helper and of the baseline program, runs interleaved\n"
    "  token   --helper PATH [--runs N] [--log FILE]\n"
    "          token time to -3 at the agent and to the 302 at the client, and a loopback round\n"
    "          trip as its baseline\n"
    "  hold    --helper PATH --pid-file FILE [--log FILE] [--max-seconds S]\n"
    "          starts the helper, writes its pid once it is ready, and keeps it until SIGTERM\n"
    "          (or S seconds, default 600), then terminates it through the agent channel\n"
    "  memory  --helper PATH [--runs N] [--connections N] [--idle-seconds S] [--log FILE]\n"
    "          idle CPU time over S seconds (default 10) and resident sizes: idle, with N idle\n"
    "          keep-alive connections (default 1000), after they closed\n"
    "  ticks   --pid PID      utime+stime of PID in clock ticks, and the ticks per second\n"
    "  free-port              a TCP port on 127.0.0.1 that is free at the moment\n"
    "  report  --samples FILE --json FILE\n"
    "          prints the table of the collected samples and writes them as JSON\n"
    "  --help | --version     this text, or \"bench-probe <version>\"\n"
    "Every step waits at most 5 s; the helper's output goes to --log (default /dev/null).\n";

// The command line's options by name without the leading dashes: "--runs 20" is stored as "runs"
// with the text "20".
struct Options {
    std::map<std::string, std::string> values;

    std::string get(const std::string& name, const std::string& fallback = "") const {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    // The fallback stands in for a missing or empty value only. Text that is not a number becomes
    // 0 through atoi, and with 0 runs the measuring loops print nothing.
    int number(const std::string& name, int fallback) const {
        const std::string text = get(name);
        return text.empty() ? fallback : std::atoi(text.c_str());
    }
};

// A measured program's standard input from /dev/null, its output and errors appended to the log.
ChildProcess::Options LoggedTo(const std::string& log) {
    ChildProcess::Options options;
    options.inputFromNull = true;
    options.standardOutput = ChildProcess::Output::kFile;
    options.standardError = ChildProcess::Output::kFile;
    options.outputPath = log;
    // The runs of a subcommand share one log, so each must add to it rather than start it anew.
    options.appendOutput = true;
    options.fileMode = 0644;
    return options;
}

// Keeps the fraction, which a cast to whole milliseconds would cut off: 1250 microseconds give
// 1.25.
double MillisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The helper, started and past its readiness report, with the agent's end of its channel.
struct RunningHelper {
    // Declared before process, so it is destroyed after it, and its listening port exists before
    // start passes the number to the helper.
    AgentEnd agent;
    ChildProcess process;
    Clock::time_point spawned;
    Clock::time_point ready;

    // Empty text when the helper reported ready in time.
    std::string start(const std::string& helper, const std::string& log) {
        // Taken before the spawn, so the ready time includes the creation of the process.
        spawned = Clock::now();
        std::string error = process.start(helper, {std::to_string(agent.port())}, LoggedTo(log));
        if (!error.empty()) {
            return "spawn failed: " + error;
        }
        // One deadline covers both the connection and the report: a helper that connects after 2 s
        // has 3 s left to send its first frame.
        const auto deadline = spawned + kStepTimeout;
        if (!agent.accept(deadline)) {
            return "the helper did not connect to the agent";
        }
        const std::optional<std::string> frame = agent.readFrame(deadline);
        ready = Clock::now();
        // A payload without a result gives an empty optional, which also compares unequal to 0 and
        // so counts as a failure.
        if (!frame || AgentEnd::resultOf(*frame) != 0) {
            return "the helper did not report result 0";
        }
        return {};
    }

    // Sends browser command -2 and waits for the exit; kills the helper when it does not end.
    bool terminate() {
        // The outcome is judged by the exit alone: the process must end by itself with code 0
        // within another kStepTimeout.
        agent.writeFrame(0, "{\"browserCmd\":-2}");
        const std::optional<ChildProcess::Ending> ending = process.waitFor(kStepTimeout);
        if (!ending) {
            process.kill();
            return false;
        }
        return ending->exited && ending->code == 0;
    }
};

// Writes to standard error, so that the samples on standard output are not mixed with messages.
// The result, 1, becomes the exit code; wrong usage gives 2 instead.
int Fail(const std::string& what) {
    std::cerr << "bench-probe: " << what << "\n";
    return 1;
}

// Returns a connected, blocking socket that the caller must close, or -1 when the connection
// cannot be made.
int ConnectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    // Without this a small write could be held back until earlier data is acknowledged, which
    // would show up in the measured times.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One send has to take all the bytes; a partial one counts as a failure. MSG_NOSIGNAL turns a
// write to a closed connection into an error return, where SIGPIPE would end the probe.
bool SendAll(int fd, const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
}

// Reads from fd into text until it holds the end of an HTTP header, or the deadline passes.
bool ReadHeader(int fd, std::string& text, Clock::time_point deadline) {
    // Searches the whole text each time, so a blank line that is split over two reads is still
    // found. Bytes that came after the header stay in text.
    while (text.find("\r\n\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd waiting{fd, POLLIN, 0};
        // The check for 0 or less comes first, because poll would wait without limit on a negative
        // time-out.
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        char chunk[2048];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// Times the helper and the baseline in turn, so that a change in the machine's load during the
// runs touches both figures alike. A failed step ends the command, but samples already printed
// remain in the output.
int Ready(const Options& options) {
    const std::string helper = options.get("helper");
    const std::string baseline = options.get("baseline");
    const std::string log = options.get("log", "/dev/null");
    if (helper.empty() || baseline.empty()) {
        return Fail("ready needs --helper and --baseline");
    }
    const int runs = options.number("runs", 15);
    for (int run = 0; run < runs; ++run) {
        {
            // The block ends the helper's lifetime before the baseline starts, so the two are not
            // measured side by side.
            RunningHelper running;
            const std::string error = running.start(helper, log);
            if (!error.empty()) {
                return Fail(error);
            }
            // Printed before the helper is told to stop, so the shutdown is not part of the
            // figure.
            std::printf("ready_ms %.4f\n", MillisecondsBetween(running.spawned, running.ready));
            if (!running.terminate()) {
                return Fail("the helper did not exit with 0 on command -2");
            }
        }
        {
            AgentEnd agent;
            ChildProcess process;
            // The clock starts and stops at the same points as in RunningHelper::start, which
            // makes the two figures comparable.
            const Clock::time_point spawned = Clock::now();
            const std::string error =
                process.start(baseline, {std::to_string(agent.port())}, LoggedTo(log));
            if (!error.empty()) {
                return Fail("baseline spawn failed: " + error);
            }
            const auto deadline = spawned + kStepTimeout;
            std::optional<std::string> frame;
            if (agent.accept(deadline)) {
                frame = agent.readFrame(deadline);
            }
            const Clock::time_point ready = Clock::now();
            // The baseline gets no command and must end by itself. Its end is awaited only after
            // ready was taken, and its exit code is not looked at.
            if (!frame || AgentEnd::resultOf(*frame) != 0 || !process.waitFor(kStepTimeout)) {
                return Fail("the baseline program did not report result 0");
            }
            std::printf("ready_baseline_ms %.4f\n", MillisecondsBetween(spawned, ready));
        }
    }
    return 0;
}

// Receives on fd until size bytes are in received or the deadline passes; false when the peer
// closed or the connection failed first.
bool ReceiveUpTo(int fd, std::size_t size, Clock::time_point deadline, std::string& received) {
    while (received.size() < size && Clock::now() < deadline) {
        pollfd waiting{fd, POLLIN, 0};
        // Waits in slices of 100 ms, so the loop looks at the deadline again even when nothing
        // arrives. Reaching the deadline returns true with fewer bytes, so a caller that needs
        // them all must compare the size.
        if (::poll(&waiting, 1, 100) != 1) {
            continue;
        }
        char chunk[2048];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            return false;
        }
        received.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

// One loopback round trip on a fresh connection: the request's bytes out, as many back from an
// echoing thread, timed from the first byte sent to the last byte received.
std::optional<double> LoopbackRoundTrip(const std::string& request) {
    AgentEnd listener;  // only its listening socket is used, through accept below
    std::thread echo([&listener, size = request.size()] {
        if (!listener.accept(Clock::now() + kStepTimeout)) {
            return;
        }
        const int fd = listener.connection();
        std::string received;
        if (ReceiveUpTo(fd, size, Clock::now() + kStepTimeout, received)) {
            SendAll(fd, received);
        }
    });
    std::optional<double> elapsed;
    // The listener's queue takes the connection even if the echoing thread has not called accept
    // yet, so the order of the two threads does not matter.
    const int fd = ConnectLoopback(listener.port());
    if (fd >= 0) {
        // Taken after the connection is made, so the TCP handshake is left out, as it is in Token.
        const Clock::time_point sent = Clock::now();
        std::string received;
        if (SendAll(fd, request)) {
            ReceiveUpTo(fd, request.size(), sent + kStepTimeout, received);
        }
        // A short answer, after a close or a time-out, gives no figure rather than a wrong one.
        if (received.size() == request.size()) {
            elapsed = MillisecondsBetween(sent, Clock::now());
        }
        ::close(fd);
    }
    // The thread uses listener by reference, so it has to end before this function returns. When
    // the connection failed, this waits until accept times out in the thread.
    echo.join();
    return elapsed;
}

// Measures one token request from the moment it is sent to two separate ends: the result frame on
// the agent's channel and the complete response header at the client. Both figures of a run are
// printed only when both answers have passed their checks.
int Token(const Options& options) {
    const std::string helper = options.get("helper");
    const std::string log = options.get("log", "/dev/null");
    if (helper.empty()) {
        return Fail("token needs --helper");
    }
    const int runs = options.number("runs", 15);
    for (int run = 0; run < runs; ++run) {
        // The run number makes each token different, so the check below ties the agent's frame to
        // this run's request.
        const std::string token = "BenchToken" + std::to_string(run) + "x7Qm2Zp4Lr9Vt";
        // The return URL is percent-encoded so that its colon and slashes stay part of the query
        // value.
        const std::string request = "GET /api/sso/" + token +
                                    "?return=https%3A%2F%2Fapp.example%2Fdone HTTP/1.1\r\n"
                                    "Host: 127.0.0.1:29786\r\n\r\n";
        // Each run needs a helper of its own, because the token route stops the local server once
        // it has answered.
        RunningHelper running;
        const std::string error = running.start(helper, log);
        if (!error.empty()) {
            return Fail(error);
        }
        const int fd = ConnectLoopback(kHelperPort);
        if (fd < 0) {
            return Fail("cannot connect to 127.0.0.1:29786");
        }
        // The connection already exists here, so neither figure includes the time to set it up.
        const Clock::time_point sent = Clock::now();
        if (!SendAll(fd, request)) {
            ::close(fd);
            return Fail("cannot send the token request");
        }
        // Both answers are awaited together, each timed when it is complete.
        std::optional<Clock::time_point> atAgent;
        std::optional<Clock::time_point> atClient;
        std::string response;
        std::optional<std::string> frame;
        const auto deadline = sent + kStepTimeout;
        while ((!atAgent || !atClient) && Clock::now() < deadline) {
            pollfd waiting[2] = {{running.agent.connection(), POLLIN, 0}, {fd, POLLIN, 0}};
            // At most 100 ms pass before the deadline is looked at again. A time-out and an
            // interrupted wait are handled alike: try again.
            if (::poll(waiting, 2, 100) <= 0) {
                continue;
            }
            // A closed channel wakes this branch too, since a frame may have arrived before the
            // close.
            if (!atAgent && (waiting[0].revents & (POLLIN | POLLHUP)) != 0) {
                running.agent.pump();
                // Part of a frame gives nothing yet: the bytes stay in the agent's buffer and
                // atAgent stays empty until the rest has come.
                frame = running.agent.nextFrame();
                if (frame) {
                    atAgent = Clock::now();
                }
            }
            if (!atClient && (waiting[1].revents & (POLLIN | POLLHUP)) != 0) {
                char chunk[2048];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n > 0) {
                    response.append(chunk, static_cast<std::size_t>(n));
                }
                // A closed or failed connection also sets atClient, which stops further reads from
                // it; the check of the status line below then decides whether the response was
                // good.
                if (n <= 0 || response.find("\r\n\r\n") != std::string::npos) {
                    atClient = Clock::now();
                }
            }
        }
        ::close(fd);
        // The token is looked for with its quotes, so a longer string that merely contains it does
        // not pass.
        if (!atAgent || !frame || AgentEnd::resultOf(*frame) != -3 ||
            frame->find("\"" + token + "\"") == std::string::npos) {
            return Fail("the agent did not get result -3 with the token");
        }
        // Only the start of the status line is compared; the Location header is not examined.
        if (!atClient || response.rfind("HTTP/1.1 302 ", 0) != 0) {
            return Fail("the client did not get the 302");
        }
        std::printf("token_agent_ms %.4f\n", MillisecondsBetween(sent, *atAgent));
        std::printf("token_302_ms %.4f\n", MillisecondsBetween(sent, *atClient));
        if (!running.terminate()) {
            return Fail("the helper did not exit with 0 on command -2");
        }
        // Sends the same request bytes, so the baseline carries an equal load, and runs after the
        // helper has ended. A failed round trip leaves out this one line and does not fail the
        // run.
        if (const std::optional<double> trip = LoopbackRoundTrip(request)) {
            std::printf("rtt_ms %.4f\n", *trip);
        }
    }
    return 0;
}

// Keeps a ready helper alive for another program to examine. Blocking the signals lets the wait
// below receive them; their default action would end the probe without the orderly shutdown of the
// helper.
int Hold(const Options& options) {
    const std::string helper = options.get("helper");
    const std::string pidFile = options.get("pid-file");
    if (helper.empty() || pidFile.empty()) {
        return Fail("hold needs --helper and --pid-file");
    }
    // Taken before anything can send them, so that they wait for sigtimedwait below.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    RunningHelper running;
    const std::string error = running.start(helper, options.get("log", "/dev/null"));
    if (!error.empty()) {
        return Fail(error);
    }
    {
        // The pid is written only after the helper has reported ready. The inner block closes the
        // file, so the text is on its way out before the long wait begins.
        std::ofstream out(pidFile);
        out << running.process.pid() << "\n";
    }
    const timespec limit{options.number("max-seconds", 600), 0};
    // The result is not needed: a signal and the end of the time limit both lead to the same
    // shutdown.
    sigtimedwait(&stopping, nullptr, &limit);
    return running.terminate() ? 0 : Fail("the helper did not exit with 0 on command -2");
}

// utime + stime of a process, in clock ticks.
std::optional<long> CpuTicks(pid_t pid) {
    // For a process that does not exist the file cannot be opened, text stays empty and the search
    // below gives the empty result.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The command name may hold spaces; the fields after it are counted from its ")".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // Skips the ")" and the space after it. For "42 (a b) S 1 ..." the stream starts at S, which
    // is field 3, so the loop below discards eleven fields and utime comes next.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3 to 13 (state .. cmajflt) precede utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) {
        fields >> field;
    }
    if (!(fields >> utime >> stime)) {
        return std::nullopt;
    }
    return utime + stime;
}

// Finds the resident size in the process's status text. Empty when the process is gone or the text
// has no such line.
std::optional<long> ResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // atol skips the blanks after the label and stops before the unit: "VmRSS:   5120 kB"
            // gives 5120.
            return std::atol(line.c_str() + 6);
        }
    }
    return std::nullopt;
}

// Prints the rate beside the count so that the reader can convert: 250 ticks at 100 per second are
// 2.5 s of CPU time. Without --pid the number is 0, which names no process and ends in the error.
int Ticks(const Options& options) {
    const std::optional<long> ticks = CpuTicks(static_cast<pid_t>(options.number("pid", 0)));
    if (!ticks) {
        return Fail("no such process");
    }
    std::printf("%ld %ld\n", *ticks, ::sysconf(_SC_CLK_TCK));
    return 0;
}

// Opens count connections to the helper and makes one keep-alive /health request on each; the
// connections stay open (and idle) in the returned list.
std::vector<int> OpenIdleConnections(int count) {
    // The caller owns these sockets and must close them, also when the loop below stops early.
    std::vector<int> connections;
    const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        const int fd = ConnectLoopback(kHelperPort);
        if (fd < 0) {
            break;
        }
        // Stored before the request is made, so the caller closes this socket even if the request
        // then fails.
        connections.push_back(fd);
        std::string response;
        // A full exchange makes sure that the helper has accepted the connection and served it,
        // not merely that the system has queued it.
        if (!SendAll(fd, request) || !ReadHeader(fd, response, Clock::now() + kStepTimeout) ||
            response.rfind("HTTP/1.1 200 ", 0) != 0) {
            break;
        }
    }
    return connections;
}

// Reads one helper's size in three states, in an order that matters: idle first, then with the
// connections open, then after they have closed. Each run starts a new helper, so memory kept from
// an earlier run cannot raise the idle figure.
int Memory(const Options& options) {
    const std::string helper = options.get("helper");
    if (helper.empty()) {
        return Fail("memory needs --helper");
    }
    const int runs = options.number("runs", 3);
    const int count = options.number("connections", 1000);
    const int idleSeconds = options.number("idle-seconds", 10);
    // At 100 ticks per second one tick is 10 ms, which is also the finest step that idle_cpu_ms
    // can show.
    const double msPerTick = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (int run = 0; run < runs; ++run) {
        RunningHelper running;
        const std::string error = running.start(helper, options.get("log", "/dev/null"));
        if (!error.empty()) {
            return Fail(error);
        }
        const pid_t pid = running.process.pid();
        // Idle CPU first, so that nothing of the measurement's own traffic is counted.
        const std::optional<long> before = CpuTicks(pid);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const std::optional<long> after = CpuTicks(pid);
        // Read before the first connection is opened, as the value that per_conn_bytes is measured
        // against.
        const std::optional<long> idle = ResidentKiB(pid);
        if (!before || !after || !idle) {
            return Fail("cannot read /proc of the helper");
        }
        std::printf("idle_cpu_ms %.1f\n", static_cast<double>(*after - *before) * msPerTick);
        std::printf("rss_idle_kib %ld\n", *idle);

        std::vector<int> connections = OpenIdleConnections(count);
        const bool complete = static_cast<int>(connections.size()) == count;
        std::this_thread::sleep_for(milliseconds(500));
        const std::optional<long> loaded = ResidentKiB(pid);
        // Closed before the check below, so the early return leaves no socket open.
        for (const int fd : connections) {
            ::close(fd);
        }
        if (!complete || !loaded) {
            return Fail("only " + std::to_string(connections.size()) + " of " +
                        std::to_string(count) + " connections were served");
        }
        // The helper sees every end of stream and lets each session go.
        std::this_thread::sleep_for(milliseconds(1000));
        const std::optional<long> closed = ResidentKiB(pid);
        std::printf("rss_conns_kib %ld\n", *loaded);
        // A value of 0 here means that the size could not be read after the connections had
        // closed.
        std::printf("rss_after_kib %ld\n", closed.value_or(0));
        // Spreads the growth over all connections: from 5000 to 9000 KiB with 1000 connections
        // gives 4096 bytes each. It includes whatever else the helper allocated meanwhile.
        std::printf("per_conn_bytes %.0f\n",
                    static_cast<double>(*loaded - *idle) * 1024.0 / static_cast<double>(count));
        if (!running.terminate()) {
            return Fail("the helper did not exit with 0 on command -2");
        }
    }
    return 0;
}

// The port is still held while it is printed and is free again on return. Nothing reserves it
// after that, so another program can take it before the caller does.
int FreePort() {
    const AgentEnd probe;  // bound to a port the system chose, released on return
    std::printf("%u\n", static_cast<unsigned>(probe.port()));
    return 0;
}

int ReportCommand(const Options& options) {
    const std::string samples = options.get("samples");
    const std::string json = options.get("json");
    if (samples.empty() || json.empty()) {
        return Fail("report needs --samples and --json");
    }
    // The table goes to standard output and the JSON to the named file; a false result from Report
    // becomes exit code 1.
    return Report(ReadSamples(samples), std::cout, json) ? 0 : Fail("cannot write " + json);
}

}  // namespace

// Exit codes: 0 for success, 1 when a command fails, 2 for wrong usage.
int main(int argc, char* argv[]) {
    if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
        std::fputs("bench-probe " EBH_PROJECT_VERSION "\n", stdout);
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        // Help that was asked for goes to standard output; a missing subcommand sends the same
        // text to standard error.
        std::fputs(kUsage, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    Options options;
    for (int i = 2; i < argc; ++i) {
        const std::string name = argv[i];
        // Options come in pairs, so a name without a value is refused. The text after a name is
        // taken as its value even if it starts with dashes.
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // A repeated option keeps its last value. Names that the subcommand does not use are
        // stored and have no effect.
        options.values[name.substr(2)] = argv[++i];
    }
    // 1000 client sockets here, as many in the helper, which inherits the limit.
    rlimit files{};
    // Raises the soft limit to the hard one, which needs no privilege. It has to happen before a
    // helper is started, since a child takes over the limits in force at that time.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Passes on each sample line at once even when the output is a pipe or a file. It has to come
    // before the first output to stdout, which is why it stands ahead of the subcommands.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string command = argv[1];
    // Turns an exception, such as the one AgentEnd throws when it cannot listen, into a message
    // and exit code 1.
    try {
        if (command == "ready")
            return Ready(options);
        if (command == "token")
            return Token(options);
        if (command == "hold")
            return Hold(options);
        if (command == "memory")
            return Memory(options);
        if (command == "ticks")
            return Ticks(options);
        if (command == "free-port")
            return FreePort();
        if (command == "report")
            return ReportCommand(options);
    } catch (const std::exception& error) {
        return Fail(error.what());
    }
    // Reached only when the subcommand matched none of the names above.
    std::fputs(kUsage, stderr);
    return 2;
}
