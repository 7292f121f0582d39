/*
 * Pins down the JSON text of two messages: an operation with a command number and a URL, and a
 * result with a code and an optional cookie value. Tables of payloads go through parsing,
 * serializing or both, so that reader and writer are held to one format. Refusals must have no
 * side effect: a failed parse keeps the old object, and a failed serialize keeps the old output
 * string. The tests share no state.
 */
#include "platform/BrowserMessages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BrowserOperation, ValidPayloadsAreRead) {
    const struct {
        const char* payload;
        std::int32_t command;
        std::string url;
    } cases[] = {
        {R"({"browserCmd":0,"url":"https://login.example/start"})", 0,
         "https://login.example/start"},
        {R"({"browserCmd":-3})", -3, ""},
        {R"({"url":"x","browserCmd":-1,"extra":[1,{"y":null}]})", -1, "x"},
        {R"({"browserCmd":7,"url":""})", 7, ""},
        {R"({"browserCmd":-2147483648})", -2147483648, ""},
        {R"({"browserCmd":2147483647})", 2147483647, ""},
        {R"({"browserCmd":-0})", 0, ""},
        {" \n\t{ \"browserCmd\" : -2 } \r\n", -2, ""},
        {R"({"browserCmd":0,"url":"https:\/\/a.example\/\u00e9?q=\"x\""})", 0,
         "https://a.example/\xc3\xa9?q=\"x\""},
        {"{\"browserCmd\":0,\"url\":\"https://a.example/\xe2\x82\xac\"}", 0,
         "https://a.example/\xe2\x82\xac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // A new object for each case, so that a URL left from the case before cannot hide a
        // missing assignment.
        CBrowserOperation operation;
        ASSERT_TRUE(operation.Deserialize(c.payload));
        EXPECT_EQ(operation.GetBrowserCmd(), c.command);
        EXPECT_EQ(operation.GetURL(), c.url);
    }
}

// The command must be written as an integer: 1.0, 1e3 and -0.0 are refused although their values
// are whole. 18446744073709551615 has all 64 bits set and would turn into -1 if it were cut to 32
// bits. The last two payloads hold invalid UTF-8: a byte that no sequence may contain, and an
// encoded surrogate.
TEST(BrowserOperation, InvalidPayloadsAreRefusedAndLeaveTheObjectAlone) {
    const std::string cases[] = {
        "",
        "not json",
        "[]",
        "0",
        "\"browserCmd\"",
        "null",
        "{}",
        R"({"url":"https://login.example/"})",
        R"({"browserCmd":"0"})",
        R"({"browserCmd":1.0})",
        R"({"browserCmd":1e3})",
        R"({"browserCmd":-0.0})",
        R"({"browserCmd":2147483648})",
        R"({"browserCmd":-2147483649})",
        R"({"browserCmd":18446744073709551615})",
        R"({"browserCmd":true})",
        R"({"browserCmd":null})",
        R"({"browserCmd":[0]})",
        R"({"browserCmd":0,"url":5})",
        R"({"browserCmd":0,"url":null})",
        R"({"browserCmd":0,"url":["a"]})",
        R"({"browserCmd":0} x)",
        R"({"browserCmd":0)",
        "{\"browserCmd\":0,\"url\":\"\xff\"}",
        "{\"browserCmd\":0,\"url\":\"\xed\xa0\x80\"}",
    };
    for (const auto& payload : cases) {
        SCOPED_TRACE(payload);
        // Distinct starting values expose a parser that stores the command first and finds the bad
        // url afterwards.
        CBrowserOperation operation(5, "https://kept.example/");
        EXPECT_FALSE(operation.Deserialize(payload));
        EXPECT_EQ(operation.GetBrowserCmd(), 5);
        EXPECT_EQ(operation.GetURL(), "https://kept.example/");
    }
}

