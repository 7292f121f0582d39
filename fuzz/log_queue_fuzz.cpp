// Floods the log while its reader has stopped: standard error becomes a pipe that nobody reads
// while a text from outside is logged in lines of a given length, 1.25 MiB in all, more than the
// log's queue (about 1 MiB), the pipe (64 KiB) and the slice being written hold together, so
// lines are dropped. Then the pipe is read while closing lines are logged, each once the reader
// has caught up, until the last of them has been read.
//
// Input: one byte for the length of every line's message, at least 512 times (its value modulo
// 16, plus 1) bytes (the text, then padding); the rest is the text.
//
// Properties, on standard error:
// - every line is whole and printable ASCII, and is either one that was logged or a notice of
//   the lines dropped;
// - the lines logged come in order, and each gap follows one notice that counts exactly the
//   lines missing there; at least one line was dropped (the queue was full);
// - the last closing line comes last;
// and the logger gets every line logged, dropped or not.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Log/LogCalls.h"
#include "fuzz/FuzzCheck.h"

namespace {

MessageLog* g_log = nullptr;

using Clock = std::chrono::steady_clock;

// How long the log's thread may take to write what is queued, on a machine it shares.
constexpr std::chrono::seconds kWriteTime{10};

// More than the queue, the pipe and one slice that the log's thread writes hold together.
constexpr std::size_t kBurstBytes = std::size_t{5} << 18;

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Sends standard error into a pipe until the object ends; nobody reads it unless asked.
class StderrPipe {
public:
    StderrPipe() {
        int ends[2] = {-1, -1};
        Require(::pipe2(ends, O_CLOEXEC) == 0, "a pipe for standard error is made");
        readEnd = ends[0];
        saved = ::dup(STDERR_FILENO);
        Require(saved >= 0 && ::dup2(ends[1], STDERR_FILENO) == STDERR_FILENO,
                "standard error goes into the pipe");
        ::close(ends[1]);
        // The size the burst is measured against, whatever the system's default.
        Require(::fcntl(readEnd, F_SETPIPE_SZ, 65536) == 65536, "the pipe holds 64 KiB");
    }
    ~StderrPipe() {
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ::close(readEnd);
    }
    StderrPipe(const StderrPipe&) = delete;
    StderrPipe& operator=(const StderrPipe&) = delete;

    // Appends what arrives within the wait; false when nothing did.
    bool read(std::string& text, int waitMilliseconds) {
        pollfd ready{readEnd, POLLIN, 0};
        if (::poll(&ready, 1, waitMilliseconds) <= 0) {
            return false;
        }
        char chunk[65536];
        const ssize_t n = ::read(readEnd, chunk, sizeof chunk);
        if (n <= 0) {
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

private:
    int readEnd = -1;
    int saved = -1;
};

// The message of a line on standard error (after the function and place, "name (file:line): "),
// and whether the line is a notice of dropped lines; false when the line has neither form.
bool MessageOf(const std::string& line, std::string& message, bool& notice) {
    static const std::string kNotice = " E CAppLog (";
    const std::size_t end = line.find("): ");
    if (end == std::string::npos) {
        return false;
    }
    message = line.substr(end + 3);
    notice = line.find(kNotice) != std::string::npos && line.find(kNotice) < end;
    return true;
}

// The number of lines a notice says were dropped, 0 when the text is no notice.
std::size_t DroppedOf(const std::string& message) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9' && i < 9) {
        count = count * 10 + static_cast<std::size_t>(message[i] - '0');
        ++i;
    }
    const std::string rest = message.substr(i);
    const bool well = rest == (count == 1 ? " log line was" : " log lines were") +
                                  std::string(" dropped: the log's reader did not keep up");
    return i > 0 && well ? count : 0;
}

// Checks standard error's text against the messages logged, in order; the notices before a gap
// must count it exactly, and the text must end with the last message.
void CheckAgainst(const std::string& text, const std::vector<std::string>& logged) {
    std::size_t next = 0;     // the next message logged that has not been seen
    std::size_t skipped = 0;  // what the notice before says was dropped
    bool dropped = false;
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t end = text.find('\n', begin);
        Require(end != std::string::npos, "standard error holds whole lines");
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        for (const char c : line) {
            const auto b = static_cast<unsigned char>(c);
            Require(b >= 0x20 && b < 0x7F, "every line on standard error is printable ASCII");
        }
        std::string message;
        bool notice = false;
        Require(MessageOf(line, message, notice), "every line has the log's form");
        if (notice) {
            Require(skipped == 0, "no two notices in a row");
            skipped = DroppedOf(message);
            Require(skipped != 0, "a notice counts the lines dropped");
            dropped = true;
            continue;
        }
        next += skipped;
        skipped = 0;
        Require(next < logged.size() && message == logged[next],
                "the lines come in order, and a gap is what its notice counted");
        ++next;
    }
    Require(dropped, "lines beyond the full queue are dropped and a notice says so");
    Require(skipped == 0 && next == logged.size(), "the last closing line comes last");
}

// Logs the burst and the closing lines, and checks what standard error and the logger get.
void Flood(const std::string& text, std::size_t length) {
    const std::string padding(text.size() < length ? length - text.size() : 0, 'p');
    const std::string escaped = LogEscaped(text);
    const std::size_t lines = kBurstBytes / (text.size() + padding.size()) + 1;
    std::vector<std::string> logged;
    std::string received;
    bool opened = false;
    {
        // Checks wait until standard error is back: their reports go there.
        StderrPipe pipe;
        // Lines queued before may still be on their way: they are read and put aside up to this
        // one, after which the queue is empty.
        LOG_INFO("LLVMFuzzerTestOneInput", "opening");
        const std::string opening = "): opening\n";
        const Clock::time_point openBy = Clock::now() + kWriteTime;
        while (!EndsWith(received, opening) && Clock::now() < openBy) {
            pipe.read(received, 10);
        }
        opened = EndsWith(received, opening);
        received.clear();
        g_log->messages.clear();
        for (std::size_t i = 0; i < lines; ++i) {
            LOG_INFO("LLVMFuzzerTestOneInput", "burst %zu %s%s", i, text.c_str(), padding.c_str());
            logged.push_back("burst " + std::to_string(i) + " " + escaped + padding);
        }
        // A closing line each time the reader has caught up (the pipe stays quiet for a while),
        // until the last one logged has been read.
        const Clock::time_point closeBy = Clock::now() + kWriteTime;
        bool closed = false;
        for (int closing = 0; !closed && Clock::now() < closeBy; ++closing) {
            LOG_INFO("LLVMFuzzerTestOneInput", "closing %d", closing);
            logged.push_back("closing " + std::to_string(closing));
            while (pipe.read(received, 10)) {
            }
            closed = EndsWith(received, "): " + logged.back() + "\n");
        }
    }
    Require(opened, "the lines queued before are written");
    Require(g_log->messages == logged, "the logger gets every line, dropped or not");
    CheckAgainst(received, logged);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<MessageLog>("fuzz_log_queue");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return -1;
    }
    const std::size_t length = 512 * (data[0] % 16U + 1U);
    // The text as a C string, as the log's format takes it.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(std::min(text.find('\0'), text.size()));
    g_log->messages.clear();
    Flood(text, length);
    return 0;
}
