// The log's queue: a reader of standard error that is slow, or that never reads, holds up neither
// the threads that log nor the end of the log, and what is dropped is said in the log itself.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/Log/LogCalls.h"
#include "tests/support/CaptureLogger.h"
#include "tests/support/Sanitizers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends standard error into a pipe for the life of the object; the test reads the other end, or
// does not.
class StderrToPipe {
public:
    StderrToPipe() {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        readEnd = ends[0];
        saved = ::dup(STDERR_FILENO);
        ::dup2(ends[1], STDERR_FILENO);
        ::close(ends[1]);
    }
    ~StderrToPipe() {
        restore();
        drain(200ms);
        ::close(readEnd);
    }
    void restore() {
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
            saved = -1;
        }
    }
    // Reads up to max bytes that arrive within the time; appends them to text.
    std::size_t read(std::size_t max, std::chrono::milliseconds wait) {
        const std::lock_guard<std::mutex> lock(mutex);
        pollfd p{readEnd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
            return 0;
        }
        std::vector<char> chunk(max);
        const ssize_t n = ::read(readEnd, chunk.data(), chunk.size());
        if (n <= 0) {
            return 0;
        }
        text.append(chunk.data(), static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    // Reads until nothing more arrives for quiet.
    void drain(std::chrono::milliseconds quiet) {
        while (read(1 << 16, quiet) > 0) {
        }
    }

    std::string text;

private:
    std::mutex mutex;
    int readEnd = -1;
    int saved = -1;
};

// "seq <n>" lines, and the notices of dropped lines, read back from the log's text.
struct ReadBack {
    std::vector<long> sequence;
    std::vector<long> droppedBefore;  // for each sequence line: the lines the notice before it
                                      // said were dropped (0 without a notice)
    long notices = 0;
    long trailingDropped = 0;  // a notice after the last sequence line
    std::vector<std::string> strays;
};

ReadBack Parse(const std::string& text) {
    const std::regex seq(R"(.* I Queue::fill \(AppLogQueue_threads_test\.cpp:\d+\): seq (\d+) x+)");
    const std::regex notice(
        R"(.* E CAppLog \(AppLog\.cpp:\d+\): (\d+) log lines? (was|were) dropped: the log's reader )"
        R"(did not keep up)");
    ReadBack back;
    long pending = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, seq)) {
            back.sequence.push_back(std::stol(match[1]));
            back.droppedBefore.push_back(pending);
            pending = 0;
        } else if (std::regex_match(line, match, notice)) {
            ++back.notices;
            EXPECT_EQ(pending, 0) << "two notices in a row";
            pending = std::stol(match[1]);
        } else {
            back.strays.push_back(line);
        }
    }
    back.trailingDropped = pending;
    return back;
}

// Logs count lines of about 150 bytes each on a thread of its own; whether that took less than
// the bound. When it does not, the pipe is drained so that the thread can end either way.
bool FillWithin(StderrToPipe& pipe, int count, std::chrono::milliseconds bound,
                Clock::duration* took = nullptr) {
    std::atomic<bool> done{false};
    const Clock::time_point start = Clock::now();
    std::thread filler([&done, count] {
        const std::string padding(120, 'x');
        for (int i = 0; i < count; ++i) {
            LOG_INFO("Queue::fill", "seq %d %s", i, padding.c_str());
        }
        done = true;
    });
    while (!done && Clock::now() - start < bound) {
        std::this_thread::sleep_for(1ms);
    }
    const bool inTime = done;
    if (took != nullptr) {
        *took = Clock::now() - start;
    }
    while (!done) {
        pipe.read(1 << 16, 10ms);
    }
    filler.join();
    return inTime;
}

