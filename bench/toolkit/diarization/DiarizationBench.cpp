// Real-time factor and peak memory of the chunked diarizer over long recordings, with models of
// realistic size (the real input and output shapes, random weights). Peak memory is reported as
// the growth of the resident set over what the process held when the run started (the audio and
// the models), so it shows whether a run's own memory grows with the recording's length.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"
#include "toolkit/diarization/DiarizerManager.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kModels = testsupport::binaryDir() / "benchmodels";

const DiarizerModels& models() {
    static const DiarizerModels loaded = [] {
        const fs::path folder = kModels / "diarization-bench";
        if (!fs::exists(folder / "wespeaker_v2.mlmodelc" / "coremldata.bin")) {
            const std::string command = "DIARIZER_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                        "/tools/modelgen/modelgen' '" + kModels.string() + "' DiarizerModels";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
        }
        return DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc", folder / "wespeaker_v2.mlmodelc");
    }();
    return loaded;
}

// Four voices taking turns of 2 to 7 seconds with short pauses.
std::vector<float> meeting(int minutes) {
    const size_t total = static_cast<size_t>(minutes) * 60 * 16000;
    std::vector<float> samples(total, 0.0f);
    const double pitches[] = {120, 180, 260, 420};
    size_t position = 8000;
    unsigned turn = 0;
    double phase = 0;
    while (position < total) {
        const double pitch = pitches[turn % 4];
        const size_t length = static_cast<size_t>((2 + (turn * 7919 % 50) / 10.0) * 16000);
        for (size_t i = 0; i < length && position + i < total; ++i) {
            const double t = static_cast<double>(i) / 16000;
            phase += 2 * M_PI * pitch * (1 + 0.03 * std::sin(2 * M_PI * 5 * t)) / 16000;
            samples[position + i] = static_cast<float>(0.3 * (0.7 + 0.3 * std::sin(2 * M_PI * 4 * t)) *
                                                       (std::sin(phase) + 0.15 * std::sin(2 * phase)));
        }
        position += length + 8000;
        ++turn;
    }
    return samples;
}

long statusKilobytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}

void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Diarize(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const DiarizerModels& loaded = models();
    const std::vector<float> samples = meeting(minutes);
    double seconds = 0;
    long growth = 0;
    size_t segments = 0;
    for (auto _ : state) {
        DiarizerManager manager;
        manager.initialize(loaded);
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const DiarizationResult result = manager.runChunkedDiarization(samples);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth = statusKilobytes("VmHWM:") - before;
        segments = result.segments.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rtf"] = seconds / (minutes * 60.0);
    state.counters["audio_MB"] = static_cast<double>(samples.size() * sizeof(float)) / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024.0;
    state.counters["segments"] = static_cast<double>(segments);
}

} // namespace

BENCHMARK(BM_Diarize)->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
