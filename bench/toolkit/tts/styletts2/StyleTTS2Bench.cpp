// The synthesizer's own cost (duration expansion, zero-filling the 640 x 4096 F0 input, copies and
// the feature layer) as the wall time of synthesizeDetailed over 60 tokens against the twelve
// forwards of the same synthesis (text predictor, 9 diffusion steps, F0/energy, decoder) called
// directly with prebuilt inputs, interleaved in one run. Target: ratio <= 1.15.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"
#include "toolkit/tts/styletts2/StyleTTS2Synthesizer.h"

namespace fs = std::filesystem;
using namespace sonexa;
using platform::MLDictionaryFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

// A base folder whose Models/styletts2 links the bundle, so the store finds it without a download.
fs::path baseFolder() {
    const char* chosen = std::getenv("STYLETTS2_BENCH_MODELS");
    const fs::path bundle = chosen ? fs::path(chosen) : fs::path(PARLORA_BINARY_DIR) / "testmodels" / "styletts2" / "bundle";
    const fs::path base = fs::path(PARLORA_BINARY_DIR) / "benchmodels" / "styletts2-base";
    fs::create_directories(base / "Models");
    const fs::path link = base / "Models" / "styletts2";
    fs::remove(link);
    fs::create_symlink(bundle, link);
    return base;
}

std::shared_ptr<MLMultiArray> zeros(std::vector<int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    return std::make_shared<MLMultiArray>(std::move(shape), type);
}

void BM_Synthesize60Tokens(benchmark::State& state) {
    auto store = std::make_shared<StyleTTS2ModelStore>(baseFolder());
    store->loadIfNeeded();
    StyleTTS2Synthesizer synthesizer(store);
    const StyleTTS2VoiceStyle voice(std::vector<float>(256, 0.5f));
    // 59 ids lasting 5 frames each with the generated predictor: 296 frames, decoder bucket 512.
    const std::vector<std::int32_t> ids(59, 4);
    const StyleTTS2Synthesizer::Options options{5, 0.3f, 0.7f, 1};
    synthesizer.synthesizeDetailed(ids, voice, options); // loads every model

    const auto predictor = store->textPredictor(64);
    const auto diffusion = store->diffusionStep();
    const auto f0n = store->f0nEnergy();
    const auto decoder = store->decoder(512);
    const MLDictionaryFeatureProvider predictorInputs(
        {{"tokens", zeros({1, 64}, MLMultiArrayDataType::int32)}, {"style", zeros({1, 128})}});
    const MLDictionaryFeatureProvider diffusionInputs({{"x_noisy", zeros({1, 1, 256})},
                                                       {"sigma", zeros({1})},
                                                       {"embedding", zeros({1, 512, 768})},
                                                       {"features", zeros({1, 256})}});
    const MLDictionaryFeatureProvider f0nInputs({{"en", zeros({1, 640, 4096})}, {"s", zeros({1, 128})}});
    const MLDictionaryFeatureProvider decoderInputs(
        {{"asr", zeros({1, 512, 512})}, {"F0_curve", zeros({1, 1024})}, {"N", zeros({1, 1024})}, {"s", zeros({1, 128})}});

    double wallMs = 0, forwardsMs = 0;
    std::size_t samples = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        const auto audio = synthesizer.synthesizeDetailed(ids, voice, options);
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        samples = audio.size();
        benchmark::DoNotOptimize(audio.data());

        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(predictor->prediction(predictorInputs));
        for (int i = 0; i < 9; ++i) benchmark::DoNotOptimize(diffusion->prediction(diffusionInputs));
        benchmark::DoNotOptimize(f0n->prediction(f0nInputs));
        benchmark::DoNotOptimize(decoder->prediction(decoderInputs));
        const double forwards =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall / 1000.0);
        wallMs += wall;
        forwardsMs += forwards;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wallMs / runs;
    state.counters["forwards_ms"] = forwardsMs / runs;
    state.counters["ratio"] = wallMs / forwardsMs;
    state.counters["rtf"] = (wallMs / runs / 1000.0) / (static_cast<double>(samples) / 24000.0);
}
BENCHMARK(BM_Synthesize60Tokens)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace

BENCHMARK_MAIN();
