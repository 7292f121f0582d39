#include "platform/AppLog.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "Common/Base/AsciiText.h"
#include "platform/PlatformOs.h"

namespace {

// Guards the installed log and the write of each line, so lines never interleave.
std::mutex g_logMutex;
bool g_installed = false;
std::string g_application = "unknown";
ILogger* g_logger = nullptr;

// Escapes every control character (C0 and DEL) so that no field can end or forge a line. Runs of
// ordinary characters are appended whole.
void AppendEscaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u >= 0x20 && u != 0x7F) {
            continue;
        }
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (text[i]) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const char escaped[4] = {'\\', 'x', platform_ascii::kUpperHexDigits[u >> 4],
                                         platform_ascii::kUpperHexDigits[u & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

// Formats into out, replacing its contents; out keeps its capacity from call to call.
void FormatInto(std::string& out, const char* format, va_list args) {
    out.clear();
    if (format == nullptr) {
        return;
    }
    if (out.capacity() < 256) {
        out.reserve(256);
    }
    out.resize(out.capacity());
    va_list copy;
    va_copy(copy, args);
    // size() + 1: vsnprintf may put its terminating null where the string keeps its own.
    const int needed = std::vsnprintf(out.data(), out.size() + 1, format, copy);
    va_end(copy);
    if (needed < 0) {
        out = "<format error>";
        return;
    }
    if (static_cast<std::size_t>(needed) > out.size()) {
        out.resize(static_cast<std::size_t>(needed));
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    out.resize(static_cast<std::size_t>(needed));
}

template <typename Integer>
void AppendNumber(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

// The fields of one line after its time stamp, in the order they are written.
struct LineFields {
    std::string_view application;
    long processId = 0;
    long threadId = 0;
    char importance = 'I';
    std::string_view function;
    std::string_view file;
    unsigned line = 0;
    std::string_view message;
};

// Appends " application[pid:tid] I function (file:line): message". escape: the texts are raw and
// get their control characters escaped; otherwise they are appended as they are (already
// escaped).
void AppendLineAfterTime(std::string& out, const LineFields& fields, bool escape) {
    const auto appendText = [&out, escape](std::string_view text) {
        if (escape) {
            AppendEscaped(out, text);
        } else {
            out.append(text);
        }
    };
    out += ' ';
    appendText(fields.application);
    out += '[';
    AppendNumber(out, fields.processId);
    out += ':';
    AppendNumber(out, fields.threadId);
    out += "] ";
    out += fields.importance;
    out += ' ';
    appendText(fields.function);
    out += " (";
    appendText(fields.file);
    out += ':';
    AppendNumber(out, fields.line);
    out += "): ";
    appendText(fields.message);
}

// The calendar date of a day counted from 1970-01-01 (proleptic Gregorian), by arithmetic:
// gmtime_r would read the time-zone file on its first call, which the first line (before the
// readiness report) would wait for.
void CivilFromDays(long long days, long long& year, unsigned& month, unsigned& day) {
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<long long>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// UTC "YYYY-MM-DDTHH:MM:SS.mmmZ"; the part up to the seconds is formatted once per second and
// thread.
void AppendUtcNow(std::string& out) {
    thread_local time_t cachedSecond = -1;
    thread_local char cachedText[80];
    thread_local std::size_t cachedLength = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cachedSecond) {
        const long long seconds = static_cast<long long>(ts.tv_sec);
        const long long days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
        const long long inDay = seconds - days * 86400;
        long long year = 0;
        unsigned month = 0;
        unsigned day = 0;
        CivilFromDays(days, year, month, day);
        const int length =
            std::snprintf(cachedText, sizeof cachedText, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                          year, month, day, inDay / 3600, inDay / 60 % 60, inDay % 60);
        cachedLength =
            length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof cachedText - 1);
        cachedSecond = ts.tv_sec;
    }
    out.append(cachedText, cachedLength);
    const long millis = ts.tv_nsec / 1000000;
    const char fraction[5] = {'.', static_cast<char>('0' + millis / 100),
                              static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10), 'Z'};
    out.append(fraction, sizeof fraction);
}

// Builds the whole line and writes it in one call; the record for an installed ILogger is made
// only when there is one. The buffers of a line are its own, not kept per thread: in a mingw-w64
// build a thread_local std::string is destroyed at thread exit by the emulated thread-local
// storage's clean-up, which has been seen to free a bad block (a crash at the end of a thread
// that logged, in the Windows build's concurrent-logging test).
void Emit(const char* function, const char* file, unsigned line,
          Logging::DebugImportance importance, std::string_view message) {
    std::string text;
    text.reserve(160 + message.size());
    const char* functionText = function != nullptr ? function : "";
    const char* fileText = LogFileBaseName(file != nullptr ? file : "");

    std::lock_guard<std::mutex> lock(g_logMutex);
    AppendUtcNow(text);
    const std::size_t timeLength = text.size();
    AppendLineAfterTime(text,
                        {g_application, platform_os::ProcessId(), platform_os::ThreadId(),
                         static_cast<char>(importance), functionText, fileText, line, message},
                        true);
    text += '\n';
    platform_os::WriteToStandardError(text.data(), text.size());

    if (g_logger != nullptr) {
        LogRecord record;
        record.time.assign(text, 0, timeLength);
        record.application = Escape(g_application);
        record.processId = platform_os::ProcessId();
        record.threadId = platform_os::ThreadId();
        record.importance = static_cast<char>(importance);
        record.function = Escape(functionText);
        record.file = Escape(fileText);
        record.line = line;
        record.message = Escape(message);
        g_logger->Write(record);
    }
}

// Formats the message and writes its line.
void EmitFormatted(const char* function, const char* file, unsigned line,
                   Logging::DebugImportance importance, const char* format, va_list args) {
    std::string message;
    FormatInto(message, format, args);
    Emit(function, file, line, importance, message);
}

}  // namespace

const char* LogFileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') {
            base = p + 1;
        }
    }
    return base;
}

