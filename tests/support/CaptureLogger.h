#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AppLog.h"

// Installs the process's CAppLog with itself as the logger for the life of the object, and keeps
// every record, so that tests can assert exact log lines.
class CaptureLogger : public ILogger {
public:
    CaptureLogger();
    ~CaptureLogger() override;

    void Write(const LogRecord& record) override;

    std::vector<LogRecord> records() const;
    // "<importance> <function>: <message>" for each record, in order.
    std::vector<std::string> lines() const;
    // True when a record has this importance, function and message.
    bool has(char importance, const std::string& function, const std::string& message) const;
    // Number of records whose message contains text.
    size_t countContaining(const std::string& text) const;
    // Waits (bounded) until a record's message contains text.
    bool waitFor(const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    void clear();

private:
    mutable std::mutex mutex;
    std::vector<LogRecord> kept;
    long result = 0;
    CAppLog log;
};
