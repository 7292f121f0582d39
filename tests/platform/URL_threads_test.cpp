/*
 * Computes the result of a return-URL check for each input on one thread, then repeats the checks
 * on several threads at once and counts the results that differ. The inputs and expected strings
 * are complete before the first thread starts and are only read afterwards, so the atomic counter
 * is the only test data the threads write.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/Base/StringConv.h"
#include "platform/IPAddr.h"
#include "platform/URIUtility.h"
#include "platform/URL.h"

namespace {

// Everything a return-URL check does, folded into one string so results can be compared.
std::string Check(const std::string& text) {
    ResultCode result = RuntimeResult::kSuccess;
    const URL url(result, NarrowToWide(text));
    const std::string host = WideToNarrow(url.getHost());
    std::string out = std::to_string(result) + " " +
                      std::to_string(static_cast<std::int32_t>(url.getKind())) + " " + host + " ";
    // A URL without a host passes "" on here. The address result is recorded, not required to
    // succeed, so failures are compared between threads too.
    ResultCode addrResult = RuntimeResult::kSuccess;
    const CIPAddr addr(addrResult, host.c_str());
    out += std::to_string(addrResult) + (addr.IsLoopbackAddress() ? " loop " : " - ");
    std::string escaped;
    std::string decoded;
    CURIUtility::URIEncodeFullPath(text, escaped);
    out += escaped + " " + std::to_string(CURIUtility::URIDecode(escaped, decoded)) + " ";
    return out + std::to_string(IsValidUtf8(decoded));
}

TEST(URLThreads, ConcurrentUseGivesTheSameResultsAsSequentialUse) {
    const std::vector<std::string> inputs = {
        "http://127.1/",           "https://u:p@Example.com:8443/a/../b?q#f",
        "http://[::ffff:7f00:1]/", "http://evil.example\\@127.0.0.1/",
        "http://0x7f.0.0.1/",      "http://ex\xC3\xA4mple/",
        "javascript:alert(1)",     "http://a.example/caf\xC3\xA9 %zz",
        "relative/path",           "http://localhost:29786/api/sso/x?return=y",
    };
    std::vector<std::string> expected;
    for (const auto& input : inputs) {
        expected.push_back(Check(input));
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop goes on changing it; the other captures are references,
        // which stay valid because the threads are joined before the test returns.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // The offset t puts the threads on different inputs at the same round: with ten
                // inputs, thread 3 starts at input 3, and 200 rounds take it through the list 20
                // times.
                const auto i = static_cast<std::size_t>(t + round) % inputs.size();
                if (Check(inputs[i]) != expected[i]) {
                    mismatches.fetch_add(1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
