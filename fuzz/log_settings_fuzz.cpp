// Reads every input as a value of the log's environment setting TSM_LOG_VERBOSE and a message
// text from outside, logs the text at verbose level and checks what the log makes of both:
//
// - a verbose line is written exactly when the value is set, not empty and not "0" (an unset
//   variable, when the input holds no NUL, writes none);
// - the line's message is the text with every byte outside printable ASCII escaped: \r, \n,
//   \t, or \xHH in upper-case hex (control characters, DEL and every byte from 0x80 up); every
//   other byte stays as it is, so the whole formatted line is one line of printable ASCII.
//
// Input: the value, a NUL byte, the text (up to its first NUL, as a C string); then, after that
// NUL, an odd byte sends standard error into a pipe that nobody reads while the text is logged, in
// lines of at least 4 KiB, 1.25 MiB in all: more than the log's queue (about 1 MiB) and the pipe
// hold, so lines are dropped. The pipe is then read while closing lines are logged, each after
// the reader has caught up, until the last of them is read. On standard error:
//
// - every line is whole, printable ASCII, and either one that was logged or a notice of the
//   lines dropped; the lines logged come in order, and each gap follows one notice that counts
//   exactly the lines missing there;
// - some lines were dropped (the queue was full), and the last closing line comes last.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "platform/AppLog.h"

namespace {

std::string Escaped(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b >= 0x7F) {
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

MessageLog* g_log = nullptr;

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
        // As small as it gets (a page): the queue is what takes the burst.
        ::fcntl(readEnd, F_SETPIPE_SZ, 4096);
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

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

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

// Well beyond what the queue (about 1 MiB) and the pipe take.
constexpr std::size_t kBurstBytes = std::size_t{5} << 18;

// The burst and the closing lines; what standard error and the logger get of them.
void Flood(const std::string& text) {
    const std::string padding(text.size() < 4096 ? 4096 - text.size() : 0, 'p');
    const std::string escaped = Escaped(text);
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
        while (!EndsWith(received, opening) && pipe.read(received, 1000)) {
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
        for (int closing = 0; closing < 200; ++closing) {
            LOG_INFO("LLVMFuzzerTestOneInput", "closing %d", closing);
            logged.push_back("closing " + std::to_string(closing));
            while (pipe.read(received, 10)) {
            }
            if (EndsWith(received, "): " + logged.back() + "\n")) {
                break;
            }
        }
    }
    Require(opened, "the lines queued before are written");
    Require(g_log->messages == logged, "the logger gets every line, dropped or not");
    CheckAgainst(received, logged);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log = &InstallFuzzLog<MessageLog>("fuzz_log_settings");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = input.find('\0');
    std::string text;
    bool on = false;
    bool flood = false;
    if (nul == std::string::npos) {
        ::unsetenv("TSM_LOG_VERBOSE");
        text = input;
    } else {
        const std::string value = input.substr(0, nul);
        ::setenv("TSM_LOG_VERBOSE", value.c_str(), 1);
        on = !value.empty() && value != "0";
        text = input.substr(nul + 1);
        const std::size_t end = text.find('\0');
        flood = end != std::string::npos && end + 1 < text.size() &&
                (static_cast<unsigned char>(text[end + 1]) & 1U) != 0;
        text.resize(std::min(end, text.size()));
    }
    g_log->messages.clear();
    LOG_VERBOSE("LLVMFuzzerTestOneInput", "%s", text.c_str());
    LOG_INFO("LLVMFuzzerTestOneInput", "started with command line of '%s'", text.c_str());
    const std::string expected = Escaped(text);
    Require(g_log->messages.size() == (on ? 2U : 1U),
            "a verbose line exactly when the setting is neither empty nor \"0\"");
    if (on) {
        Require(g_log->messages.front() == expected, "the verbose line is the escaped text");
    }
    Require(g_log->messages.back() == "started with command line of '" + expected + "'",
            "the text reaches the line escaped");
    LogRecord record;
    record.message = g_log->messages.back();
    const std::string line = FormatLogLine(record);
    for (const char c : line) {
        const auto b = static_cast<unsigned char>(c);
        Require(b >= 0x20 && b < 0x7F, "the formatted line is printable ASCII");
    }
    if (flood) {
        g_log->messages.clear();
        Flood(text);
    }
    return 0;
}
