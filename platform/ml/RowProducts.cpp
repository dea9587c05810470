#include "platform/ml/RowProducts.h"

#include "platform/ml/MLMultiArrayDataType.h"

#include <ATen/Parallel.h>
#include <torch/library.h>
#include <torch/script.h>

#include <algorithm>
#include <cstdint>

#include <immintrin.h>

namespace platform {
namespace {

// A chunk of rows handed to one thread reads at least this many weight bytes: below it, waking a
// worker costs more than the worker saves.
constexpr int64_t bytesPerThread = int64_t{1} << 20;

inline float loadWeight(const float* row, int64_t k) { return row[k]; }
inline float loadWeight(const Float16* row, int64_t k) { return static_cast<float>(row[k]); }

template <typename Weight>
void rowsPlain(const float* x, const Weight* weight, const float* bias, float* out, int64_t columns, int64_t begin,
               int64_t end) {
    for (int64_t n = begin; n < end; ++n) {
        const Weight* row = weight + n * columns;
        float sum = 0.0f;
        for (int64_t k = 0; k < columns; ++k) sum += loadWeight(row, k) * x[k];
        out[n] = sum + (bias ? bias[n] : 0.0f);
    }
}

__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* row) { return _mm256_loadu_ps(row); }
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const Float16* row) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

__attribute__((target("avx2,fma,f16c"))) inline float horizontalSum(__m256 v) {
    const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 pairs = _mm_add_ps(half, _mm_movehl_ps(half, half));
    return _mm_cvtss_f32(_mm_add_ss(pairs, _mm_shuffle_ps(pairs, pairs, 1)));
}

// Four rows at a time share each load of x; the tail of a row past a multiple of 8 is summed plainly.
template <typename Weight>
__attribute__((target("avx2,fma,f16c"))) void rowsVector(const float* x, const Weight* weight, const float* bias,
                                                          float* out, int64_t columns, int64_t begin, int64_t end) {
    const int64_t vectorColumns = columns - columns % 8;
    int64_t n = begin;
    for (; n + 4 <= end; n += 4) {
        const Weight* r0 = weight + n * columns;
        const Weight* r1 = r0 + columns;
        const Weight* r2 = r1 + columns;
        const Weight* r3 = r2 + columns;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
        for (int64_t k = 0; k < vectorColumns; k += 8) {
            const __m256 xs = _mm256_loadu_ps(x + k);
            a0 = _mm256_fmadd_ps(load8(r0 + k), xs, a0);
            a1 = _mm256_fmadd_ps(load8(r1 + k), xs, a1);
            a2 = _mm256_fmadd_ps(load8(r2 + k), xs, a2);
            a3 = _mm256_fmadd_ps(load8(r3 + k), xs, a3);
        }
        float sums[4] = {horizontalSum(a0), horizontalSum(a1), horizontalSum(a2), horizontalSum(a3)};
        const Weight* rows[4] = {r0, r1, r2, r3};
        for (int r = 0; r < 4; ++r) {
            for (int64_t k = vectorColumns; k < columns; ++k) sums[r] += loadWeight(rows[r], k) * x[k];
            out[n + r] = sums[r] + (bias ? bias[n + r] : 0.0f);
        }
    }
    for (; n < end; ++n) {
        const Weight* row = weight + n * columns;
        __m256 a = _mm256_setzero_ps();
        for (int64_t k = 0; k < vectorColumns; k += 8) a = _mm256_fmadd_ps(load8(row + k), _mm256_loadu_ps(x + k), a);
        float sum = horizontalSum(a);
        for (int64_t k = vectorColumns; k < columns; ++k) sum += loadWeight(row, k) * x[k];
        out[n] = sum + (bias ? bias[n] : 0.0f);
    }
}

bool hasVectorUnits() {
    static const bool supported =
        __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    return supported;
}

template <typename Weight>
void rows(const float* x, const Weight* weight, const float* bias, float* out, int64_t columns, int64_t begin, int64_t end) {
    if (hasVectorUnits()) rowsVector(x, weight, bias, out, columns, begin, end);
    else rowsPlain(x, weight, bias, out, columns, begin, end);
}

at::Tensor rowLinear(const at::Tensor& input, const at::Tensor& weightInput, const c10::optional<at::Tensor>& biasInput) {
    TORCH_CHECK(weightInput.dim() == 2, "row_linear: weight must be [N, K], got ", weightInput.sizes());
    TORCH_CHECK(weightInput.scalar_type() == at::kFloat || weightInput.scalar_type() == at::kHalf,
                "row_linear: weight must be float32 or float16, got ", weightInput.scalar_type());
    const int64_t rowsCount = weightInput.size(0);
    const int64_t columns = weightInput.size(1);
    TORCH_CHECK(input.numel() == columns, "row_linear: x has ", input.numel(), " values, the weight ", columns, " columns");
    const at::Tensor x = input.reshape({columns}).to(at::kFloat).contiguous();
    const at::Tensor weight = weightInput.contiguous();
    at::Tensor bias;
    if (biasInput && biasInput->defined()) {
        TORCH_CHECK(biasInput->numel() == rowsCount, "row_linear: bias has ", biasInput->numel(), " values, the weight ",
                    rowsCount, " rows");
        bias = biasInput->reshape({rowsCount}).to(at::kFloat).contiguous();
    }
    at::Tensor out = at::empty({rowsCount}, x.options());
    const float* xs = x.data_ptr<float>();
    const float* biases = bias.defined() ? bias.data_ptr<float>() : nullptr;
    float* outs = out.data_ptr<float>();
    const int64_t rowBytes = std::max<int64_t>(1, columns * static_cast<int64_t>(weight.element_size()));
    const int64_t grain = std::max<int64_t>(4, bytesPerThread / rowBytes);
    if (weight.scalar_type() == at::kHalf) {
        const auto* w = reinterpret_cast<const Float16*>(weight.data_ptr<at::Half>());
        at::parallel_for(0, rowsCount, grain, [&](int64_t begin, int64_t end) { rows(xs, w, biases, outs, columns, begin, end); });
    } else {
        const float* w = weight.data_ptr<float>();
        at::parallel_for(0, rowsCount, grain, [&](int64_t begin, int64_t end) { rows(xs, w, biases, outs, columns, begin, end); });
    }
    return out;
}

} // namespace

TORCH_LIBRARY(parlora, library) {
    library.def("row_linear(Tensor x, Tensor weight, Tensor? bias) -> Tensor", &rowLinear);
}

const std::string& RowProducts::registerOperators() {
    // Naming this function links the registration above into every program that uses it.
    static const std::string name = "parlora";
    return name;
}

} // namespace platform
