#pragma once

// Process-wide logging. Every record becomes one line on standard error:
//
//   2026-12-22T17:21:13.123Z tsm_webhelper[4711:4712] E main (ExternalBrowserHelper.cpp:42): text
//
// While a CAppLog exists, a thread that logs only queues its line: a thread of the log's own writes
// the lines out, in the order they were logged, so a reader of standard error that is slow or
// stops reading never holds up the thread that logs. The queue holds about 1 MiB; a line that
// does not fit is dropped and counted, and the next line that fits comes after one 'E' line that
// says how many were dropped. The CAppLog's destructor waits up to a second for the queue to be
// written. Without a CAppLog each line is written at once by the thread that logs it.
//
// Every byte outside printable ASCII in any field is escaped (\r, \n, \t, \xHH): outside text
// that reaches a message can never start a line of its own, nor carry terminal controls or
// ill-formed UTF-8 into the log.

#include <cstdint>
#include <string>

#include "platform/ResultCode.h"

#define ZV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace Logging {
enum DebugImportance : int {
    kError = 'E',
    kInfo = 'I',
};
}  // namespace Logging

// The verbose switch of the helper's component. Verbose logging is on when TSM_LOG_VERBOSE is set
// to a non-empty value other than "0".
inline constexpr int CUST_LOG_COMPONENT = 9;
inline constexpr int CUST_LOG_LEVEL = 1;

// One log record, as handed to an ILogger. Fields hold the text as written on the line (escaped).
struct LogRecord {
    std::string time;  // UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ"
    std::string application;
    long processId = 0;
    long threadId = 0;
    char importance = 'I';
    std::string function;
    std::string file;  // base name only
    unsigned line = 0;
    std::string message;
};

// The whole line of a record, without the trailing newline.
std::string FormatLogLine(const LogRecord& record);

// Receives every record while the CAppLog that it was given to exists (besides standard error).
class ILogger {
public:
    virtual ~ILogger() = default;
    virtual void Write(const LogRecord& record) = 0;
};

class CAppLog {
public:
    // Installs this object as the process's log: application name and optional logger. Only one
    // CAppLog exists at a time; result is 0, or RuntimeResult::kAlreadyExists for a second one
    // (which then logs nothing of its own and leaves the first in place).
    CAppLog(long& result, const char* applicationName, ILogger* logger);
    ~CAppLog();
    CAppLog(const CAppLog&) = delete;
    CAppLog& operator=(const CAppLog&) = delete;

    static void LogDebugMessage(const char* function, const char* file, unsigned line,
                                Logging::DebugImportance importance, const char* format, ...)
        ZV_PRINTF_FORMAT(5, 6);

    // "<operation> failed: 0x%08X" followed by ": <text>" and/or ": <formatted>" when given.
    static void LogReturnCode(const char* function, const char* file, unsigned line,
                              Logging::DebugImportance importance, const char* operation,
                              unsigned code, const char* text, const char* format, ...)
        ZV_PRINTF_FORMAT(8, 9);

    // Non-empty text when verbose logging is on for the component and level.
    static const char* IsLogVerboseMessage(int component, int level);

    static void LogVerboseMessage(const char* function, const char* file, unsigned line,
                                  Logging::DebugImportance importance, const char* verboseText,
                                  int level, const char* format, ...) ZV_PRINTF_FORMAT(7, 8);

private:
    bool installed = false;
};

// The last-resort line of a process about to end (an uncaught exception): written by the calling
// thread itself, after the lines queued before it (waiting up to a second for them), since no
// log thread will get to it. An 'E' line, on standard error only.
void LogLastResortMessage(const char* function, const char* file, unsigned line, const char* format,
                          ...) ZV_PRINTF_FORMAT(4, 5);
