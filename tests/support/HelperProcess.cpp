/*
 * Starts the helper program as a child process and lets tests watch it from outside, through its
 * log file, its entries in /proc, its HTTP port and the agent channel. RunningHelper joins the
 * pieces: it opens the agent's end, waits until the helper's fixed port is free, starts the
 * program with the agent's port as argument, and waits for the first result. The free functions
 * are the probes and timing aids that tests combine with it. Waiting is done by polling against a
 * steady-clock deadline.
 */
#include "tests/support/HelperProcess.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/RawHttp.h"

namespace helper_process {
namespace {

// Together with the process id, it gives each Helper its own log file, in this process and across
// test processes running side by side. It is a plain int, so Helpers are to be constructed from
// one thread at a time.
int g_logCounter = 0;

std::string ProgramPath() {
    // EBH_TEST_HELPER names another helper program: the Windows pass runs these tests against a
    // script that starts the Windows helper under Wine.
    const char* build = std::getenv("PROJECT_BINARY_DIR");
    const char* other = std::getenv("EBH_TEST_HELPER");
    // An empty EBH_TEST_HELPER counts as unset. Without PROJECT_BINARY_DIR the path is relative,
    // so it then depends on the working directory.
    return other != nullptr && *other != '\0'
               ? std::string(other)
               : std::string(build ? build : ".") + "/ExternalBrowserHelper/ExternalBrowserHelper";
}

// A file that can't be opened reads as "", which lets waitForLog poll before the log exists.
std::string ReadWhole(const std::string& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number after the line of /proc/<pid>/<file> that starts with label.
std::optional<long> ProcNumber(pid_t pid, const char* file, const std::string& label) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(label, 0) == 0) {
            // strtol skips the blanks after the label and stops at the first character that is no
            // digit. A limits line with "1024 4096 files" after the label therefore gives 1024,
            // the soft limit, and "VmRSS: 5120 kB" gives 5120.
            return std::strtol(line.c_str() + label.size(), nullptr, 10);
        }
    }
    return std::nullopt;
}

// The names in /proc/<pid>/fd: one a descriptor.
std::vector<std::string> DescriptorNames(pid_t pid) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        // A process that is gone, or whose folder may not be read, looks the same as one without
        // descriptors.
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    ::closedir(dir);
    return names;
}

// The inodes of the process's sockets, from the "socket:[inode]" links in /proc/<pid>/fd.
std::set<std::string> SocketInodes(pid_t pid) {
    std::set<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
    for (const std::string& name : DescriptorNames(pid)) {
        char target[256];
        const ssize_t n = ::readlink((folder + name).c_str(), target, sizeof target - 1);
        // readlink doesn't terminate the text, so its return value sets the length. It returns -1
        // for a descriptor closed since the listing; the link is then empty and is passed over.
        const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0U);
        if (link.rfind("socket:[", 0) == 0 && link.back() == ']') {
            // Eight characters stand before the inode and one after it: "socket:[12345]" has 14
            // characters, and substr(8, 5) leaves "12345".
            inodes.insert(link.substr(8, link.size() - 9));
        }
    }
    return inodes;
}

