// One PocketTTS frame (one "flowlm_step", eight "flow_decoder" and one "mimi_decoder" prediction) as the
// synthesis loop runs it through platform/ml, against the raw TorchScript forwards of the same models
// on the same tensors, caches handed on from step to step in both. The two alternate in one loop on the
// generated 6-layer ("english") and 24-layer ("french_24l") packs, whose caches have the real size
// ([2, 1, 512, 16, 64] per layer). Target: at most 1.2 x the raw forwards per frame (no extra copy of
// the caches); RTF is frame time / 80 ms. POCKET_BENCH_MODELS names another folder holding packs laid
// out the same way (v2/<language>).
//
// Every step frees one set of caches and has the model allocate the next (24 x 4 MiB). When freed
// blocks go back to the kernel, the lane that allocates next pays about a thousand page faults a
// frame, and that, not the code under test, decides the ratio; raw_faults and pipeline_faults (page
// faults per frame of each lane) show whether a run was spoilt so. Both lanes allocate through
// platform/ml's tensor block cache, which keeps such blocks for reuse.

#include "platform/ml/CompiledModelFormat.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TestPaths.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <sys/resource.h>

namespace fs = std::filesystem;
using sonexa::PocketTtsSynthesizer;

namespace {

fs::path packs() {
    if (const char* folder = std::getenv("POCKET_BENCH_MODELS")) return folder;
    return testsupport::testModelsDir() / "pocket-tts";
}

torch::jit::Module script(const fs::path& model) {
    auto module = torch::jit::load((model / platform::CompiledModelFormat::weightsFileName).string());
    module.eval();
    return module;
}

// The frame as the models' own forwards see it: float32 tensors, outputs fed straight back.
class RawFrame {
public:
    RawFrame(const fs::path& pack, int layers)
        : step_(script(pack / "flowlm_step.mlmodelc")), flow_(script(pack / "flow_decoder.mlmodelc")),
          mimi_(script(pack / "mimi_decoder.mlmodelc")), layers_(layers) {
        for (int i = 0; i < layers; ++i) {
            state_.insert("cache" + std::to_string(i), torch::zeros({2, 1, 512, 16, 64}));
            state_.insert("position" + std::to_string(i), torch::zeros({1}));
        }
        state_.insert("bos_emb", torch::full({32}, 0.25f));
        state_.insert("sequence", torch::full({1, 1, 32}, NAN));
        mimiState_.insert("attn0_cache", torch::zeros({1, 2, 3}));
        mimiState_.insert("conv0_prev", torch::zeros({1, 512, 6}));
    }

    void frame() {
        c10::InferenceMode inferenceMode;
        const auto output = step_.forward({c10::IValue(state_)}).toGenericDict();
        for (int i = 0; i < layers_; ++i) {
            state_.insert_or_assign("cache" + std::to_string(i), output.at("new_cache_" + std::to_string(2 * i + 1) + "_out").toTensor());
            state_.insert_or_assign("position" + std::to_string(i), output.at("var_" + std::to_string(3 + 9 * i)).toTensor());
        }
        const auto condition = output.at("hidden").toTensor().reshape({1, 1024});
        auto latent = torch::zeros({1, 32});
        for (int j = 0; j < 8; ++j) {
            c10::Dict<std::string, at::Tensor> inputs;
            inputs.insert("transformer_out", condition);
            inputs.insert("latent", latent);
            inputs.insert("s", torch::full({1, 1}, j / 8.0f));
            inputs.insert("t", torch::full({1, 1}, (j + 1) / 8.0f));
            const auto velocity = flow_.forward({c10::IValue(inputs)}).toGenericDict().at("velocity").toTensor();
            latent = latent + velocity * 0.125f;
        }
        state_.insert_or_assign("sequence", latent.reshape({1, 1, 32}));
        mimiState_.insert_or_assign("latent", latent);
        const auto decoded = mimi_.forward({c10::IValue(mimiState_)}).toGenericDict();
        mimiState_.insert_or_assign("attn0_cache", decoded.at("attn0_cache").toTensor());
        mimiState_.insert_or_assign("conv0_prev", decoded.at("out_17").toTensor());
        benchmark::DoNotOptimize(decoded.at("audio_out").toTensor().data_ptr());
    }

private:
    torch::jit::Module step_, flow_, mimi_;
    int layers_;
    c10::Dict<std::string, at::Tensor> state_, mimiState_;
};

// The frame as the synthesis loop runs it.
class PipelineFrame {
public:
    PipelineFrame(const fs::path& pack, int layers)
        : step_(platform::MLModel::load(pack / "flowlm_step.mlmodelc")),
          flow_(platform::MLModel::load(pack / "flow_decoder.mlmodelc")),
          mimi_(platform::MLModel::load(pack / "mimi_decoder.mlmodelc")),
          stepKeys_(sonexa::PocketTtsLayerKeys::discover(*step_, true, layers, "flowlm_step")),
          mimiKeys_(sonexa::PocketTtsMimiKeys::discover(*mimi_)),
          cache_(PocketTtsSynthesizer::makeEmptyKVCache(static_cast<std::size_t>(layers))),
          mimiState_(PocketTtsSynthesizer::loadMimiInitialState(pack, mimiKeys_.stateShapes)),
          bos_(PocketTtsSynthesizer::makeBosEmbedding(std::vector<float>(32, 0.25f))),
          sequence_(PocketTtsSynthesizer::makeStartSequence()) {}

