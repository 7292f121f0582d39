#include "Common/Network/HttpUtility.h"

#include <gtest/gtest.h>

#include "tests/support/TreeDump.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/CaptureLogger.h"

namespace {

using Tree = boost::property_tree::ptree;

std::string Dump(const Tree& tree) {
    return DumpTree(tree);
}

const std::string kBad = "E HttpUtility::ParseUrlParams: bad url param: ";
const std::string kUndecodable =
    "E HttpUtility::ParseUrlParams: CURIUtility::URIDecode failed: 0xFE0A0008";

TEST(HttpUtility, ParseUrlParamsGivesTreeAndLogLines) {
    const struct {
        std::string query;
        std::string tree;
        std::vector<std::string> lines;
    } cases[] = {
        {"return=%2Fdone", R"(""{return="/done"})", {}},
        {"a=1&b=2", R"(""{a="1",b="2"})", {}},
        {"a=1&a=2", R"(""{a="2"})", {}},
        {"a=1&&b=2", R"(""{a="1",b="2"})", {kBad}},
        {"a=1&", R"(""{a="1"})", {kBad}},
        {"&a=1", R"(""{a="1"})", {kBad}},
        {"flag", R"("")", {kBad + "flag"}},
        {"a=1=2", R"("")", {kBad + "a=1=2"}},
        {"", R"("")", {kBad}},
        {"&", R"("")", {kBad + " (1 more in this request)"}},
        {"a&b=1&c&&d=%zz&e=%4&=",
         R"(""{b="1"})",
         {kBad + "a (2 more in this request)", kUndecodable + ": 1 more in this request"}},
        {"x.y=1", R"(""{x=""{y="1"}})", {}},
        {"x.y=1&x=2&x.z=3", R"(""{x="2"{y="1",z="3"}})", {}},
        {"ret%75rn=1", R"(""{ret%75rn="1"})", {}},
        {"u=a=b&v=1", R"(""{v="1"})", {kBad + "u=a=b"}},
        {"u=a%3Db", R"(""{u="a=b"})", {}},
        {"a=%zz&b=2", R"(""{b="2"})", {kUndecodable}},
        {"a=1&a=%4", R"(""{a="1"})", {kUndecodable}},
        {"=x", R"("x")", {}},
        {"a=", R"(""{a=""})", {}},
        {"b=2&a=1", R"(""{b="2",a="1"})", {}},
        {"p=%20%41+", R"(""{p=" A+"})", {}},
        {"==&=z", R"("z")", {kBad + "=="}},
        // A name that ends in "." addresses the child "" of its parent, like "a..b" does in the
        // middle, whether or not the parent exists already.
        {"a.=1", R"(""{a=""{="1"}})", {}},
        {"a=1&a.=2", R"(""{a="1"{="2"}})", {}},
        {"a.=1&a.=2&a=3", R"(""{a="3"{="2"}})", {}},
        {".=1", R"(""{=""{="1"}})", {}},
        {"a..=1&a..b=2", R"(""{a=""{=""{="1",b="2"}}})", {}},
    };
    for (const auto& c : cases) {
        CaptureLogger capture;
        LogRateLimiter badPieces;
        LogRateLimiter undecodable;
        const auto tree = HttpUtility::ParseUrlParams(c.query, badPieces, undecodable);
        ASSERT_NE(tree, nullptr) << c.query;
        EXPECT_EQ(Dump(*tree), c.tree) << c.query;
        EXPECT_EQ(capture.lines(), c.lines) << c.query;
        for (const auto& record : capture.records()) {
            EXPECT_EQ(record.file, "HttpUtility.cpp");
        }
    }
}

// One 8 KiB query of nothing but "&" is one line, not 8,000; the pairs around bad pieces are
// still taken.
TEST(HttpUtility, LongQueryOfBadPiecesIsOneLine) {
    const struct {
        std::string query;
        std::string firstLine;
        std::size_t entries;
    } cases[] = {
        {std::string(8192, '&'), kBad + " (8192 more in this request)", 0},
        {"x=1&" + std::string(4000, '&') + "flag&y=2", kBad + " (4000 more in this request)", 2},
        {"first&" + std::string(3000, '&'), kBad + "first (3001 more in this request)", 0},
    };
    for (const auto& c : cases) {
        CaptureLogger capture;
        LogRateLimiter badPieces;
        LogRateLimiter undecodable;
        const auto tree = HttpUtility::ParseUrlParams(c.query, badPieces, undecodable);
        EXPECT_EQ(tree->size(), c.entries);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.firstLine});
    }
}

// The lines go through the limiter of their kind: a second query within the second logs nothing
// of that kind, and the next line let through says how many were left out.
TEST(HttpUtility, QueryLinesGoThroughTheirLimiter) {
    CaptureLogger capture;
    LogRateLimiter badPieces;
    LogRateLimiter undecodable;
    HttpUtility::ParseUrlParams("a&b", badPieces, undecodable);
    HttpUtility::ParseUrlParams("c&d=%zz", badPieces, undecodable);
    HttpUtility::ParseUrlParams("e", badPieces, undecodable);
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{kBad + "a (1 more in this request)", kUndecodable}));
    std::uint64_t leftOut = 0;
    ASSERT_TRUE(badPieces.allow(leftOut, LogRateLimiter::Clock::now() + std::chrono::seconds(2)));
    EXPECT_EQ(leftOut, 2U);
}

// A line let through after refused ones of its kind says how many were left out, after what it
// says of its own query.
TEST(HttpUtility, QueryLinesTellHowManyWereLeftOut) {
    const struct {
        std::string query;
        std::string line;
    } cases[] = {
        {"flag", kBad + "flag (2 more like this left out)"},
        {"a&b", kBad + "a (1 more in this request) (2 more like this left out)"},
        {"a=%zz", kUndecodable + ": 2 more like this left out"},
        {"a=%zz&b=%4", kUndecodable + ": 1 more in this request (2 more like this left out)"},
    };
    for (const auto& c : cases) {
        LogRateLimiter badPieces;
        LogRateLimiter undecodable;
        // Two lines of each kind refused five seconds ago: the next one is let through now.
        const auto earlier = LogRateLimiter::Clock::now() - std::chrono::seconds(5);
        for (LogRateLimiter* limiter : {&badPieces, &undecodable}) {
            std::uint64_t leftOut = 0;
            ASSERT_TRUE(limiter->allow(leftOut, earlier));
            ASSERT_FALSE(limiter->allow(leftOut, earlier));
            ASSERT_FALSE(limiter->allow(leftOut, earlier));
        }
        CaptureLogger capture;
        HttpUtility::ParseUrlParams(c.query, badPieces, undecodable);
        EXPECT_EQ(capture.lines(), std::vector<std::string>{c.line}) << c.query;
    }
}

TEST(HttpUtility, ValuesAreLookedUpByName) {
    const auto tree = HttpUtility::ParseUrlParams("return=https%3A%2F%2Fexample.test%2Fdone&x=1");
    EXPECT_EQ(tree->get<std::string>("return"), "https://example.test/done");
    EXPECT_EQ(tree->get<std::string>("x"), "1");
    EXPECT_FALSE(tree->get_optional<std::string>("y"));
}

TEST(HttpUtility, EachCallGivesItsOwnTree) {
    const auto first = HttpUtility::ParseUrlParams("a=1");
    const auto second = HttpUtility::ParseUrlParams("a=1");
    EXPECT_NE(first.get(), second.get());
    // Changing one result must not show in another, even for equal queries.
    second->put("a", "2");
    EXPECT_EQ(first->get<std::string>("a"), "1");
}

}  // namespace