// "0100007F:747A" of /proc/net/tcp (or its 32-digit IPv6 form) as "127.0.0.1:29786": the address
// is the kernel's 32-bit words in this machine's byte order, the port a plain hex number.
std::string SocketAddressText(const std::string& field, bool ipv6) {
    const std::size_t colon = field.find(':');
    const std::string hex = field.substr(0, colon);
    unsigned char bytes[16] = {};
    // An IPv4 address is one word of eight digits, an IPv6 address four; the limit of four words
    // keeps the copy inside the 16 bytes.
    for (std::size_t word = 0; word * 8 < hex.size() && word < 4; ++word) {
        const auto value =
            static_cast<std::uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        // Copying the number in memory order restores the network order inet_ntop expects: on a
        // little-endian machine 0x0100007F is stored as 7F 00 00 01, which prints as 127.0.0.1.
        std::memcpy(bytes + word * 4, &value, sizeof value);
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(ipv6 ? AF_INET6 : AF_INET, bytes, text, sizeof text);
    const std::string port = std::to_string(std::stoul(field.substr(colon + 1), nullptr, 16));
    return ipv6 ? "[" + std::string(text) + "]:" + port : std::string(text) + ":" + port;
}

// The listening sockets of table (/proc/net/tcp or tcp6) whose inode is one of inodes.
void AddListeners(const char* table, bool ipv6, const std::set<std::string>& inodes,
                  std::vector<std::string>& addresses) {
    constexpr const char* kListenState = "0A";
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the head of the table
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // The inode is the tenth field, so the ones before it are read just to reach it; the queue
        // and timer pairs are joined by colons and count as one field each.
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        // The table also lists sockets of other processes; the inode ties a line to the helper.
        if (state == kListenState && inodes.count(inode) != 0) {
            addresses.push_back(SocketAddressText(local, ipv6));
        }
    }
}

}  // namespace

bool HelperRunsUnderWine() {
    const char* wine = std::getenv("EBH_TEST_HELPER_UNDER_WINE");
    return wine != nullptr && *wine != '\0';
}

std::chrono::milliseconds WineSlack(std::chrono::milliseconds timeout) {
    // Under Wine a limit of 10 s becomes 40 s. NextResult applies this itself, so its callers pass
    // the plain timeout, while direct calls such as accept need it at the call.
    return HelperRunsUnderWine() ? 4 * timeout : timeout;
}

HelperOptions WithEnv(std::vector<std::string> env) {
    HelperOptions options;
    options.env = std::move(env);
    return options;
}

Helper::Helper(const std::vector<std::string>& args, const HelperOptions& options) {
    logPath = "/tmp/helper_process_" + std::to_string(::getpid()) + "_" +
              std::to_string(g_logCounter++) + ".log";
    ChildProcess::Options childOptions;
    childOptions.environment = options.env;
    childOptions.standardError =
        options.logToPipe ? ChildProcess::Output::kPipe : ChildProcess::Output::kFile;
    childOptions.outputPath = logPath;
    // softDescriptors counts only when maxDescriptors is set; left out, the soft limit equals the
    // hard one.
    if (options.maxDescriptors) {
        childOptions.descriptorLimit = rlimit{
            options.softDescriptors.value_or(*options.maxDescriptors), *options.maxDescriptors};
    }
    const std::string error = process.start(ProgramPath(), args, childOptions);
    // An empty string means the start succeeded. EXPECT marks the test as failed but lets the
    // constructor finish, so the object exists even when no helper runs.
    EXPECT_EQ(error, "") << "starting the helper";
}

Helper::~Helper() {
    process.kill();
    std::remove(logPath.c_str());
}

std::optional<int> Helper::wait(std::chrono::milliseconds timeout) {
    const auto ending = process.waitFor(timeout);
    // No value means that waitFor reported no ending, which keeps a helper that is still running
    // apart from one that exited with 0.
    return ending ? std::optional<int>(ending->shellStatus()) : std::nullopt;
}

std::string Helper::log() const {
    // The helper's log thread writes each line a few milliseconds after it was logged: the file
    // is read once it has not grown for a moment, so that it holds what the helper logged before
    // the test's last step. A helper that logs without a pause gets a bounded wait.
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    struct stat before {};
    while (::stat(logPath.c_str(), &before) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(30ms);
        struct stat after {};
        // Two equal sizes 30 ms apart count as settled. If the file has grown, the loop takes a
        // new first size and tries again, for about 2 s at most.
        if (::stat(logPath.c_str(), &after) != 0 || after.st_size == before.st_size) {
            break;
        }
    }
    return ReadWhole(logPath);
}

std::size_t Helper::openDescriptors() const {
    return DescriptorNames(process.pid()).size();
}

std::optional<long> Helper::softDescriptorLimit() const {
    return ProcNumber(process.pid(), "limits", "Max open files");
}

