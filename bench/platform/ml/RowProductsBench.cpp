// The one-token weight products of a decoder step on their own, float16 weights: a base model's
// logits matrix (51,864 x 512, 53 MB) and a feed-forward matrix (2,048 x 512). Through row_linear,
// shared with the row helpers (the `threads` counter), and the same rows on the calling thread alone.
// The bytes_per_second counter shows how close a product comes to the memory's bandwidth.

#include "platform/ml/RowKernels.h"
#include "platform/ml/RowProducts.h"
#include "platform/ml/RowWorkers.h"

#include <benchmark/benchmark.h>
#include <torch/torch.h>

namespace {

struct Product {
    at::Tensor weight, x;
    explicit Product(int64_t rows) {
        torch::manual_seed(3);
        weight = torch::randn({rows, 512}).to(at::kHalf);
        x = torch::randn({512});
    }
};

void BM_RowLinearHalf(benchmark::State& state) {
    platform::RowProducts::registerOperators();
    c10::InferenceMode inferenceMode;
    const Product product(state.range(0));
    static const auto op = c10::Dispatcher::singleton().findSchemaOrThrow("parlora::row_linear", "")
                               .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
    for (auto _ : state) benchmark::DoNotOptimize(op.call(product.x, product.weight, c10::nullopt).data_ptr());
    state.SetBytesProcessed(state.iterations() * product.weight.numel() * 2);
    state.counters["threads"] = platform::RowWorkers::threads();
}
BENCHMARK(BM_RowLinearHalf)->Arg(51864)->Arg(2048)->Unit(benchmark::kMicrosecond);

void BM_RowDotsOneThread(benchmark::State& state) {
    const Product product(state.range(0));
    const auto* weights = reinterpret_cast<const platform::Float16*>(product.weight.data_ptr<at::Half>());
    std::vector<float> out(static_cast<std::size_t>(product.weight.size(0)));
    for (auto _ : state) {
        platform::rowkernels::rowDots(product.x.data_ptr<float>(), weights, 512, 512, 0, product.weight.size(0),
                                      out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * product.weight.numel() * 2);
}
BENCHMARK(BM_RowDotsOneThread)->Arg(51864)->Arg(2048)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
