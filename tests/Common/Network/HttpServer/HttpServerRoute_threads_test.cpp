#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "Common/Network/HttpServer/HttpServerRoute.h"
#include "Common/Network/HttpUtility.h"
#include "tests/support/CaptureLogger.h"

namespace {

// One route object shared by several threads: each thread resolves and masks its own tokens
// (one of them undecodable, so the log is written concurrently too) and parses queries, and
// every result must be the one that its own input gives.
TEST(HttpServerRouteThreads, SharedRouteResolvesConcurrently) {
    CaptureLogger capture;
    const HttpServerRoute route(HttpMethod::Get, "/api/sso/:token",
                                [](std::shared_ptr<HttpRequest>&) {});
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&route, &wrong, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string token = "T" + std::to_string(t) + "x" + std::to_string(i);
                bool matched = false;
                const auto tree = route.resolve("/api/sso/" + token + "%41", matched);
                if (!matched || tree == nullptr || tree->get<std::string>("token") != token + "A" ||
                    route.maskParams("/api/sso/" + token) != "/api/sso/***") {
                    ++wrong;
                }
                const auto bad = route.resolve("/api/sso/" + token + "%zz", matched);
                if (!matched || bad->get<std::string>("token") != token + "%zz") {
                    ++wrong;
                }
                const auto query = HttpUtility::ParseUrlParams("return=%2F" + token);
                if (query->get<std::string>("return") != "/" + token) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(capture.countContaining("failed to decode: token"),
              static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