std::optional<long> Helper::residentKiB() const {
    return ProcNumber(process.pid(), "status", "VmRSS:");
}

bool Helper::waitForLog(const std::string& what, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole log is searched on each pass, so a line written before the call counts as well.
    // The search comes before the deadline check, so even a zero timeout gets one look.
    while (ReadWhole(logPath).find(what) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::vector<std::string> Helper::listeningAddresses() const {
    // The inodes are collected before the tables are read, so a socket the helper opens in between
    // is not reported.
    const std::set<std::string> inodes = SocketInodes(process.pid());
    std::vector<std::string> addresses;
    AddListeners("/proc/net/tcp", false, inodes, addresses);
    AddListeners("/proc/net/tcp6", true, inodes, addresses);
    return addresses;
}

std::optional<CBrowserResult> NextResult(AgentChannel& agent, std::chrono::milliseconds timeout) {
    AgentChannel::Frame frame;
    if (agent.readFrame(frame, WineSlack(timeout)) != AgentChannel::Status::kOk) {
        // A timeout and a closed channel both end here, so a caller that must tell them apart has
        // to read the frame itself.
        return std::nullopt;
    }
    return CBrowserResult::Parse(frame.payload);
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// A process may raise its soft limit up to the hard one without privileges. The limit is read
// again so that the returned value is the one in force. The change lasts for the whole test
// process.
rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

int BindLoopback(std::uint16_t port, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;  // earlier connections of the port may linger in TIME_WAIT
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On success the caller owns the descriptor and must close it. Without listening the port is
    // only bound, which is enough to find out whether it is free.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 16) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool WaitForFreePort(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int fd = BindLoopback(kHelperPort, false);
        // The probe socket has to be closed before the helper starts, or it would hold the port
        // itself. Nothing reserves the port after that.
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
}

std::string Operation(std::int32_t command, const std::string& url) {
    return AgentChannel::encodeFrame(0, CBrowserOperation(command, url).Serialize());
}

int ConnectLoopback(std::uint16_t port, bool nonBlocking) {
    return RawHttp::Connect(port, nonBlocking);
}

// Returns whatever arrived until the server closed, an error came or time ran out, so a partial
// answer is possible. It is empty when the connection or the send failed.
std::string Fetch(const std::string& target, std::chrono::milliseconds timeout,
                  std::chrono::microseconds* took) {
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + timeout;
    std::string received;
    const int fd = ConnectLoopback(kHelperPort);
    if (fd >= 0) {
        // With "Connection: close" the server closes after its answer, so the end of the stream
        // marks the end of the answer and no length needs to be parsed.
        const std::string request = "GET " + target +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:29786\r\n"
                                    "Connection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
            for (auto now = started; now < deadline; now = std::chrono::steady_clock::now()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                pollfd p{fd, POLLIN, 0};
                // The cast to milliseconds rounds down: with 0.4 ms left, poll would get 0 and the
                // loop would spin, so one is added. After a timeout or an interrupted poll the
                // loop condition checks the deadline again.
                if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
                    continue;
                }
                char chunk[4096];
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    break;
                }
                received.append(chunk, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
    }
    // The time covers connecting, sending and reading up to the close, and is set on failure too.
    if (took != nullptr) {
        *took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);
    }
    return received;
}

bool IsHealthAnswer(const std::string& answer) {
    // The blank line directly after the length means that Content-Length must be the last header,
    // spelled exactly like this.
    return answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 &&
           answer.find("Content-Length: 0\r\n\r\n") != std::string::npos;
}

RunningHelper::RunningHelper(const HelperOptions& options) : agent(agentError) {
    EXPECT_FALSE(agentError);
    EXPECT_TRUE(WaitForFreePort()) << "port 29786 stays taken";
    // The agent is already open here, since its port is the helper's argument; the helper's own
    // port must be free before the program tries to take it.
    helper.emplace(std::vector<std::string>{std::to_string(agent.port())}, options);
    ready = agent.accept(WineSlack(10s)) == AgentChannel::Status::kOk;
    if (ready) {
        // Being connected isn't enough: the first result must also arrive and be 0. A failure only
        // leaves ready false, so tests have to check it.
        const auto first = NextResult(agent, 10s);
        ready = first && first->GetResult() == 0;
    }
}

std::optional<int> RunningHelper::terminate(std::chrono::milliseconds exitWithin) {
    EXPECT_EQ(agent.writeRaw(Operation(-2), 2s), AgentChannel::Status::kOk) << "sending -2";
    // exitWithin is used as given, without the slack for Wine.
    return helper->wait(exitWithin);
}

ScratchDir::ScratchDir() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/helper_faults_XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path = made ? made : "/tmp";
}

ScratchDir::~ScratchDir() {
    // rmdir removes only an empty folder, so each file in it must have been registered by write or
    // reserve, or the folder stays behind.
    for (const std::string& file : files) {
        std::remove(file.c_str());
    }
    ::rmdir(path.c_str());
}

std::string ScratchDir::write(const std::string& name, const std::string& content, mode_t mode) {
    const std::string file = path + "/" + name;
    {
        // The inner block closes the stream before the function goes on: the content is then on
        // file, and a script still open for writing could not be executed.
        std::ofstream out(file, std::ios::trunc);
        out << content;
    }
    ::chmod(file.c_str(), mode);
    files.push_back(file);
    return file;
}

std::string ScratchDir::writeRecordingBrowser(const std::string& record) {
    // The URL is passed to printf as an argument, not as the format, so its percent escapes are
    // recorded unchanged. The record path goes into the script without quotes, so it must hold no
    // blanks or shell characters.
    return write("browser", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + record + "\n", 0700);
}

// Creates nothing: the name is registered so that a file another program writes there, such as a
// browser's record, is removed with the folder.
std::string ScratchDir::reserve(const std::string& name) {
    files.push_back(path + "/" + name);
    return files.back();
}

std::string ScratchDir::read(const std::string& file) {
    return ReadWhole(file);
}

bool ScratchDir::exists(const std::string& file) {
    return ::access(file.c_str(), F_OK) == 0;
}

void PrintReliability(const std::vector<std::string>& cells) {
    // Static, so the heading is printed once per process and the rows of later tests join the same
    // table. A row needs eight cells to match it.
    static bool headed = false;
    const auto print = [](const std::vector<std::string>& row) {
        std::ostringstream line;
        line << "reliability: |";
        for (const std::string& cell : row) {
            line << ' ' << cell << " |";
        }
        std::cout << line.str() << std::endl;
    };
    if (!headed) {
        headed = true;
        print({"run", "connections", "requests", "errors", "duration s", "req/s",
               "helper RSS before / after KiB", "/health latency ms (median / max)"});
        print({"---", "---", "---", "---", "---", "---", "---", "---"});
    }
    print(cells);
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Takes a copy because sorting reorders it. For an even count the upper middle value is the
// median: 1000, 2000, 3000 and 9000 microseconds give "3.0 / 9.0".
std::string MedianMax(std::vector<std::chrono::microseconds> values) {
    if (values.empty()) {
        return "-";
    }
    std::sort(values.begin(), values.end());
    return Fixed(static_cast<double>(values[values.size() / 2].count()) / 1000.0, 1) + " / " +
           Fixed(static_cast<double>(values.back().count()) / 1000.0, 1);
}

std::string AsanOptionsForMemoryBounds() {
    const char* inherited = std::getenv("ASAN_OPTIONS");
    // Freed memory held in the sanitizer's quarantine still counts as resident, so a small
    // quarantine keeps memory readings meaningful. Inherited options are kept in front:
    // "detect_leaks=0" becomes "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16".
    return std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
           (inherited && *inherited ? ":" : "") + "quarantine_size_mb=16";
}

}  // namespace helper_process
