// One CosyVoice3 decode step (24 layers, 896 wide, 48 float16 state buffers [1, 2, 768, 64]) through
// platform/ml's stateful prediction against the same TorchScript forward on float32 state tensors,
// interleaved in one loop. Target: the layer's step takes at most 1.3 x the direct one.

#include "platform/ml/CompiledModelFormat.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLState.h"
#include "testing/TestPaths.h"

#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace {

// Measures one decode step twice in each iteration, first by calling the TorchScript module
// directly and then through the platform layer's stateful prediction, with the same embedding
// values and position. Each side has its own cache across iterations: tensors passed as inputs for
// the direct call, a state object for the layered one. Three clock readings split an iteration
// into the two durations, whose medians give the counters; the benchmark's own time covers both
// calls together.
const std::filesystem::path kModel =
    testsupport::testModelsDir() / "cosyvoice3-bench" / "LLM-Decode-M768-fp16-stateful.mlmodelc";

// Takes the values by copy because nth_element reorders them. The list must not be empty; with an
// even count the upper middle is returned, so for 4 values it is the third smallest.
double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void BM_InterleavedDecodeStep(benchmark::State& state) {
    if (!std::filesystem::exists(kModel)) {
        state.SkipWithError("bench model missing: build with COSYVOICE3_BENCH_MODELS=1");
        return;
    }
    auto model = platform::MLModel::load(kModel);
    auto modelState = model->makeState();
    torch::jit::Module module = torch::jit::load((kModel / platform::CompiledModelFormat::weightsFileName).string());
    module.eval();

    auto embeds = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 1, 896}, platform::MLMultiArrayDataType::float32);
    auto* values = embeds->data<float>();
    for (int i = 0; i < 896; ++i) values[i] = 0.001f * static_cast<float>(i % 17);
    auto curLen = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1}, platform::MLMultiArrayDataType::int32);
    std::vector<at::Tensor> cache;
    // Two tensors for each of the 24 layers, stored in pairs: layer 3 uses cache[6] for kv_k_3 and
    // cache[7] for kv_v_3.
    for (int i = 0; i < 48; ++i) cache.push_back(torch::zeros({1, 2, 768, 64}));
    const at::Tensor embedsTensor = torch::from_blob(values, {1, 1, 896}).clone();

    std::vector<double> direct, layered;
    using Clock = std::chrono::steady_clock;
    int position = 1;
    for (auto _ : state) {
        // Runs 2, 3 and on up to 700, then 1 again, so the position stays below the cache's length
        // of 768 however many iterations are run.
        position = position % 700 + 1;
        const auto start = Clock::now();
        {
            c10::InferenceMode inferenceMode;
            c10::Dict<std::string, at::Tensor> inputs;
            inputs.insert("inputs_embeds", embedsTensor);
            inputs.insert("cur_len", torch::full({1}, position, at::kInt));
            for (int layer = 0; layer < 24; ++layer) {
                inputs.insert("kv_k_" + std::to_string(layer), cache[static_cast<std::size_t>(2 * layer)]);
                inputs.insert("kv_v_" + std::to_string(layer), cache[static_cast<std::size_t>(2 * layer + 1)]);
            }
            auto output = module.forward({c10::IValue(inputs)}).toGenericDict().at("speech_logits").toTensor();
            benchmark::DoNotOptimize(output.data_ptr());
        }
        // The block above has closed, so releasing its inputs and output counts as direct time,
        // and its inference mode guard has ended before the layered call.
        const auto middle = Clock::now();
        curLen->data<int32_t>()[0] = position;
        // Building the provider is timed as well, as building the dictionary is on the direct
        // side.
        const platform::MLDictionaryFeatureProvider input(
            std::map<std::string, std::shared_ptr<platform::MLMultiArray>>{{"inputs_embeds", embeds}, {"cur_len", curLen}});
        auto result = model->prediction(input, *modelState);
        benchmark::DoNotOptimize(result->featureValue("speech_logits")->multiArrayValue()->dataPointer());
        const auto end = Clock::now();
        direct.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        layered.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    // median reads an element, so it must not be given an empty list.
    if (direct.empty()) return;
    const double directMs = median(direct);
    const double layeredMs = median(layered);
    state.counters["direct_ms"] = directMs;
    state.counters["platform_ms"] = layeredMs;
    state.counters["ratio"] = layeredMs / directMs;
    state.counters["direct_tok_s"] = 1000.0 / directMs;
    state.counters["platform_tok_s"] = 1000.0 / layeredMs;
}

} // namespace

BENCHMARK(BM_InterleavedDecodeStep)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK_MAIN();
