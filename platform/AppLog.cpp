#include "platform/AppLog.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "Common/Base/AsciiText.h"
#include "platform/AppLogInternal.h"

namespace {

// The most bytes of lines that wait for the log's thread, the batch it is writing included. A
// reader that stops reading (a pipe nobody drains) costs at most this much memory; lines that do
// not fit are dropped and counted.
constexpr std::size_t kQueueBytes = std::size_t{1} << 20;
// How long the end of the log waits for the queued lines to be written.
constexpr std::chrono::seconds kFlushWait{1};
// How long the log's thread lets lines gather after the first one woke it.
constexpr std::chrono::milliseconds kGatherTime{5};
// The most bytes of one write to standard error.
constexpr std::size_t kWriteSliceBytes = std::size_t{16} << 10;
// After a burst, a batch buffer larger than this is given back rather than kept.
constexpr std::size_t kKeptBatchBytes = std::size_t{64} << 10;

// The lines that wait for the log's thread, and that thread's state. Shared between the thread
// and the log, so that a thread left behind at exit (its write blocked) still owns valid state.
struct LogQueue {
    std::condition_variable wake;     // lines to write, or the end
    std::condition_variable written;  // the queue became empty, or the thread ended
    std::string pending;              // whole lines, in the order they were logged
    std::size_t writing = 0;          // bytes of the batch being written now
    std::uint64_t dropped = 0;        // lines dropped since the last one queued
    bool writerWaiting = false;       // the thread sleeps on wake
    bool stop = false;
    bool finished = false;
};

// Everything the log shares between threads, behind one mutex that also orders the lines. Made
// once and never destroyed: lines logged while the process ends, and a writer thread left behind,
// still find it.
struct LogState {
    std::mutex mutex;
    // Whether the fork handlers below were registered: only then may ids be kept from line to
    // line, as a child made by fork must ask for its own.
    bool forkHandled = false;
    bool installed = false;
    std::string application = "unknown";
    ILogger* logger = nullptr;
    // Null while no CAppLog exists (or its thread could not start): lines are then written at
    // once by the thread that logs them.
    std::shared_ptr<LogQueue> queue;
    std::unique_ptr<std::thread> writer;
};

void LockBeforeFork();
void UnlockInParent();
void UnlockInChild();

// The fork handlers are registered once, with the state: every line, with or without a CAppLog,
// gets the state first.
LogState& State() {
    static LogState* const state = [] {
        auto* made = new LogState;
        made->forkHandled = platform_os::HandleFork(LockBeforeFork, UnlockInParent, UnlockInChild);
        return made;
    }();
    return *state;
}

// Whether the calling thread is inside the log: it holds the log's mutex, or waits for it, or
// runs the logger or the log's thread with it. A last-resort line written from in there (an
// ILogger that ends the process, a fault in the middle of a line) must not take the mutex again:
// a std::mutex that its own thread holds may not even be tried.
thread_local bool t_insideLog = false;

// Marks the calling thread as inside the log for the life of the object.
class InsideLog {
public:
    InsideLog() : outer(t_insideLog) { t_insideLog = true; }
    ~InsideLog() { t_insideLog = outer; }
    InsideLog(const InsideLog&) = delete;
    InsideLog& operator=(const InsideLog&) = delete;

private:
    bool outer;
};

// The process and thread ids, asked of the system once per process and thread where the fork
// handlers were registered (the child's handler forgets them), else for every line.
std::atomic<long> g_processId{0};
thread_local long t_threadId = 0;

long ProcessId(const LogState& state) {
    if (!state.forkHandled) {
        return platform_os::ProcessId();
    }
    long id = g_processId.load(std::memory_order_relaxed);
    if (id == 0) {
        id = platform_os::ProcessId();
        g_processId.store(id, std::memory_order_relaxed);
    }
    return id;
}

long ThreadId(const LogState& state) {
    if (!state.forkHandled) {
        return platform_os::ThreadId();
    }
    if (t_threadId == 0) {
        t_threadId = platform_os::ThreadId();
    }
    return t_threadId;
}

// Escapes every byte outside printable ASCII: control characters (C0 and DEL), so that no field
// can end or forge a line, and every byte from 0x80 up, so that text from outside can carry
// neither a terminal's 8-bit controls (0x9B) nor ill-formed UTF-8 into the log. Runs of ordinary
// characters are appended whole.
void AppendEscaped(std::string& out, std::string_view text) {
    std::size_t plain = 0;  // start of the run not yet appended
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u >= 0x20 && u < 0x7F) {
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

// Appends the whole line of a record logged now, newline included; the state's mutex is held.
void AppendLine(std::string& out, const LogState& state, const char* function, const char* file,
                unsigned line, Logging::DebugImportance importance, std::string_view message) {
    AppendUtcNow(out);
    AppendLineAfterTime(out,
                        {state.application, ProcessId(state), ThreadId(state),
                         static_cast<char>(importance), function, file, line, message},
                        true);
    out += '\n';
}

// The line that stands where lines were dropped; the state's mutex is held.
std::string DroppedLinesNotice(const LogState& state, std::uint64_t dropped) {
    std::string message = std::to_string(dropped);
    message += dropped == 1 ? " log line was" : " log lines were";
    message += " dropped: the log's reader did not keep up";
    std::string out;
    AppendLine(out, state, "CAppLog", PathBaseName(__FILE__), __LINE__, Logging::kError, message);
    return out;
}

// Queues a whole line for the log's thread, behind the notice of the lines dropped before it
// when there were any; drops and counts it when the queue has no room. A line longer than the
// whole queue still goes when the queue is empty. The state's mutex is held. Whether the thread
// sleeps and is to be woken (once the mutex is released, so that it does not wake only to wait
// for the mutex).
bool Enqueue(const LogState& state, LogQueue& queue, const std::string& line) {
    const std::size_t held = queue.pending.size() + queue.writing;
    // The notice is made only for a line that fits: while the reader is stuck, dropping a line
    // costs no more than this test.
    const auto noRoom = [&](std::size_t size) { return held != 0 && held + size > kQueueBytes; };
    if (noRoom(line.size())) {
        ++queue.dropped;
        return false;
    }
    std::string notice;
    if (queue.dropped != 0) {
        notice = DroppedLinesNotice(state, queue.dropped);
        if (noRoom(notice.size() + line.size())) {
            ++queue.dropped;
            return false;
        }
    }
    queue.dropped = 0;
    queue.pending += notice;
    queue.pending += line;
    if (!queue.writerWaiting) {
        return false;
    }
    queue.writerWaiting = false;
    return true;
}

// At the end: the notice of the lines dropped since the last one queued, room or not. The state's
// mutex is held.
void QueueDroppedNotice(const LogState& state, LogQueue& queue) {
    if (queue.dropped == 0) {
        return;
    }
    queue.pending += DroppedLinesNotice(state, queue.dropped);
    queue.dropped = 0;
    if (queue.writerWaiting) {
        queue.writerWaiting = false;
        queue.wake.notify_one();
    }
}

// The log's thread: writes the queued lines in batches, in order, until the log ends and the
// queue is empty. It is the only writer of standard error while it runs, so a reader that does
// not read blocks it alone, never a thread that logs.
void WriteQueuedLines(LogState& state, std::shared_ptr<LogQueue> queue) {
    const InsideLog inside;
    std::string batch;
    std::unique_lock<std::mutex> lock(state.mutex);
    for (;;) {
        if (queue->pending.empty()) {
            queue->written.notify_all();
            if (queue->stop) {
                break;
            }
            queue->writerWaiting = true;
            queue->wake.wait(lock);
            if (!queue->stop && !queue->writerWaiting) {
                // Woken for a line: let the lines that follow it gather before writing them
                // all. Without the pause every line of a burst would cost a wake-up and a write,
                // on the core of the thread that logs them.
                lock.unlock();
                std::this_thread::sleep_for(kGatherTime);
                lock.lock();
            }
            continue;
        }
        batch.swap(queue->pending);
        queue->writing = batch.size();
        // In slices, each given back to the queue once written: a slow reader frees room as it
        // reads, not only when the whole batch is out.
        for (std::size_t done = 0; done < batch.size();) {
            const std::size_t slice = std::min(batch.size() - done, kWriteSliceBytes);
            lock.unlock();
            platform_os::WriteToStandardError(batch.data() + done, slice);
            lock.lock();
            done += slice;
            queue->writing -= slice;
        }
        batch.clear();
        if (batch.capacity() > kKeptBatchBytes) {
            std::string().swap(batch);
        }
    }
    // Lines logged from now on are written by the threads that log them.
    if (state.queue == queue) {
        state.queue.reset();
    }
    queue->finished = true;
    queue->written.notify_all();
}

// Waits, up to the time, until every queued line has been written; the lock holds the state's
// mutex. Whether the queue is empty.
bool WaitUntilWritten(std::unique_lock<std::mutex>& lock, LogQueue& queue,
                      std::chrono::steady_clock::duration time) {
    return queue.written.wait_for(lock, time, [&queue] {
        return queue.finished || (queue.pending.empty() && queue.writing == 0);
    });
}

// A process that ends through exit() while a CAppLog still exists (one made in main, which exit
// does not destroy) gets its queued lines written first, waiting up to kFlushWait as the end of
// the log does.
void WriteQueueAtExit() {
    const InsideLog inside;
    LogState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.queue) {
        const std::shared_ptr<LogQueue> queue = state.queue;
        QueueDroppedNotice(state, *queue);
        WaitUntilWritten(lock, *queue, kFlushWait);
    }
}

// A child made by fork has no log thread: it writes its lines itself, with its own ids. The
// parent's mutex is held across the fork, so the child's copy is never taken in the middle of a
// line; the forking thread is inside the log meanwhile.
void LockBeforeFork() {
    t_insideLog = true;
    State().mutex.lock();
}

void UnlockInParent() {
    State().mutex.unlock();
    t_insideLog = false;
}

void UnlockInChild() {
    LogState& state = State();
    g_processId.store(0, std::memory_order_relaxed);
    t_threadId = 0;
    state.queue.reset();
    // The child's copy of the thread object stands for no thread: it is neither joined nor
    // destroyed, only kept where it stays reachable.
    static std::thread* orphan = nullptr;
    orphan = state.writer.release();
    static_cast<void>(orphan);
    state.mutex.unlock();
    t_insideLog = false;
}

// Builds the whole line and hands it to the log's thread, or writes it at once when no log thread
// runs; the record for an installed ILogger is made only when there is one, and the logger gets
// it on the thread that logs. The buffers of a line are its own, not kept per thread: in a
// mingw-w64 build a thread_local std::string is destroyed at thread exit by the emulated
// thread-local storage's clean-up, which has been seen to free a bad block (a crash at the end of
// a thread that logged, in the Windows build's concurrent-logging test).
void Emit(const char* function, const char* file, unsigned line,
          Logging::DebugImportance importance, std::string_view message) {
    std::string text;
    text.reserve(160 + message.size());
    const char* functionText = function != nullptr ? function : "";
    const char* fileText = PathBaseName(file != nullptr ? file : "");

    const InsideLog inside;
    LogState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    AppendLine(text, state, functionText, fileText, line, importance, message);
    std::shared_ptr<LogQueue> toWake;
    if (state.queue) {
        if (Enqueue(state, *state.queue, text)) {
            toWake = state.queue;
        }
    } else {
        platform_os::WriteToStandardError(text.data(), text.size());
    }

    if (state.logger != nullptr) {
        LogRecord record;
        record.time.assign(text, 0, text.find(' '));
        record.application = Escape(state.application);
        record.processId = ProcessId(state);
        record.threadId = ThreadId(state);
        record.importance = static_cast<char>(importance);
        record.function = Escape(functionText);
        record.file = Escape(fileText);
        record.line = line;
        record.message = Escape(message);
        state.logger->Write(record);
    }
    lock.unlock();
    if (toWake) {
        toWake->wake.notify_one();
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
    const InsideLog inside;
    LogState& state = State();
    static const bool kExitHandled = std::atexit(WriteQueueAtExit) == 0;
    static_cast<void>(kExitHandled);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.installed) {
        result = RuntimeResult::kAlreadyExists;
        installed = false;
        return;
    }
    state.installed = true;
    installed = true;
    state.application = applicationName != nullptr ? applicationName : "";
    state.logger = logger;
    result = 0;
    auto queue = std::make_shared<LogQueue>();
    try {
        state.writer = std::make_unique<std::thread>(WriteQueuedLines, std::ref(state), queue);
        state.queue = std::move(queue);
    } catch (const std::system_error&) {
        // No thread to spare: the lines are written by the threads that log them, as before a
        // log exists.
    }
}

// Writes out what is queued, waiting up to kFlushWait: a reader that has stopped reading cannot
// hold the process's exit. A thread still blocked in its write then is left to end with the
// process; the lines after this one are written directly.
CAppLog::~CAppLog() {
    if (!installed) {
        return;
    }
    const InsideLog inside;
    LogState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    const std::shared_ptr<LogQueue> queue = state.queue;
    std::unique_ptr<std::thread> writer = std::move(state.writer);
    bool finished = true;
    if (queue) {
        QueueDroppedNotice(state, *queue);
        queue->stop = true;
        queue->wake.notify_one();
        finished = queue->written.wait_for(lock, kFlushWait, [&queue] { return queue->finished; });
        state.queue.reset();
    }
    state.installed = false;
    state.logger = nullptr;
    lock.unlock();
    if (writer) {
        if (finished) {
            writer->join();
        } else {
            writer->detach();
        }
    }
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

void LogLastResortMessage(const char* function, const char* file, unsigned line, const char* format,
                          ...) {
    std::string message;
    va_list args;
    va_start(args, format);
    FormatInto(message, format, args);
    va_end(args);
    const char* functionText = function != nullptr ? function : "";
    const char* fileText = PathBaseName(file != nullptr ? file : "");

    // Called from inside the log (this thread may hold its mutex), the line goes out at once
    // without the log's state. Another thread may hold the mutex too (it ended inside a log
    // call): then the same after a short wait.
    std::string text;
    const auto writeBare = [&] {
        LogState bare;
        AppendLine(text, bare, functionText, fileText, line, Logging::kError, message);
        platform_os::WriteToStandardError(text.data(), text.size());
    };
    if (t_insideLog) {
        writeBare();
        return;
    }
    const InsideLog inside;
    LogState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex, std::defer_lock);
    for (int attempt = 0; attempt < 50 && !lock.try_lock(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!lock.owns_lock()) {
        writeBare();
        return;
    }
    // The lines queued before it go first, for as long as the reader takes them.
    if (state.queue) {
        WaitUntilWritten(lock, *state.queue, kFlushWait);
    }
    AppendLine(text, state, functionText, fileText, line, Logging::kError, message);
    platform_os::WriteToStandardError(text.data(), text.size());
}
