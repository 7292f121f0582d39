#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Common/Log/LogCalls.h"
#include "tests/support/CaptureLogger.h"

namespace {

// Sends standard error to a fresh temporary file for the life of the object.
class StderrToFile {
public:
    StderrToFile() {
        // mkstemp writes the chosen name over the six X's, so this must be a writable array, and
        // the path is copied from it only after the call.
        char name[] = "/tmp/applog-line-XXXXXX";
        const int fd = ::mkstemp(name);
        path = name;
        // The duplicate keeps the original standard error reachable after dup2 replaces descriptor
        // 2; without it restore() would have nothing to go back to.
        saved = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile() {
        restore();
        std::remove(path.c_str());
    }
    void restore() {
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
            // Marks the restore as done, so the destructor's call after an explicit restore() does
            // nothing instead of reusing a closed descriptor.
            saved = -1;
        }
    }
    std::string text() const {
        std::ifstream in(path);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // getline drops the newline and yields no extra element for a final one: "a\nb\n" and "a\nb"
    // both give two lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

private:
    std::string path;
    int saved = -1;
};

// The line on standard error is the record's formatted line, for every kind of message: plain,
// with control characters to escape, longer than any first buffer, and the return-code form.
// The log's thread writes the lines; they are all out once the log has ended.
TEST(AppLogLine, StandardErrorLineIsTheRecordsLine) {
    const std::string longText(5000, 'x');
    StderrToFile stderrFile;
    std::vector<LogRecord> records;
    {
        CaptureLogger capture;
        LOG_INFO("Plain::f", "value %d", 7);
        LOG_ERROR("Ctl::f", "a\r\nb\tc\x01\x7f%s", "\x1b");
        LOG_INFO("Long::f", "%s|%s", longText.c_str(), "end");
        CAppLog::LogReturnCode("Rc::f", __FILE__, __LINE__, Logging::kError, "op", 0xFF01000BU,
                               "text", "port %u", 29786U);
        LOG_INFO("Empty::f", "%s", "");
        records = capture.records();
    }
    stderrFile.restore();

    const std::vector<std::string> lines = stderrFile.lines();
    ASSERT_EQ(records.size(), 5U);
    ASSERT_EQ(lines.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(lines[i], FormatLogLine(records[i]));
    }
    EXPECT_EQ(records[1].message, "a\\r\\nb\\tc\\x01\\x7F\\x1B");
    EXPECT_EQ(records[2].message, longText + "|end");
    EXPECT_EQ(records[3].message, "op failed: 0xFF01000B: text: port 29786");
    EXPECT_EQ(records[4].message, "");
    const std::string all = stderrFile.text();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), '\n');
}

// Without a logger the line is written all the same, with every field.
TEST(AppLogLine, LineWithoutLogger) {
    StderrToFile stderrFile;
    {
        // Starts at a nonzero value, so the check for 0 passes only if the constructor has set it.
        long result = -1;
        CAppLog log(result, "tsm_webhelper", nullptr);
        ASSERT_EQ(result, 0);
        LOG_ERROR("Widget::frob", "value %i of %s", 42, "forty-two");
    }
    stderrFile.restore();
    const std::vector<std::string> lines = stderrFile.lines();
    ASSERT_EQ(lines.size(), 1U);
    // The process id is expected twice because on Linux the main thread's id equals the process
    // id.
    const std::string ids =
        "\\[" + std::to_string(::getpid()) + ":" + std::to_string(::getpid()) + "\\]";
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z tsm_webhelper)" + ids +
        R"( E Widget::frob \(AppLogLine_test\.cpp:\d+\): value 42 of forty-two)");
    EXPECT_TRUE(std::regex_match(lines[0], shape)) << lines[0];
}

std::string UtcSecondText(time_t when) {
    tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return text;
}

// The line's time is the current UTC time to the second (the calendar is computed, not asked of
// the C library).
TEST(AppLogLine, TimeIsTheCurrentUtcSecond) {
    CaptureLogger capture;
    const time_t before = std::time(nullptr);
    LOG_INFO("Clock::f", "now");
    // The second may turn between the two readings, so either one is accepted: with 09 before and
    // 10 after, a record stamped 09 or 10 passes.
    const time_t after = std::time(nullptr);
    ASSERT_EQ(capture.records().size(), 1U);
    const std::string time = capture.records()[0].time;
    // 19 characters up to the seconds, a point, three digits of milliseconds and the Z make 24.
    ASSERT_EQ(time.size(), 24U) << time;
    const std::string second = time.substr(0, 19);
    EXPECT_TRUE(second == UtcSecondText(before) || second == UtcSecondText(after)) << time;
    EXPECT_EQ(time.substr(19, 1), ".");
    EXPECT_EQ(time.back(), 'Z');
}

// A child made by fork logs its own process and thread id, not the parent's, and writes its line
// itself (it has no log thread); the parent's line still goes out through the parent's thread.
TEST(AppLogLine, ForkedChildLogsItsOwnIds) {
    StderrToFile stderrFile;
    pid_t child = -1;
    {
        CaptureLogger capture;
        LOG_INFO("Parent::f", "before fork");
        child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            LOG_INFO("Child::f", "in child");
            std::_Exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
    }
    stderrFile.restore();
    const std::vector<std::string> lines = stderrFile.lines();
    ASSERT_EQ(lines.size(), 2U) << stderrFile.text();
    const auto childLine = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Child::f") != std::string::npos;
    });
    ASSERT_NE(childLine, lines.end()) << stderrFile.text();
    const std::string childIds = "[" + std::to_string(child) + ":" + std::to_string(child) + "]";
    EXPECT_NE(childLine->find(childIds), std::string::npos) << *childLine;
    const std::string parentIds = "[" + std::to_string(::getpid()) + ":";
    const auto parentLine = lines.begin() == childLine ? lines.begin() + 1 : lines.begin();
    EXPECT_NE(parentLine->find("Parent::f"), std::string::npos) << *parentLine;
    EXPECT_NE(parentLine->find(parentIds), std::string::npos) << *parentLine;
}

}  // namespace
