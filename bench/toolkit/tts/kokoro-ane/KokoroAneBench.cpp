// The staged synthesizer's own cost: conversions between half and single precision, output copies
// and feature providers, measured as the wall time of synthesizePhonemesDetailed over 510 phoneme
// characters (1984 frames, about 50 s of audio) against the sum of the seven stage predictions of
// the same calls. Target: ratio <= 1.10.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TestPaths.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/kokoro-ane/KokoroAneManager.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kModels = testsupport::binaryDir() / "benchmodels";

// A models root whose staged folder links the real-size stages, with a quiet voice.
fs::path modelsRoot() {
    const fs::path generated = kModels / "kokoro-ane-bench";
    if (!fs::exists(generated / "KokoroTail.mlmodelc" / "coremldata.bin")) {
        const std::string command = "KOKORO_ANE_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                    "/tools/modelgen/modelgen' '" + kModels.string() + "' KokoroAne";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
    }
    const fs::path root = kModels / "kokoro-ane-bench-root";
    const fs::path staged = root / "kokoro-82m-coreml" / "ANE";
    fs::create_directories(staged);
    for (const auto& entry : fs::directory_iterator(generated)) {
        const fs::path link = staged / entry.path().filename();
        if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(entry.path(), link);
    }
    if (!fs::exists(staged / "af_heart.bin")) {
        const std::vector<float> pack(510 * 256, 0.1f);
        std::ofstream(staged / "af_heart.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size() * sizeof(float)));
    }
    return root;
}

void BM_SynthesizePhonemes510(benchmark::State& state) {
    ModelRegistry::setBaseURL("http://127.0.0.1:9");
    KokoroAneManager manager("af_heart", modelsRoot());
    std::string phonemes;
    for (int i = 0; i < 510; ++i) phonemes += static_cast<char>('a' + i % 26);
    manager.synthesizePhonemesDetailed(phonemes); // loads and warms every stage

    double wallMs = 0, stagesMs = 0;
    std::int64_t frames = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const KokoroAneSynthesisResult result = manager.synthesizePhonemesDetailed(phonemes);
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(wall / 1000.0);
        wallMs += wall;
        stagesMs += result.timings.total();
        frames = result.acousticFrames;
        benchmark::DoNotOptimize(result.samples.data());
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["wall_ms"] = wallMs / runs;
    state.counters["stages_ms"] = stagesMs / runs;
    state.counters["overhead_ms"] = (wallMs - stagesMs) / runs;
    state.counters["ratio"] = wallMs / stagesMs;
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_SynthesizePhonemes510)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
