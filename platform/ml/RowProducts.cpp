#include "platform/ml/RowProducts.h"

#include "platform/ml/MLMultiArrayDataType.h"
#include "platform/ml/RowKernels.h"
#include "platform/ml/RowWorkers.h"
#include "platform/ml/SingleQueryAttention.h"

#include <torch/library.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdint>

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

template <typename Element>
void rowsWithBias(const float* x, const Element* weight, int64_t columns, const float* biases, int64_t begin, int64_t end,
                  float* out) {
    rowkernels::rowDots(x, weight, columns, columns, begin, end, out);
    if (biases)
        for (int64_t n = begin; n < end; ++n) out[n] += biases[n];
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
    float* outs = out.data_ptr<float>();
    const int64_t rowBytes = std::max<int64_t>(1, columns * static_cast<int64_t>(weight.element_size()));
    const int64_t grain = std::max<int64_t>(4, bytesPerThread / rowBytes);
    if (weight.scalar_type() == at::kHalf) {
        const auto* w = reinterpret_cast<const Float16*>(weight.data_ptr<at::Half>());
        RowWorkers::run(rowsCount, grain,
                        [&](int64_t begin, int64_t end) { rowsWithBias(xs, w, columns, biases, begin, end, outs); });
    } else {
        const float* w = weight.data_ptr<float>();
        RowWorkers::run(rowsCount, grain,
                        [&](int64_t begin, int64_t end) { rowsWithBias(xs, w, columns, biases, begin, end, outs); });
    }
    return out;
}

} // namespace

TORCH_LIBRARY(parlora, library) {
    library.def("row_linear(Tensor x, Tensor weight, Tensor? bias) -> Tensor", &rowLinear);
    library.def("attend_one(Tensor query, Tensor keys, Tensor values, Tensor? bias, int heads, Tensor? new_key=None, "
                "Tensor? new_value=None, Tensor? write=None) -> (Tensor, Tensor)",
                &attendOne);
}

const std::string& RowProducts::registerOperators() {
    // Naming this function links the registration above into every program that uses it.
    static const std::string name = "parlora";
    return name;
}

} // namespace platform
