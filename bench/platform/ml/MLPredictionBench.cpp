// Prediction through platform/ml against the same TorchScript forward called directly, at an
// encoder-sized float16 input [1, 384, 1, 1500]. Target: the layer adds at most 5 %.

#include "platform/ml/CompiledModelFormat.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "testing/TestPaths.h"

#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

namespace {

const std::filesystem::path kModel = testsupport::testModelsDir() / "BenchEncoder.mlmodelc";
const std::vector<int64_t> kShape{1, 384, 1, 1500};

// The shape gives 1 * 384 * 1 * 1500 = 576,000 values. The sine keeps each within -1 to 1, well
// inside float16's range, and depends only on the index, so every call yields the same input.
std::shared_ptr<platform::MLMultiArray> encoderInput() {
    auto input = std::make_shared<platform::MLMultiArray>(kShape, platform::MLMultiArrayDataType::float16);
    auto* values = input->data<platform::Float16>();
    for (int64_t i = 0; i < input->count(); ++i) values[i] = static_cast<platform::Float16>(std::sin(0.001 * static_cast<double>(i)));
    return input;
}

// Model and input are built once before the loop, so the timing covers only the prediction and the
// lookup of its output.
void BM_PlatformPrediction(benchmark::State& state) {
    auto model = platform::MLModel::load(kModel);
    const platform::MLDictionaryFeatureProvider input({{"melspectrogram_features", encoderInput()}});
    for (auto _ : state) {
        auto result = model->prediction(input);
        benchmark::DoNotOptimize(result->featureValue("encoder_output_embeds")->multiArrayValue()->dataPointer());
    }
}

void BM_DirectForward(benchmark::State& state) {
    // Loading through the layer first applies its process-wide libtorch settings to both halves.
    platform::MLModel::load(kModel);
    // The model path is a folder; the TorchScript archive is the weights file inside it.
    torch::jit::Module module = torch::jit::load((kModel / platform::CompiledModelFormat::weightsFileName).string());
    module.eval();
    auto array = encoderInput();
    // The forward's own input: the float16 features widened to float32 once, outside the loop.
    const at::Tensor features =
        torch::from_blob(array->dataPointer(), kShape, at::TensorOptions().dtype(at::kHalf)).to(at::kFloat);
    for (auto _ : state) {
        c10::InferenceMode inferenceMode;
        // The dictionary is rebuilt on every pass, so its cost counts as part of the direct call.
        c10::Dict<std::string, at::Tensor> inputs;
        inputs.insert("melspectrogram_features", features);
        auto output = module.forward({c10::IValue(inputs)}).toGenericDict().at("encoder_output_embeds").toTensor();
        benchmark::DoNotOptimize(output.data_ptr());
    }
}

// Both paths alternately in one loop, so that load from other processes falls on both alike.
void BM_Interleaved(benchmark::State& state) {
    auto model = platform::MLModel::load(kModel);
    torch::jit::Module module = torch::jit::load((kModel / platform::CompiledModelFormat::weightsFileName).string());
    module.eval();
    auto array = encoderInput();
    const platform::MLDictionaryFeatureProvider input({{"melspectrogram_features", array}});
    // Widening to another dtype allocates new storage, so this tensor doesn't depend on the
    // array's buffer. The layer gets the float16 array itself, and any conversion it makes falls
    // within its own time.
    const at::Tensor features =
        torch::from_blob(array->dataPointer(), kShape, at::TensorOptions().dtype(at::kHalf)).to(at::kFloat);
    std::vector<double> direct;
    std::vector<double> layered;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto start = Clock::now();
        {
            // The inner scope ends inference mode before the layer runs, and releases the direct
            // call's dictionary and output before the middle timestamp is taken.
            c10::InferenceMode inferenceMode;
            c10::Dict<std::string, at::Tensor> inputs;
            inputs.insert("melspectrogram_features", features);
            auto output = module.forward({c10::IValue(inputs)}).toGenericDict().at("encoder_output_embeds").toTensor();
            benchmark::DoNotOptimize(output.data_ptr());
        }
        const auto middle = Clock::now();
        auto result = model->prediction(input);
        benchmark::DoNotOptimize(result->featureValue("encoder_output_embeds")->multiArrayValue()->dataPointer());
        const auto end = Clock::now();
        direct.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
        layered.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
    }
    // Takes its own copy because nth_element reorders the values. An even count gives the upper of
    // the two middle values: for four timings, index 2, the third smallest. The list must not be
    // empty.
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
        return values[values.size() / 2];
    };
    // Without a completed pass there is no element for the median to read.
    if (direct.empty()) return;
    const double directMedian = median(direct);
    const double layeredMedian = median(layered);
    state.counters["direct_ms"] = directMedian;
    state.counters["platform_ms"] = layeredMedian;
    // Medians of 20 ms direct and 21 ms layered give 5; a negative figure means the layer's median
    // was the lower one.
    state.counters["overhead_pct"] = 100.0 * (layeredMedian - directMedian) / directMedian;
}

} // namespace

// One iteration runs both paths, so the reported time is roughly their sum; the comparison is in
// the counters. MinTime is in seconds, whatever the display unit.
BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_DirectForward)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_PlatformPrediction)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
