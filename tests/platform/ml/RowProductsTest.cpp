#include "platform/ml/RowProducts.h"
#include "platform/ml/ThreadPools.h"

#include <gtest/gtest.h>
#include <torch/script.h>

#include <cstdint>

namespace {

at::Tensor rowLinearOf(const at::Tensor& x, const at::Tensor& weight, const c10::optional<at::Tensor>& bias) {
    static const auto op = c10::Dispatcher::singleton()
                               .findSchemaOrThrow((platform::RowProducts::registerOperators() + "::row_linear").c_str(), "")
                               .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
    return op.call(x, weight, bias);
}

// Shapes that leave tails: rows not a multiple of four, columns not a multiple of eight, and a matrix
// large enough to be split over threads; inputs and biases float32 and contiguous (read in place) or
// not (converted first).
TEST(RowProducts, MatchesTheMatrixProductForEveryShapeAndWeightType) {
    enum class Layout { contiguous, float16, strided };
    struct Case {
        int64_t rows, columns;
        bool half, withBias;
        Layout input = Layout::contiguous, bias = Layout::contiguous;
    };
    const Case cases[] = {{1, 1, false, true},
                          {3, 7, false, false},
                          {5, 13, true, true},
                          {64, 512, false, true},
                          {70, 517, true, false},
                          {4099, 384, false, true},
                          {6001, 257, true, true},
                          {512, 512, true, true, Layout::strided, Layout::strided},
                          {2048, 512, true, true, Layout::float16, Layout::float16},
                          {33, 40, false, true, Layout::strided, Layout::float16}};
    // Values of `layout` holding what `values` holds.
    const auto laidOut = [](const at::Tensor& values, Layout layout) {
        if (layout == Layout::float16) return values.to(at::kHalf);
        if (layout == Layout::strided) return torch::stack({values, torch::zeros_like(values)}, 1).select(1, 0);
        return values;
    };
    torch::manual_seed(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns) + (c.half ? " float16" : " float32") +
                     " input layout " + std::to_string(static_cast<int>(c.input)));
        // Values a float16 layout holds exactly, so that every layout computes the same product.
        const at::Tensor x = torch::randn({c.columns}).to(at::kHalf).to(at::kFloat);
        at::Tensor weight = torch::randn({c.rows, c.columns});
        if (c.half) weight = weight.to(at::kHalf);
        const at::Tensor biasValues = torch::randn({c.rows}).to(at::kHalf).to(at::kFloat);
        const c10::optional<at::Tensor> bias =
            c.withBias ? c10::optional<at::Tensor>(laidOut(biasValues, c.bias)) : c10::nullopt;
        const at::Tensor wide = weight.to(at::kDouble);
        at::Tensor expected = torch::mv(wide, x.to(at::kDouble));
        if (bias) expected = expected + biasValues.to(at::kDouble);
        const at::Tensor got = rowLinearOf(laidOut(x, c.input), weight, bias);
        ASSERT_EQ(got.sizes(), (std::vector<int64_t>{c.rows}));
        ASSERT_EQ(got.scalar_type(), at::kFloat);
        const double scale = std::sqrt(static_cast<double>(c.columns));
        EXPECT_LT((got.to(at::kDouble) - expected).abs().max().item<double>(), 1e-5 * scale);
    }
}

TEST(RowProducts, RejectsMismatchedShapes) {
    EXPECT_THROW(rowLinearOf(torch::randn({5}), torch::randn({3, 4}), c10::nullopt), c10::Error);
    EXPECT_THROW(rowLinearOf(torch::randn({4}), torch::randn({3, 4}), torch::randn({2})), c10::Error);
    EXPECT_THROW(rowLinearOf(torch::randn({4}), torch::randn({4}), c10::nullopt), c10::Error);
    EXPECT_THROW(rowLinearOf(torch::randn({4}), torch::randn({3, 4}).to(at::kDouble), c10::nullopt), c10::Error);
}

// The programs that load models compute their products on libtorch's own OpenMP pool: the OpenMP
// build of OpenBLAS is the one loaded, whatever the system's default BLAS is.
TEST(RowProducts, ProgramsLoadTheOpenMPBuildOfOpenBLAS) {
    platform::ThreadPools::configure();
    EXPECT_EQ(platform::ThreadPools::blas(), platform::ThreadPools::Blas::openmp);
}

} // namespace