// Nobody reads: 40,000 lines (about 6 MB, far more than the pipe and the queue hold) are logged in
// well under the time one blocked write would take for ever, and the log ends within about a
// second. Then the pipe is read: what arrived is the first lines in order, then one notice that
// counts every line after them.
TEST(AppLogQueue, UnreadPipeHoldsUpNeitherTheLoggerNorTheEnd) {
    constexpr int kLines = 40000;
    StderrToPipe pipe;
    Clock::duration ended{};
    {
        auto log = std::make_unique<CaptureLogger>();
        Clock::duration took{};
        EXPECT_TRUE(FillWithin(pipe, kLines, kSanitizedBuild ? 20s : 5s, &took))
            << "logging blocked on the unread pipe";
        const Clock::time_point ending = Clock::now();
        log.reset();
        ended = Clock::now() - ending;
    }
    EXPECT_LT(ended, 3s) << "the end of the log waited on the unread pipe";
    // The thread left behind writes the rest as the pipe is read; standard error stays the pipe
    // until it has.
    pipe.drain(500ms);
    pipe.restore();

    const ReadBack back = Parse(pipe.text);
    EXPECT_TRUE(back.strays.empty()) << back.strays.front();
    ASSERT_FALSE(back.sequence.empty());
    for (std::size_t i = 0; i < back.sequence.size(); ++i) {
        ASSERT_EQ(back.sequence[i], static_cast<long>(i)) << "the first lines, in order";
        ASSERT_EQ(back.droppedBefore[i], 0);
    }
    EXPECT_LT(back.sequence.size(), static_cast<std::size_t>(kLines)) << "nothing was dropped";
    EXPECT_EQ(back.notices, 1);
    EXPECT_EQ(static_cast<long>(back.sequence.size()) + back.trailingDropped, kLines);
}

// A slow reader (4 KiB every 2 ms, about 2 MB/s) under a burst of 30,000 lines: every line
// arrives once and in order, except the dropped ones, and before each gap stands one notice that
// counts exactly the lines of the gap (after the last line, the notice that ends the log). The test
// then reads at full speed so that the log can end with everything written.
TEST(AppLogQueue, SlowReaderGetsEveryLineInOrderButTheCountedDrops) {
    constexpr int kLines = 30000;
    StderrToPipe pipe;
    {
        CaptureLogger log;
        std::atomic<bool> reading{true};
        std::thread reader([&pipe, &reading] {
            const Clock::time_point start = Clock::now();
            while (reading && Clock::now() - start < 60s) {
                pipe.read(4096, 10ms);
                std::this_thread::sleep_for(2ms);
            }
        });
        const bool inTime = FillWithin(pipe, kLines, kSanitizedBuild ? 20s : 5s);
        reading = false;
        reader.join();
        EXPECT_TRUE(inTime) << "logging waited for the slow reader";
        // The rest of the queue, at full speed, while the log still runs.
        pipe.drain(300ms);
    }
    pipe.drain(300ms);

    const ReadBack back = Parse(pipe.text);
    EXPECT_TRUE(back.strays.empty()) << back.strays.front();
    ASSERT_FALSE(back.sequence.empty());
    long expected = 0;
    long dropped = 0;
    for (std::size_t i = 0; i < back.sequence.size(); ++i) {
        ASSERT_EQ(back.sequence[i], expected + back.droppedBefore[i]) << "line " << i;
        dropped += back.droppedBefore[i];
        expected = back.sequence[i] + 1;
    }
    // Lines dropped at the end are counted by the notice that the end of the log writes.
    EXPECT_EQ(expected + back.trailingDropped, kLines) << "lines missing at the end";
    EXPECT_EQ(static_cast<long>(back.sequence.size()) + dropped + back.trailingDropped, kLines);
    EXPECT_GT(back.notices, 0) << "the reader kept up: nothing shows the drops";
}

