// The one-token weight products of a decoder step on their own, float16 weights: a base model's
// logits matrix (51,864 x 512, 53 MB) and a feed-forward matrix (2,048 x 512), on 1 and 2 threads.
// The bytes_per_second counter shows how close a product comes to the memory's bandwidth.

#include "platform/ml/RowProducts.h"

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/torch.h>

namespace {

void BM_RowLinearHalf(benchmark::State& state) {
    platform::RowProducts::registerOperators();
    const int64_t rows = state.range(0);
    const int threads = static_cast<int>(state.range(1));
    c10::InferenceMode inferenceMode;
    torch::manual_seed(3);
    const at::Tensor weight = torch::randn({rows, 512}).to(at::kHalf);
    const at::Tensor x = torch::randn({512});
    static const auto op = c10::Dispatcher::singleton().findSchemaOrThrow("parlora::row_linear", "")
                               .typed<at::Tensor(const at::Tensor&, const at::Tensor&, const c10::optional<at::Tensor>&)>();
    const int before = at::get_num_threads();
    at::set_num_threads(threads);
    for (auto _ : state) benchmark::DoNotOptimize(op.call(x, weight, c10::nullopt).data_ptr());
    at::set_num_threads(before);
    state.SetBytesProcessed(state.iterations() * weight.numel() * 2);
}
BENCHMARK(BM_RowLinearHalf)->ArgsProduct({{51864, 2048}, {1, 2, 4}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
