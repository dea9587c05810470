#include "platform/ml/WidenedProducts.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::WidenedProducts;

at::Tensor widenedMm(const at::Tensor& a, const at::Tensor& b) {
    static const auto op = c10::Dispatcher::singleton()
                               .findSchemaOrThrow((WidenedProducts::registerOperators() + "::widened_mm").c_str(), "")
                               .typed<at::Tensor(const at::Tensor&, const at::Tensor&)>();
    return op.call(a, b);
}

// An operand as a script hands it over: float32 or float16, the matrix itself, a weight's transpose,
// or a strided slice of a wider one.
enum class Layout { dense, transposed, everyOtherColumn };

at::Tensor operand(int64_t rows, int64_t columns, bool half, Layout layout) {
    at::Tensor values;
    switch (layout) {
    case Layout::dense: values = torch::randn({rows, columns}); break;
    case Layout::transposed: values = torch::randn({columns, rows}).t(); break;
    case Layout::everyOtherColumn: values = torch::randn({rows, 2 * columns}).slice(1, 0, 2 * columns, 2); break;
    }
    return half ? values.to(at::kHalf) : values;
}

// The same numbers as libtorch's product of the operands widened to float32 in the same layout: the
// product sees float32 matrices either way, only the place they were widened into differs.
TEST(WidenedProducts, GivesTheProductOfTheWidenedOperandsForEveryTypeAndLayout) {
    struct Case {
        int64_t m, k, n;
        bool aHalf, bHalf;
        Layout a, b;
    };
    const Case cases[] = {
        {3, 5, 7, false, false, Layout::dense, Layout::dense},
        {1500, 64, 96, false, true, Layout::dense, Layout::transposed},       // activations times a weight's transpose
        {96, 64, 1500, true, false, Layout::dense, Layout::transposed},       // a weight times transposed activations
        {500, 96, 384, false, true, Layout::dense, Layout::dense},
        {17, 33, 9, true, true, Layout::transposed, Layout::dense},
        {40, 24, 31, false, true, Layout::dense, Layout::everyOtherColumn},   // neither dense nor a transpose
    };
    torch::manual_seed(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + " x " + std::to_string(c.k) + " x " + std::to_string(c.n) +
                     (c.aHalf ? " float16" : " float32") + (c.bHalf ? " float16" : " float32"));
        const at::Tensor a = operand(c.m, c.k, c.aHalf, c.a);
        const at::Tensor b = operand(c.k, c.n, c.bHalf, c.b);
        const at::Tensor got = widenedMm(a, b);
        ASSERT_EQ(got.scalar_type(), at::kFloat);
        ASSERT_EQ(got.sizes(), (std::vector<int64_t>{c.m, c.n}));
        EXPECT_TRUE(got.equal(at::mm(a.to(at::kFloat), b.to(at::kFloat))));
        // The check against double precision catches a wrong element order the reference would share.
        const at::Tensor exact = at::mm(a.to(at::kDouble), b.to(at::kDouble));
        EXPECT_LT((got.to(at::kDouble) - exact).abs().max().item<double>(), 1e-4 * std::sqrt(static_cast<double>(c.k)));
    }
}

TEST(WidenedProducts, RejectsWhatIsNoMatrixProductOfFloats) {
    const at::Tensor half = torch::randn({4, 3}).to(at::kHalf);
    EXPECT_THROW(widenedMm(torch::randn({2, 5}), half), c10::Error);                      // 5 against 4
    EXPECT_THROW(widenedMm(torch::randn({4}), half.t()), c10::Error);                     // a vector
    EXPECT_THROW(widenedMm(torch::randn({2, 4}).to(at::kDouble), half), c10::Error);      // float64
    EXPECT_THROW(widenedMm(torch::randn({2, 4}), torch::ones({4, 3}, at::kInt)), c10::Error); // integers
}

// A product's result is its own tensor: the next product, which widens into the same buffer, leaves it
// as it was. The buffer stays with the thread until released, and only float16 operands need one.
TEST(WidenedProducts, ResultsOutliveTheReusedBufferWhichIsHeldUntilReleased) {
    WidenedProducts::releaseScratch();
    torch::manual_seed(9);
    const at::Tensor x = torch::randn({8, 64});
    widenedMm(x, torch::randn({64, 32}));
    EXPECT_EQ(WidenedProducts::scratchBytes(), 0u);

    const at::Tensor first = torch::randn({64, 32}).to(at::kHalf);
    const at::Tensor second = torch::randn({64, 32}).to(at::kHalf);
    const at::Tensor firstProduct = widenedMm(x, first);
    const at::Tensor kept = firstProduct.clone();
    const at::Tensor secondProduct = widenedMm(x, second);
    EXPECT_TRUE(firstProduct.equal(kept));
    EXPECT_FALSE(secondProduct.equal(firstProduct));
    EXPECT_GE(WidenedProducts::scratchBytes(), std::size_t{64 * 32 * sizeof(float)});

    WidenedProducts::releaseScratch();
    EXPECT_EQ(WidenedProducts::scratchBytes(), 0u);
    EXPECT_TRUE(widenedMm(x, first).equal(kept)); // a released buffer is taken again when needed
    WidenedProducts::releaseScratch();
}

// A weight kept widened is met again only as itself: the layers of one stacked weight share a storage
// at other offsets, and a weight and its transpose share the values in another layout.
TEST(WidenedProducts, AnOperandKeptWidenedIsOnlyTakenForItself) {
    WidenedProducts::releaseScratch();
    torch::manual_seed(17);
    const at::Tensor stacked = torch::randn({4, 48, 48}).to(at::kHalf);
    const at::Tensor x = torch::randn({10, 48});
    // Every layer and its transpose, twice over, so that each is met again while still kept.
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t layer = 0; layer < 4; ++layer) {
            SCOPED_TRACE("pass " + std::to_string(pass) + ", layer " + std::to_string(layer));
            const at::Tensor weight = stacked[layer];
            EXPECT_TRUE(widenedMm(x, weight).equal(at::mm(x, weight.to(at::kFloat))));
            EXPECT_TRUE(widenedMm(x, weight.t()).equal(at::mm(x, weight.t().to(at::kFloat))));
            EXPECT_TRUE(widenedMm(weight, x.t()).equal(at::mm(weight.to(at::kFloat), x.t())));
        }
    }
    WidenedProducts::releaseScratch();
}

// Threads multiplying at once each widen into buffers of their own. Compared within rounding, not
// bit for bit: a product on a thread outside libtorch's pool may sum in another order; another
// thread's operand would be off by the values themselves.
TEST(WidenedProducts, ConcurrentProductsOnSeveralThreadsKeepTheirOwnOperands) {
    constexpr int threads = 4;
    torch::manual_seed(13);
    std::vector<at::Tensor> left, right, expected;
    for (int t = 0; t < threads; ++t) {
        left.push_back(torch::randn({300, 128}));
        right.push_back(torch::randn({128, 96 + 8 * t}).to(at::kHalf));
        expected.push_back(at::mm(left.back().to(at::kDouble), right.back().to(at::kDouble)));
    }
    std::vector<double> worst(threads, 0.0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            c10::InferenceMode inferenceMode;
            for (int round = 0; round < 20; ++round)
                worst[t] = std::max(worst[t], (widenedMm(left[t], right[t]).to(at::kDouble) - expected[t]).abs().max().item<double>());
            WidenedProducts::releaseScratch();
        });
    }
    for (auto& thread : running) thread.join();
    for (int t = 0; t < threads; ++t) EXPECT_LT(worst[t], 1e-4 * std::sqrt(128.0)) << "thread " << t;
}

} // namespace
