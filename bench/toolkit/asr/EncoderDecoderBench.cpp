// One decoding step of the encoder-decoder recogniser through CohereDecoderSession (the step
// CoherePipeline::greedyDecode runs) against the raw TorchScript forward of the same decoder: sixteen
// float16 [1, 8, 108, 128] caches handed on from step to step, a 1024 -> 16384 logits layer. Both
// alternate in one loop at positions 12 and 100. Targets: the pipeline's step at most 1.2 x the raw
// forward, and the step at 100 within 10 % of the one at 12 (caches handed on, never copied or grown).
// The decoder is written by modelgen on first use (ASR_BENCH_MODELS) into the build folder.

#include "platform/ml/CompiledModelFormat.h"
#include "platform/ml/MLModel.h"
#include "testing/TestPaths.h"
#include "toolkit/asr/families/encoder_decoder/CohereDecoderSession.h"
#include "toolkit/asr/families/encoder_decoder/CoherePipeline.h"

#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

const fs::path kModels = testsupport::binaryDir() / "benchmodels";
const fs::path kDecoder = kModels / "asr-encdec-bench" / "cohere_decoder_cache_external_v2.mlmodelc";

void ensureModels() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (fs::exists(kDecoder)) return;
        const std::string command = "ASR_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                    "/tools/modelgen/modelgen' '" + kModels.string() + "' AsrEncoderDecoder";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
    });
}

// Encoder output of the endless script row with all 3500 mel frames valid.
std::shared_ptr<platform::MLMultiArray> hiddenStates() {
    auto hidden = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 438, 1280},
                                                           platform::MLMultiArrayDataType::float32);
    for (int64_t f = 0; f < 438; ++f) {
        hidden->setValue({0, f, 0}, 2.0);
        hidden->setValue({0, f, 1}, 3500.0);
    }
    return hidden;
}

// The same step as the decoder's own forward sees it: float32 tensors (float16 features are widened
// before forward), the returned caches fed straight back.
class RawDecoder {
public:
    explicit RawDecoder(const std::shared_ptr<platform::MLMultiArray>& hidden)
        : module_(torch::jit::load((kDecoder / platform::CompiledModelFormat::weightsFileName).string())) {
        module_.eval();
        hidden_ = torch::from_blob(hidden->dataPointer(), {1, 438, 1280}, at::kFloat).clone();
        cross_ = torch::zeros({1, 1, 1, 438});
        for (int layer = 0; layer < 8; ++layer) {
            caches_.insert("k_cache_" + std::to_string(layer), torch::zeros({1, 8, 108, 128}));
            caches_.insert("v_cache_" + std::to_string(layer), torch::zeros({1, 8, 108, 128}));
        }
    }
    void step(int token, int position) {
        c10::InferenceMode inferenceMode;
        c10::Dict<std::string, at::Tensor> inputs;
        inputs.insert("input_id", torch::full({1, 1}, token, at::kInt));
        inputs.insert("position_id", torch::full({1, 1}, position, at::kInt));
        inputs.insert("encoder_hidden_states", hidden_);
        inputs.insert("cross_attention_mask", cross_);
        auto mask = torch::full({1, 1, 1, 108}, -10000.0f);
        mask.narrow(3, 0, position + 1).zero_();
        inputs.insert("attention_mask", mask);
        for (const auto& entry : caches_) inputs.insert(entry.key(), entry.value());
        const auto output = module_.forward({c10::IValue(inputs)}).toGenericDict();
        for (int layer = 0; layer < 8; ++layer) {
            const std::string index = std::to_string(layer);
            caches_.insert_or_assign("k_cache_" + index, output.at("k_cache_" + index + "_out").toTensor());
            caches_.insert_or_assign("v_cache_" + index, output.at("v_cache_" + index + "_out").toTensor());
        }
        benchmark::DoNotOptimize(output.at("logits").toTensor().data_ptr());
    }

private:
    torch::jit::Module module_;
    at::Tensor hidden_, cross_;
    c10::Dict<std::string, at::Tensor> caches_;
};

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// One pipeline session and one raw decoder per position, all four stepped in turn in one loop, so
// that load from other processes falls on every figure alike.
void BM_DecoderStep(benchmark::State& state) {
    ensureModels();
    const auto decoder = platform::MLModel::load(kDecoder);
    const auto hidden = hiddenStates();
    struct Lane {
        int position;
        sonexa::CohereDecoderSession session;
        RawDecoder raw;
        std::vector<double> rawMs, pipelineMs;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (const int position : {12, 100}) {
        lanes.push_back(std::unique_ptr<Lane>(new Lane{position, {*decoder, hidden, 438, true}, RawDecoder(hidden), {}, {}}));
        auto& lane = *lanes.back();
        for (int p = 0; p < position; ++p) {
            lane.session.step(10, p);
            lane.session.handOnCaches();
            lane.raw.step(10, p);
        }
    }
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        for (auto& lane : lanes) {
            const auto start = Clock::now();
            lane->raw.step(100, lane->position);
            const auto middle = Clock::now();
            auto scores = lane->session.step(100, lane->position);
            lane->session.handOnCaches();
            benchmark::DoNotOptimize(scores.data());
            const auto end = Clock::now();
            lane->rawMs.push_back(std::chrono::duration<double, std::milli>(middle - start).count());
            lane->pipelineMs.push_back(std::chrono::duration<double, std::milli>(end - middle).count());
        }
    }
    if (lanes[0]->rawMs.empty()) return;
    for (const auto& lane : lanes) {
        const std::string at = "@" + std::to_string(lane->position);
        state.counters["raw_ms" + at] = median(lane->rawMs);
        state.counters["pipeline_ms" + at] = median(lane->pipelineMs);
        state.counters["ratio" + at] = median(lane->pipelineMs) / median(lane->rawMs);
    }
    state.counters["pipeline_100_over_12"] = median(lanes[1]->pipelineMs) / median(lanes[0]->pipelineMs);
}

} // namespace

BENCHMARK(BM_DecoderStep)->Unit(benchmark::kMillisecond)->MinTime(10.0);
BENCHMARK_MAIN();
