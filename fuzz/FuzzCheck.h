#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AppLog.h"

// Fails the input when a property does not hold. The text goes through the sanitizer's report
// channel, which stays open when the fuzzer runs with stderr closed (-close_fd_mask=2).
inline void Require(bool holds, const char* property) {
    if (!holds) {
        const std::string text = std::string("property failed: ") + property;
        __sanitizer_report_error_summary(text.c_str());
        std::abort();
    }
}

// A second reading of the log's escaping: \r, \n and \t by name, every other byte outside
// printable ASCII (control characters, DEL and every byte from 0x80 up) as \xHH in upper-case
// hex, every other byte as it is.
inline std::string LogEscaped(const std::string& text) {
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

// Keeps the messages logged while one input runs, so the fuzzer can check every line.
class MessageLog : public ILogger {
public:
    void Write(const LogRecord& record) override { messages.push_back(record.message); }
    std::vector<std::string> messages;
};

// Drops every record: for targets whose code logs on its own paths but whose lines are not
// checked.
class NullLog : public ILogger {
public:
    void Write(const LogRecord&) override {}
};

// Keeps the messages logged by any thread (the server's I/O thread, the IPC thread) for the
// fuzzer's thread to check.
class LockedMessageLog : public ILogger {
public:
    void Write(const LogRecord& record) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(record.message);
    }
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> taken;
        taken.swap(messages);
        return taken;
    }

private:
    std::mutex mutex;
    std::vector<std::string> messages;
};

// Makes the process's log once, for the whole run, with a logger of the given kind, and gives
// that logger: every line of the code under test reaches it (and standard error, which the
// fuzzer's -close_fd_mask=2 drops).
template <class Logger>
Logger& InstallFuzzLog(const char* application) {
    static Logger logger;
    static long result = 0;
    static CAppLog log(result, application, &logger);
    return logger;
}