TEST(BrowserOperation, SerializeWritesWhatDeserializeReads) {
    // An empty URL leaves the member out; it is not written as an empty string.
    EXPECT_EQ(CBrowserOperation(-3, "").Serialize(), R"({"browserCmd":-3})");
    EXPECT_EQ(CBrowserOperation(0, "https://login.example/start").Serialize(),
              R"({"browserCmd":0,"url":"https://login.example/start"})");
    // These are compared after a round trip and not as text, so the choice of escapes stays free.
    // The smallest value is spelled as a subtraction because 2147483648 does not fit in a 32-bit
    // int.
    const CBrowserOperation cases[] = {
        {0, "https://a.example/?q=\"x\"&b=\\"},
        {-1, "https://a.example/\xc3\xa9\xf0\x9d\x84\x9e"},
        {-2147483647 - 1, ""},
    };
    for (const auto& original : cases) {
        SCOPED_TRACE(original.Serialize());
        CBrowserOperation copy;
        ASSERT_TRUE(copy.Deserialize(original.Serialize()));
        EXPECT_EQ(copy.GetBrowserCmd(), original.GetBrowserCmd());
        EXPECT_EQ(copy.GetURL(), original.GetURL());
    }
}

TEST(BrowserOperation, CopiesFromTheInterface) {
    const CBrowserOperation original(-1, "https://login.example/");
    // Going through the interface reference selects the constructor that takes the interface;
    // passing the object itself would select the copy constructor.
    const IBrowserOperationV2& view = original;
    const CBrowserOperation copy(view);
    EXPECT_EQ(copy.GetBrowserCmd(), -1);
    EXPECT_EQ(copy.GetURL(), "https://login.example/");
}

TEST(BrowserResult, SerializeWritesResultAndCookieOnlyWhenSet) {
    const struct {
        std::int32_t code;
        std::optional<std::string> cookie;
        std::string payload;
    } cases[] = {
        {0, std::nullopt, R"({"result":0})"},
        {-5, std::nullopt, R"({"result":-5})"},
        {-3, "tok-123", R"({"result":-3,"cookieValue":"tok-123"})"},
        {-3, "", R"({"result":-3,"cookieValue":""})"},
        {-3, "a\"b\\c\n", R"({"result":-3,"cookieValue":"a\"b\\c\n"})"},
        {-3, "\xc3\xa9\xe2\x82\xac", "{\"result\":-3,\"cookieValue\":\"\xc3\xa9\xe2\x82\xac\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        CBrowserResult result(c.code);
        if (c.cookie) {
            result.SetCookieValue(*c.cookie);
        }
        // Text already in the string shows that Serialize replaces it and does not append.
        std::string out = "left over";
        ASSERT_TRUE(result.Serialize(out));
        EXPECT_EQ(out, c.payload);
        const std::optional<CBrowserResult> parsed = CBrowserResult::Parse(out);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->GetResult(), c.code);
        // Compares the optionals themselves, so absent must come back as absent and empty as
        // empty.
        EXPECT_EQ(parsed->GetCookieValue(), c.cookie);
    }
}

TEST(BrowserResult, ResultCodeCanBeReplaced) {
    CBrowserResult result(-3);
    result.SetResult(-10);
    std::string out;
    ASSERT_TRUE(result.Serialize(out));
    EXPECT_EQ(out, R"({"result":-10})");
}

TEST(BrowserResult, InvalidUtf8CookieIsNotSerialized) {
    const std::string cookies[] = {
        "\xff",
        "tok\x80",
        "\xc0\xaf",          // overlong "/"
        "\xed\xa0\x80",      // surrogate
        "abc\xe2\x82",       // cut sequence
        "\xf4\x90\x80\x80",  // above U+10FFFF
    };
    for (const auto& cookie : cookies) {
        CBrowserResult result(-3);
        result.SetCookieValue(cookie);
        std::string out = "untouched";
        EXPECT_FALSE(result.Serialize(out));
        EXPECT_EQ(out, "untouched");
        EXPECT_EQ(result.GetCookieValue(), cookie);  // never repaired
    }
}

// A null cookie is not taken as an absent one, and a cookie without a result is not enough.
TEST(BrowserResult, ParseRefusesWhatSerializeCannotHaveWritten) {
    const std::string cases[] = {
        "",
        "{}",
        "[0]",
        R"({"result":"0"})",
        R"({"result":0.0})",
        R"({"result":2147483648})",
        R"({"result":-3,"cookieValue":7})",
        R"({"result":-3,"cookieValue":null})",
        R"({"cookieValue":"t"})",
    };
    for (const auto& payload : cases) {
        SCOPED_TRACE(payload);
        EXPECT_FALSE(CBrowserResult::Parse(payload).has_value());
    }
}

}  // namespace