// Lines too many for the queue, from eight threads at once: each thread's lines stay in its own
// order and whole, and the notices count every line that is not there.
TEST(AppLogQueue, ConcurrentLoggersUnderDropsKeepTheirOrder) {
    constexpr int kThreads = 8;
    constexpr int kEach = 5000;
    StderrToPipe pipe;
    {
        CaptureLogger log;
        std::atomic<bool> reading{true};
        std::thread reader([&pipe, &reading] {
            const Clock::time_point start = Clock::now();
            while (reading && Clock::now() - start < 60s) {
                pipe.read(8192, 10ms);
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> threads;
        const std::string padding(100, 'y');
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t, &padding] {
                for (int i = 0; i < kEach; ++i) {
                    LOG_INFO("Queue::many", "thread %d line %d %s", t, i, padding.c_str());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        reading = false;
        reader.join();
        pipe.drain(300ms);
    }
    pipe.drain(300ms);

    const std::regex line(R"(.* I Queue::many \(AppLogQueue_threads_test\.cpp:\d+\): thread (\d) )"
                          R"(line (\d+) y{100})");
    const std::regex notice(R"(.* E CAppLog \(AppLog\.cpp:\d+\): (\d+) log lines? (was|were) )"
                            R"(dropped: the log's reader did not keep up)");
    std::vector<long> last(kThreads, -1);
    long received = 0;
    long dropped = 0;
    std::istringstream lines(pipe.text);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            const auto thread = static_cast<std::size_t>(std::stoul(match[1]));
            const long number = std::stol(match[2]);
            ASSERT_GT(number, last[thread]) << text;
            last[thread] = number;
            ++received;
        } else if (std::regex_match(text, match, notice)) {
            dropped += std::stol(match[1]);
        } else {
            ADD_FAILURE() << "not a whole line: " << text;
        }
    }
    EXPECT_EQ(received + dropped, kThreads * kEach);
}

// The last-resort line is on standard error when the call returns, after the lines queued before
// it, though the log's thread has not been asked to end.
TEST(AppLogQueue, LastResortLineIsWrittenAtOnceAfterTheQueuedOnes) {
    StderrToPipe pipe;
    CaptureLogger log;
    for (int i = 0; i < 100; ++i) {
        LOG_INFO("Queue::before", "queued %d", i);
    }
    LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__, "Uncaught exception (%s): %s",
                         "T", "it\x9b");
    pipe.read(1 << 20, 0ms);
    for (int reads = 0; reads < 100 && pipe.read(1 << 20, 0ms) > 0; ++reads) {
    }
    const std::string text = pipe.text;
    const std::size_t last = text.find("E CExceptionHandlerEx (AppLogQueue_threads_test.cpp:");
    ASSERT_NE(last, std::string::npos) << text;
    EXPECT_NE(text.find("): Uncaught exception (T): it\\x9B\n", last), std::string::npos) << text;
    const std::size_t before = text.find("queued 99\n");
    ASSERT_NE(before, std::string::npos) << text;
    EXPECT_LT(before, last);
}

// A logger that writes the last-resort line from inside the log, where the log's mutex is held,
// as a terminate handler would that ran there (an exception thrown by a logger where none may
// leave); how long the call took.
class LastResortFromInside : public ILogger {
public:
    void Write(const LogRecord& record) override {
        if (record.function != "Inside::f") {
            return;
        }
        const Clock::time_point start = Clock::now();
        LogLastResortMessage("CExceptionHandlerEx", __FILE__, __LINE__, "ended inside the log");
        took = Clock::now() - start;
    }
    Clock::duration took{};
};

// The thread does not wait for the mutex it holds itself (a std::mutex may not even be tried by
// its owner): the line goes out at once, without the log's state, and the log goes on.
TEST(AppLogQueue, LastResortLineFromInsideTheLogDoesNotWaitForItself) {
    StderrToPipe pipe;
    LastResortFromInside logger;
    {
        long result = -1;
        CAppLog log(result, "tsm_webhelper", &logger);
        ASSERT_EQ(result, 0);
        LOG_INFO("Inside::f", "the logger runs with the log's mutex held");
        LOG_INFO("Inside::after", "the log goes on");
    }
    pipe.drain(200ms);
    // The wait for a mutex that another thread holds is 50 tries 2 ms apart.
    EXPECT_LT(logger.took, 80ms);
    const std::string& text = pipe.text;
    EXPECT_NE(text.find(" E CExceptionHandlerEx (AppLogQueue_threads_test.cpp:"), std::string::npos)
        << text;
    EXPECT_NE(text.find("): ended inside the log\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" I Inside::after (AppLogQueue_threads_test.cpp:"), std::string::npos)
        << text;
}

}  // namespace