    void frame() {
        const auto result = PocketTtsSynthesizer::runFlowLMStep(sequence_, bos_, cache_, *step_, stepKeys_);
        const auto latent = PocketTtsSynthesizer::sampleLatent(result.transformerOut, 8, *flow_, rng_, 0.7f);
        const auto samples =
            PocketTtsSynthesizer::runMimiDecoder(latent, mimiState_, *mimi_, mimiKeys_.audioOutput, mimiKeys_.stateMapping);
        benchmark::DoNotOptimize(samples.data());
        sequence_ = PocketTtsSynthesizer::makeLatentSequence(latent);
    }

private:
    std::shared_ptr<platform::MLModel> step_, flow_, mimi_;
    sonexa::PocketTtsLayerKeys stepKeys_;
    sonexa::PocketTtsMimiKeys mimiKeys_;
    PocketTtsSynthesizer::KVCacheState cache_;
    PocketTtsSynthesizer::MimiState mimiState_;
    PocketTtsSynthesizer::Array bos_, sequence_;
    sonexa::SeededRNG rng_{1};
};

long pageFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void BM_PocketFrame(benchmark::State& state) {
    const int layers = static_cast<int>(state.range(0));
    const auto pack = packs() / "v2" / (layers == 24 ? "french_24l" : "english");
    RawFrame raw(pack, layers);
    PipelineFrame pipeline(pack, layers);
    for (int i = 0; i < 5; ++i) { // past the script executor's profiling runs
        raw.frame();
        pipeline.frame();
    }
    std::vector<double> rawMs, pipelineMs;
    long rawFaults = 0, pipelineFaults = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        // The lanes take turns going first, so neither always runs on the memory the other just freed.
        const bool rawFirst = rawMs.size() % 2 == 0;
        const long startFaults = pageFaults();
        const auto start = Clock::now();
        rawFirst ? raw.frame() : pipeline.frame();
        const auto middle = Clock::now();
        const long middleFaults = pageFaults();
        rawFirst ? pipeline.frame() : raw.frame();
        const auto end = Clock::now();
        const long endFaults = pageFaults();
        (rawFirst ? rawFaults : pipelineFaults) += middleFaults - startFaults;
        (rawFirst ? pipelineFaults : rawFaults) += endFaults - middleFaults;
        const double first = std::chrono::duration<double, std::milli>(middle - start).count();
        const double second = std::chrono::duration<double, std::milli>(end - middle).count();
        rawMs.push_back(rawFirst ? first : second);
        pipelineMs.push_back(rawFirst ? second : first);
    }
    if (rawMs.empty()) return;
    state.counters["raw_ms"] = median(rawMs);
    state.counters["pipeline_ms"] = median(pipelineMs);
    state.counters["ratio"] = median(pipelineMs) / median(rawMs);
    state.counters["pipeline_rtf"] = median(pipelineMs) / 80.0;
    state.counters["raw_rtf"] = median(rawMs) / 80.0;
    state.counters["raw_faults"] = static_cast<double>(rawFaults) / static_cast<double>(rawMs.size());
    state.counters["pipeline_faults"] = static_cast<double>(pipelineFaults) / static_cast<double>(rawMs.size());
}

} // namespace

BENCHMARK(BM_PocketFrame)->Arg(6)->Arg(24)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
