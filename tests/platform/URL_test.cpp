// The runtime library's URL: the result code, the kind and the host that its users read.

#include "platform/URL.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "Common/Base/StringConv.h"

namespace {

// In a standard-layout class, a pointer to the object also points to its first data member, which
// makes this cast valid. A virtual function in URL would break that layout and stop the build at
// the assertion.
std::int32_t FirstValue(const URL& url) {
    // The kind is the object's first data member: callers read it as the first 32-bit value.
    static_assert(std::is_standard_layout_v<URL>);
    return static_cast<std::int32_t>(*reinterpret_cast<const URL::Kind*>(&url));
}

TEST(URL, ResultKindAndHostOfEachSortOfText) {
    const struct {
        const char* input;
        ResultCode result;
        URL::Kind kind;
        const char* host;
    } cases[] = {
        {"http://Example.COM:80/a?b#c", RuntimeResult::kSuccess, URL::Kind::kHttp, "example.com"},
        {"HTTPS://[0:0::1]/", RuntimeResult::kSuccess, URL::Kind::kHttps, "[::1]"},
        {"http://0x7f.1/", RuntimeResult::kSuccess, URL::Kind::kHttp, "127.0.0.1"},
        {"https://b\xc3\xbc"
         "cher.example/",
         RuntimeResult::kSuccess, URL::Kind::kHttps, "xn--bcher-kva.example"},
        {"javascript:alert(1)", RuntimeResult::kSuccess, URL::Kind::kOther, ""},
        {"ftp://127.0.0.1/", RuntimeResult::kSuccess, URL::Kind::kOther, ""},
        {"/relative", RuntimeResult::kUrlParse, URL::Kind::kOther, ""},
        {"http://[::1/", RuntimeResult::kUrlParse, URL::Kind::kOther, ""},
        {"http://a b/", RuntimeResult::kUrlParse, URL::Kind::kOther, ""},
        {"", RuntimeResult::kUrlParse, URL::Kind::kOther, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Starts at -1 so that the successful cases need the constructor to write the code.
        ResultCode result = -1;
        const URL url(result, NarrowToWide(c.input));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(url.getKind(), c.kind);
        EXPECT_EQ(FirstValue(url), static_cast<std::int32_t>(c.kind));
        EXPECT_EQ(WideToNarrow(url.getHost()), c.host);
    }
}

}  // namespace
