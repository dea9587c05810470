// The synthesizer's own cost (duration expansion, zero-filling the 640 x 4096 F0 input, copies and
// the feature layer) as the wall time of synthesizeDetailed over 60 tokens against the twelve
// forwards of the same synthesis (text predictor, 9 diffusion steps, F0/energy, decoder) called
// directly with prebuilt inputs, interleaved in one run, on the real-size bundle. Target: ratio <= 1.15.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLMultiArray.h"
#include "testing/TestPaths.h"
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"
#include "toolkit/tts/styletts2/StyleTTS2Synthesizer.h"

namespace fs = std::filesystem;
using namespace sonexa;
using platform::MLDictionaryFeatureProvider;
using platform::MLMultiArray;
using platform::MLMultiArrayDataType;

namespace {

const fs::path kModels = testsupport::binaryDir() / "benchmodels";

// A base folder whose Models/styletts2 links the real-size bundle (written by modelgen on first use),
// so the store finds it without a download.
fs::path baseFolder() {
    const fs::path bundle = kModels / "styletts2-bench" / "bundle";
    if (!fs::exists(bundle / "config.json")) {
        const std::string command = "STYLETTS2_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                    "/tools/modelgen/modelgen' '" + kModels.string() + "' StyleTts2";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
    }
    const fs::path base = kModels / "styletts2-bench-base";
    fs::create_directories(base / "Models");
    const fs::path link = base / "Models" / "styletts2";
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(bundle, link);
    return base;
}

std::shared_ptr<MLMultiArray> filled(std::vector<int64_t> shape, float value,
                                     MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
    auto array = std::make_shared<MLMultiArray>(std::move(shape), type);
    for (int64_t i = 0; i < array->count(); ++i) array->setValue(i, value);
    return array;
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

void BM_Synthesize60Tokens(benchmark::State& state) {
    auto store = std::make_shared<StyleTTS2ModelStore>(baseFolder());
    store->loadIfNeeded();
    StyleTTS2Synthesizer synthesizer(store);
    const StyleTTS2VoiceStyle voice(std::vector<float>(256, 0.5f));
    // The pad and 59 ids lasting 5 frames each: 60 tokens, 296 frames, decoder bucket 512.
    const std::vector<std::int32_t> ids(59, 4);
    const StyleTTS2Synthesizer::Options options{5, 0.3f, 0.7f, 1};
    synthesizer.synthesizeDetailed(ids, voice, options); // loads and warms every model

    const auto predictor = store->textPredictor(64);
    const auto diffusion = store->diffusionStep();
    const auto f0n = store->f0nEnergy();
    const auto decoder = store->decoder(512);
    const MLDictionaryFeatureProvider predictorInputs(
        {{"tokens", filled({1, 64}, 4, MLMultiArrayDataType::int32)}, {"style", filled({1, 128}, 0.5f)}});
    const MLDictionaryFeatureProvider diffusionInputs({{"x_noisy", filled({1, 1, 256}, 0.1f)},
                                                       {"sigma", filled({1}, 1.0f)},
                                                       {"embedding", filled({1, 512, 768}, 0.1f)},
                                                       {"features", filled({1, 256}, 0.5f)}});
    const MLDictionaryFeatureProvider f0nInputs({{"en", filled({1, 640, 4096}, 0.1f)}, {"s", filled({1, 128}, 0.5f)}});
    const MLDictionaryFeatureProvider decoderInputs({{"asr", filled({1, 512, 512}, 0.1f)},
                                                     {"F0_curve", filled({1, 1024}, 200.0f)},
                                                     {"N", filled({1, 1024}, 0.1f)},
                                                     {"s", filled({1, 128}, 0.5f)}});
    const auto forwards = [&] {
        benchmark::DoNotOptimize(predictor->prediction(predictorInputs));
        for (int i = 0; i < 9; ++i) benchmark::DoNotOptimize(diffusion->prediction(diffusionInputs));
        benchmark::DoNotOptimize(f0n->prediction(f0nInputs));
        benchmark::DoNotOptimize(decoder->prediction(decoderInputs));
    };

    using Clock = std::chrono::steady_clock;
    const auto millisecondsOf = [](const auto& work) {
        const auto start = Clock::now();
        work();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    std::vector<double> walls, directs;
    std::size_t samples = 0;
    bool synthesisFirst = true;
    for (auto _ : state) {
        const auto synthesis = [&] {
            const auto audio = synthesizer.synthesizeDetailed(ids, voice, options);
            samples = audio.size();
            benchmark::DoNotOptimize(audio.data());
        };
        // Alternating the order keeps caches and clock ramps from favouring one side.
        double wall, direct;
        if (synthesisFirst) {
            wall = millisecondsOf(synthesis);
            direct = millisecondsOf(forwards);
        } else {
            direct = millisecondsOf(forwards);
            wall = millisecondsOf(synthesis);
        }
        synthesisFirst = !synthesisFirst;
        state.SetIterationTime(wall / 1000.0);
        walls.push_back(wall);
        directs.push_back(direct);
    }
    // The ratio pairs each synthesis with the forwards next to it: the models' own times wander by
    // tens of milliseconds between calls on this machine, the synthesizer's share is far below that.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < walls.size(); ++i) ratios.push_back(walls[i] / directs[i]);
    const double wallMs = median(walls);
    state.counters["wall_ms"] = wallMs;
    state.counters["forwards_ms"] = median(directs);
    state.counters["ratio"] = median(ratios);
    state.counters["audio_s"] = static_cast<double>(samples) / 24000.0;
    state.counters["rtf"] = (wallMs / 1000.0) / (static_cast<double>(samples) / 24000.0);
}
BENCHMARK(BM_Synthesize60Tokens)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);

} // namespace

BENCHMARK_MAIN();
