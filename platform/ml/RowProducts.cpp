#include "platform/ml/RowProducts.h"

#include "platform/ml/DecoderStep.h"
#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/RowKernels.h"
#include "platform/ml/RowLinear.h"
#include "platform/ml/RowWorkers.h"
#include "platform/ml/SingleQueryAttention.h"

#include <torch/library.h>
#include <torch/script.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>

namespace platform {
namespace {

// A chunk of rows handed to one thread reads at least this many weight bytes: a helper that is
// looking for work takes a chunk within a microsecond, and one core reads 64 KB in several, so a
// decoder's 512 x 512 products, the most frequent of a step, go to eight threads instead of two.
constexpr int64_t bytesPerThread = int64_t{1} << 16;

// The values of a float32 tensor in order: a step's activations are float32 and contiguous already,
// and read in place they cost none of the dispatches of a reshape or a conversion (tens of calls a
// step, each a few of them).
const float* floatValues(const at::Tensor& tensor, at::Tensor& converted) {
    if (tensor.scalar_type() == at::kFloat && tensor.is_contiguous()) return tensor.data_ptr<float>();
    converted = tensor.to(at::kFloat).contiguous();
    return converted.data_ptr<float>();
}

// The exact gelu, x * (1 + erf(x / sqrt 2)) / 2, as libtorch computes it by default.
void applyGelu(float* values, int64_t count) {
    for (int64_t i = 0; i < count; ++i) values[i] = 0.5f * values[i] * (1.0f + std::erf(values[i] * 0.70710678118654752f));
}

// Rows begin..end-1 of one product.
void productRows(const float* x, const WeightRows& product, RowActivation activation, int64_t begin, int64_t end) {
    if (product.half)
        rowkernels::rowDots(x, static_cast<const Float16*>(product.data), product.columns, product.columns, begin, end,
                            product.out);
    else
        rowkernels::rowDots(x, static_cast<const float*>(product.data), product.columns, product.columns, begin, end,
                            product.out);
    if (product.bias)
        for (int64_t n = begin; n < end; ++n) product.out[n] += product.bias[n];
    if (activation == RowActivation::gelu) applyGelu(product.out + begin, end - begin);
}

at::Tensor rowLinear(const at::Tensor& input, const at::Tensor& weightInput, const c10::optional<at::Tensor>& biasInput) {
    TORCH_CHECK(weightInput.dim() == 2, "row_linear: weight must be [N, K], got ", weightInput.sizes());
    TORCH_CHECK(weightInput.scalar_type() == at::kFloat || weightInput.scalar_type() == at::kHalf,
                "row_linear: weight must be float32 or float16, got ", weightInput.scalar_type());
    const int64_t rowsCount = weightInput.size(0);
    const int64_t columns = weightInput.size(1);
    TORCH_CHECK(input.numel() == columns, "row_linear: x has ", input.numel(), " values, the weight ", columns, " columns");
    at::Tensor convertedInput, convertedBias;
    const float* xs = floatValues(input, convertedInput);
    const at::Tensor weight = weightInput.contiguous();
    const float* biases = nullptr;
    if (biasInput && biasInput->defined()) {
        TORCH_CHECK(biasInput->numel() == rowsCount, "row_linear: bias has ", biasInput->numel(), " values, the weight ",
                    rowsCount, " rows");
        biases = floatValues(*biasInput, convertedBias);
    }
    at::Tensor out = at::empty({rowsCount}, at::TensorOptions().dtype(at::kFloat));
    const WeightRows product{weight.data_ptr(), weight.scalar_type() == at::kHalf, rowsCount, columns, biases,
                             out.data_ptr<float>()};
    linearRows(xs, std::span(&product, 1));
    return out;
}

} // namespace

void linearRows(const float* x, std::span<const WeightRows> products, RowActivation activation) {
    if (products.empty()) return;
    int64_t total = 0, bytes = 0;
    for (const auto& product : products) {
        total += product.rows;
        bytes += product.rows * product.columns * (product.half ? 2 : 4);
    }
    if (total == 0) return;
    const int64_t rowBytes = std::max<int64_t>(1, bytes / total);
    const int64_t grain = std::max<int64_t>(4, bytesPerThread / rowBytes);
    // A chunk may span two products: each part goes to its own.
    RowWorkers::run(total, grain, [&](int64_t begin, int64_t end) {
        int64_t first = 0;
        for (const auto& product : products) {
            const int64_t from = std::max(begin, first), to = std::min(end, first + product.rows);
            if (from < to) productRows(x, product, activation, from - first, to - first);
            first += product.rows;
            if (first >= end) break;
        }
    });
}

const std::string& RowProducts::registerOperators() {
    // Registered on the first call, not while the library is loaded: a program that holds this code
    // and opens the runtime module, which holds it too, registers the namespace once, through the
    // one copy both bind to. Kept for the process, as libtorch keeps what it was handed.
    static const std::string name = [] {
        auto* library = new torch::Library(torch::Library::DEF, "parlora", c10::nullopt, __FILE__, __LINE__);
        library->def("row_linear(Tensor x, Tensor weight, Tensor? bias) -> Tensor", &rowLinear);
        library->def("attend_one(Tensor query, Tensor keys, Tensor values, Tensor? bias, int heads, Tensor? new_key=None, "
                     "Tensor? new_value=None, Tensor? write=None) -> (Tensor, Tensor)",
                     &attendOne);
        library->def("decode_one(int token, int position, Tensor key_cache, Tensor value_cache, Tensor write, Tensor bias, "
                     "Tensor cross, Tensor[] weights, int heads, bool cross_weights) -> (Tensor, Tensor, Tensor, Tensor)",
                     &decodeOne);
        return std::string("parlora");
    }();
    return name;
}

} // namespace platform
