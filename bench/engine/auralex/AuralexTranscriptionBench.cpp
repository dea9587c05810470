// Ten minutes of audio through the engine with the generated models, cut at silences into chunks
// that run on 1, 4 and 16 workers. Reports the real-time factor (processing time over audio time)
// and the speed-up over one worker.

#include "engine/auralex/Auralex.h"
#include "testing/ModelFolders.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <map>
#include <unistd.h>

namespace {

constexpr int kAudioSeconds = 600;

// A tone of 2 s every 20 s, silence between, so that the chunker finds a cut in every window.
std::vector<float> tenMinutes() {
    std::vector<float> samples(static_cast<std::size_t>(kAudioSeconds) * 16000, 0.0f);
    const double tones[] = {300, 1200, 2500};
    for (int start = 0, i = 0; start < kAudioSeconds; start += 20, ++i)
        for (std::size_t s = static_cast<std::size_t>(start) * 16000; s < static_cast<std::size_t>(start + 2) * 16000; ++s)
            samples[s] = static_cast<float>(0.5 * std::sin(2.0 * M_PI * tones[i % 3] * static_cast<double>(s) / 16000.0));
    return samples;
}

// The model folder, removed again when the program ends.
struct ModelFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() / ("parlora-bench-auralex-" + std::to_string(getpid()));
    ModelFolder() { testsupport::assembleScriptedModelFolder(path); }
    ~ModelFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

auralex::AuralexConfig engineConfig(const std::filesystem::path& folder) {
    auralex::AuralexConfig config;
    config.verbose = false;
    config.download = false;
    config.modelFolder = folder.string();
    return config;
}

auralex::Auralex& engine() {
    static const ModelFolder folder;
    static auralex::Auralex instance(engineConfig(folder.path));
    return instance;
}

std::map<int64_t, double>& secondsPerWorkers() {
    static std::map<int64_t, double> seconds;
    return seconds;
}

void BM_TranscribeTenMinutes(benchmark::State& state) {
    const int64_t workers = state.range(0);
    static const std::vector<float> audio = tenMinutes();
    auralex::DecodingOptions::Arguments arguments;
    arguments.concurrentWorkerCount = workers;
    arguments.chunkingStrategy = auralex::ChunkingStrategy::vad;
    const auralex::DecodingOptions options(arguments);
    double total = 0;
    std::size_t chunks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto results = engine().transcribeSamples(audio, options);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        chunks = results.size();
        benchmark::DoNotOptimize(results);
    }
    const double perRun = total / static_cast<double>(state.iterations());
    secondsPerWorkers()[workers] = perRun;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["rtf"] = perRun / kAudioSeconds;
    if (secondsPerWorkers().count(1)) state.counters["speedup"] = secondsPerWorkers()[1] / perRun;
}

} // namespace

BENCHMARK(BM_TranscribeTenMinutes)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
