/*
 * Checks logging from the macro call to the finished text line. Except for the path helper's test,
 * each test creates a CaptureLogger, logs through the LOG_ macros or CAppLog, and then inspects
 * the records that the capture collected. FormatLogLine turns such a record into the text line, so
 * fields and layout can be checked apart. The capture has to exist before the first log call, and
 * a test that logs in several steps clears it or creates a new one so that counts start at zero.
 */
#include "Common/Log/LogCalls.h"
#include "platform/AppLogInternal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "tests/support/CaptureLogger.h"
#include "tests/support/TestEnvironment.h"

namespace {

TEST(AppLog, RecordCarriesAllFieldsAndFormatsOneLine) {
    CaptureLogger capture;
    LOG_ERROR("Widget::frob", "value %i of %s", 42, "forty-two");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const LogRecord& r = records[0];
    EXPECT_EQ(r.application, "tsm_webhelper");
    EXPECT_EQ(r.importance, 'E');
    EXPECT_EQ(r.function, "Widget::frob");
    EXPECT_EQ(r.file, "AppLog_test.cpp");
    EXPECT_EQ(r.message, "value 42 of forty-two");
    // The time, the bracketed numbers and the source line differ between runs or edits, so the
    // pattern fixes only their form; the rest must match exactly.
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z tsm_webhelper\[\d+:\d+\] E Widget::frob )"
        R"(\(AppLog_test\.cpp:\d+\): value 42 of forty-two)");
    EXPECT_TRUE(std::regex_match(FormatLogLine(r), shape)) << FormatLogLine(r);
}

TEST(AppLog, ReturnCodeNamesOperationAndHexCode) {
    CaptureLogger capture;
    LOG_RETURN_CODE("HttpServer::start", "HttpServerListener::HttpServerListener",
                    MakeResultCode(0xFF01000BU));
    // The code is printed as eight hex digits, so 5 becomes 0x00000005, and the formatted text
    // follows after one more colon.
    LOG_RETURN_CODE_MSG("f", "op", 5, "port %u", 29786u);
    CAppLog::LogReturnCode("g", __FILE__, __LINE__, Logging::kError, "op2", 1, "text", nullptr);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "E HttpServer::start: HttpServerListener::HttpServerListener failed: 0xFF01000B",
                  "E f: op failed: 0x00000005: port 29786", "E g: op2 failed: 0x00000001: text"}));
}

TEST(AppLog, BytesOutsidePrintableAsciiAreEscaped) {
    // Some literals below are split in two because a hex escape swallows every hex digit after it:
    // "\x9b31m" in one piece would not mean byte 9B followed by "31m".
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"a\r\nE forged line\x1b[0m\x7f\t", "a\\r\\nE forged line\\x1B[0m\\x7F\\t"},
        // A terminal's 8-bit control sequence introducer, and the highest byte.
        {"/health?\x9b"
         "31m\xff",
         "/health?\\x9B31m\\xFF"},
        // Ill-formed UTF-8 (a lone continuation byte, a truncated sequence) and well-formed UTF-8
        // alike: the log holds printable ASCII only.
        {"\x80x\xc3", "\\x80x\\xC3"},
        {"b\xc3\xbc"
         "cher",
         "b\\xC3\\xBCcher"},
        {" ~plain~ ", " ~plain~ "},
    };
    for (const auto& c : cases) {
        CaptureLogger capture;
        LOG_INFO("f", "%s", c.text);
        ASSERT_EQ(capture.records().size(), 1u);
        // The captured message is already escaped, so the escaping does not depend on
        // FormatLogLine.
        EXPECT_EQ(capture.records()[0].message, c.logged);
        EXPECT_EQ(FormatLogLine(capture.records()[0]).find('\n'), std::string::npos);
    }
}

TEST(AppLog, VerboseFollowsEnvironment) {
    CaptureLogger capture;
    const struct {
        const char* value;  // nullptr: unset
        bool on;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    // All values are tried in one process, so a change of the variable must take effect at the
    // next log call.
    for (const auto& c : cases) {
        SetTestEnvironment("TSM_LOG_VERBOSE", c.value);
        capture.clear();
        LOG_VERBOSE("C::v", "verbose %d", 1);
        EXPECT_EQ(capture.records().size(), c.on ? 1u : 0u) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(*CAppLog::IsLogVerboseMessage(9, 2) == '\0', true);
    }
    SetTestEnvironment("TSM_LOG_VERBOSE", nullptr);
}

TEST(AppLog, FileBaseNameCutsAtEitherSeparator) {
    EXPECT_STREQ(PathBaseName("C:\\src\\x\\File.cpp"), "File.cpp");
    EXPECT_STREQ(PathBaseName("/a/b/File.cpp"), "File.cpp");
    EXPECT_STREQ(PathBaseName("File.cpp"), "File.cpp");
}

TEST(AppLog, SecondInstanceIsRefused) {
    CaptureLogger capture;
    long result = 0;
    // The refused instance must leave the first one working: the next record still arrives and
    // still carries the first application name.
    CAppLog second(result, "other", nullptr);
    EXPECT_NE(result, 0);
    LOG_INFO("f", "still captured");
    EXPECT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].application, "tsm_webhelper");
}

TEST(AppLog, ConcurrentRecordsStayWhole) {
    CaptureLogger capture;
    constexpr int kThreads = 8;
    constexpr int kEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                LOG_INFO("T::run", "thread %d record %d", t, i);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const auto records = capture.records();
    ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach));
    // Thread numbers run from 0 to 7, so one digit is enough; text mixed from two records would
    // not match.
    const std::regex whole(R"(thread \d record \d+)");
    for (const auto& r : records) {
        ASSERT_TRUE(std::regex_match(r.message, whole)) << r.message;
    }
}

}  // namespace