std::string FormatLogLine(const LogRecord& record) {
    std::string line;
    line.reserve(96 + record.function.size() + record.message.size());
    line += record.time;
    AppendLineAfterTime(line,
                        {record.application, record.processId, record.threadId, record.importance,
                         record.function, record.file, record.line, record.message},
                        false);
    return line;
}

CAppLog::CAppLog(long& result, const char* applicationName, ILogger* logger) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_installed) {
        result = RuntimeResult::kAlreadyExists;
        installed = false;
        return;
    }
    g_installed = true;
    installed = true;
    g_application = applicationName != nullptr ? applicationName : "";
    g_logger = logger;
    result = 0;
}

CAppLog::~CAppLog() {
    if (!installed) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_installed = false;
    g_logger = nullptr;
}

void CAppLog::LogDebugMessage(const char* function, const char* file, unsigned line,
                              Logging::DebugImportance importance, const char* format, ...) {
    va_list args;
    va_start(args, format);
    EmitFormatted(function, file, line, importance, format, args);
    va_end(args);
}

void CAppLog::LogReturnCode(const char* function, const char* file, unsigned line,
                            Logging::DebugImportance importance, const char* operation,
                            unsigned code, const char* text, const char* format, ...) {
    std::string message;
    std::string extra;
    char head[32];
    std::snprintf(head, sizeof head, " failed: 0x%08X", code);
    message = operation != nullptr ? operation : "";
    message += head;
    if (text != nullptr && *text != '\0') {
        message += ": ";
        message += text;
    }
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        FormatInto(extra, format, args);
        va_end(args);
        if (!extra.empty()) {
            message += ": ";
            message += extra;
        }
    }
    Emit(function, file, line, importance, message);
}

const char* CAppLog::IsLogVerboseMessage(int component, int level) {
    if (component != CUST_LOG_COMPONENT || level != CUST_LOG_LEVEL) {
        return "";
    }
    const char* value = std::getenv("TSM_LOG_VERBOSE");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0) {
        return "";
    }
    return "verbose";
}

void CAppLog::LogVerboseMessage(const char* function, const char* file, unsigned line,
                                Logging::DebugImportance importance, const char* verboseText,
                                int /*level*/, const char* format, ...) {
    if (verboseText == nullptr || *verboseText == '\0') {
        return;
    }
    va_list args;
    va_start(args, format);
    EmitFormatted(function, file, line, importance, format, args);
    va_end(args);
}
