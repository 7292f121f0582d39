#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/AppLog.h"

// Fails the input when a property does not hold. The text goes through the sanitizer's report
// channel, which stays open when the fuzzer runs with stderr closed (-close_fd_mask=2).
inline void Require(bool holds, const char* property) {
    if (!holds) {
        __sanitizer_report_error_summary(property);
        std::abort();
    }
}

// Keeps the messages logged while one input runs, so the fuzzer can check every line.
class MessageLog : public ILogger {
public:
    void Write(const LogRecord& record) override { messages.push_back(record.message); }
    std::vector<std::string> messages;
};
