#include "platform/ml/RowWorkers.h"
#include "tests/support/ProcessCpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Every row exactly once, whoever computes it, while four callers compete for the helpers.
TEST(RowWorkers, EveryRowIsComputedOnceWhileCallersCompete) {
    struct Case {
        int64_t count, grain;
    };
    const std::vector<Case> cases = {{1, 1}, {7, 8}, {16, 8}, {17, 8}, {1000, 1}, {51865, 256}, {2048, 512}};
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int caller = 0; caller < 4; ++caller) {
        callers.emplace_back([&cases, &wrong] {
            for (int round = 0; round < 50; ++round) {
                for (const Case& c : cases) {
                    std::vector<std::atomic<int>> visits(static_cast<std::size_t>(c.count));
                    platform::RowWorkers::run(c.count, c.grain, [&visits](int64_t begin, int64_t end) {
                        for (int64_t row = begin; row < end; ++row) visits[static_cast<std::size_t>(row)].fetch_add(1);
                    });
                    for (const auto& seen : visits)
                        if (seen.load() != 1) wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0) << "rows computed twice or not at all";
}

// Helpers with nothing to do sleep: a decoder's last step must not leave cores spinning.
TEST(RowWorkers, IdleHelpersBurnNoCpu) {
    std::vector<float> out(51865);
    for (int round = 0; round < 20; ++round)
        platform::RowWorkers::run(static_cast<int64_t>(out.size()), 256, [&out](int64_t begin, int64_t end) {
            for (int64_t row = begin; row < end; ++row) out[static_cast<std::size_t>(row)] += 1.0f;
        });
    EXPECT_EQ(out.front(), 20.0f);
    EXPECT_EQ(out.back(), 20.0f);
    // The helpers alone: OpenMP workers that earlier tests left spinning are not theirs.
    const auto before = testsupport::namedThreadsCpu(platform::RowWorkers::threadName);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto after = testsupport::namedThreadsCpu(platform::RowWorkers::threadName);
    EXPECT_EQ(after.threads, platform::RowWorkers::threads() - 1);
    EXPECT_LT(after.seconds - before.seconds, 0.008) << "seconds of CPU spent by idle helpers in 0.3 s";
}

} // namespace
