// Cost of the streaming diarizers' own work over an hour of audio fed in 0.1-s pieces, as a live
// recorder would: the share of audio time spent in process() outside the model's predictions, the
// 99th percentile of one process() call, and the growth of the resident set from minute 10 to
// minute 60. Targets: own work at most 5% of the audio time, p99 at most the model's chunk
// (0.48 s Sortformer, 0.1 s LS-EEND), growth at most 32 MB. The models are the generated test models
// (their predictions are timed apart and are not part of the own work).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include "testing/TestPaths.h"
#include "toolkit/diarization/streaming/lseend/LSEENDDiarizer.h"
#include "toolkit/diarization/streaming/sortformer/SortformerDiarizer.h"
#include "toolkit/shared/text/SystemInfo.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kModels = testsupport::testModelsDir() / "diarization-streaming";

// Two voices taking turns of 2 to 6 seconds with pauses, made piece by piece so that an hour of
// audio is never held at once.
class Voices {
public:
    Voices(int sampleRate, double lowHz, double highHz) : rate_(sampleRate), pitches_{lowHz, highHz} {}
    void next(std::vector<float>& piece) {
        std::uint64_t noise = position_ * 2862933555777941757ull + 3037000493ull;
        for (float& sample : piece) {
            const double t = double(position_++) / rate_;
            const auto turn = std::int64_t(t / 4.0);
            const double within = t - double(turn) * 4.0;
            const double length = 2.0 + double(turn * 7919 % 40) / 10.0;
            const double hz = pitches_[std::size_t(turn % 2)];
            const bool speaking = within < std::min(length, 3.5);
            noise = noise * 6364136223846793005ull + 1442695040888963407ull;
            sample = float(speaking ? 0.3 * std::sin(2 * M_PI * hz * t) : 0.0) +
                     1e-4f * (float(double(noise >> 11) / double(1ull << 53)) * 2 - 1);
        }
    }

private:
    int rate_;
    double pitches_[2];
    std::int64_t position_ = 0;
};

struct Run {
    double processSeconds = 0;
    double p99Seconds = 0;
    double residentAt10 = 0;
    double residentAt60 = 0;
};

Run stream(int sampleRate, const std::function<void(std::span<const float>)>& process, double lowHz, double highHz) {
    constexpr int minutes = 60;
    Voices voices(sampleRate, lowHz, highHz);
    std::vector<float> piece(std::size_t(sampleRate / 10));
    std::vector<double> durations;
    const std::int64_t pieces = std::int64_t(minutes) * 60 * 10;
    durations.reserve(std::size_t(pieces));
    Run run;
    for (std::int64_t i = 0; i < pieces; ++i) {
        voices.next(piece);
        const auto start = std::chrono::steady_clock::now();
        process(piece);
        durations.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (i + 1 == 10 * 60 * 10) run.residentAt10 = double(SystemInfo::residentMemoryBytes().value_or(0));
    }
    run.residentAt60 = double(SystemInfo::residentMemoryBytes().value_or(0));
    for (double d : durations) run.processSeconds += d;
    std::sort(durations.begin(), durations.end());
    run.p99Seconds = durations[std::size_t(double(durations.size()) * 0.99)];
    return run;
}

void report(benchmark::State& state, const Run& run, double predictionSeconds, double chunkSeconds) {
    const double audioSeconds = 3600;
    state.counters["own_work_share_percent"] = (run.processSeconds - predictionSeconds) / audioSeconds * 100;
    state.counters["target_own_work_share_percent"] = 5;
    state.counters["prediction_share_percent"] = predictionSeconds / audioSeconds * 100;
    state.counters["p99_process_ms"] = run.p99Seconds * 1000;
    state.counters["target_p99_process_ms"] = chunkSeconds * 1000;
    state.counters["resident_growth_10_to_60_min_MB"] = (run.residentAt60 - run.residentAt10) / (1024.0 * 1024.0);
    state.counters["target_resident_growth_MB"] = 32;
}

void BM_SortformerHour(benchmark::State& state) {
    for (auto _ : state) {
        SortformerModels models(SortformerConfig::defaultConfig(),
                                platform::MLModel::load(kModels / "Sortformer_v2.1.mlmodelc"), 0);
        const auto predictions = models.predictionNanoseconds;
        SortformerDiarizer diarizer;
        diarizer.initializeWithModels(models);
        const auto run = stream(16000, [&](std::span<const float> piece) { diarizer.processSamples(piece); }, 150, 1000);
        report(state, run, double(predictions->load()) / 1e9, 0.48);
    }
}

void BM_LSEENDHour(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = std::make_shared<LSEENDInferenceHelper>(
            LSEENDModelDescriptor{ModelNames::LSEEND::Variant::ami, kModels / "AMI" / "ls_eend_ami_step.mlmodelc",
                                  kModels / "AMI" / "ls_eend_ami_step.json"},
            platform::MLComputeUnits::cpuOnly);
        LSEENDDiarizer diarizer;
        diarizer.initializeWithEngine(engine);
        const auto run = stream(8000, [&](std::span<const float> piece) { diarizer.processSamples(piece); }, 200, 1500);
        report(state, run, engine->predictionSeconds(), 0.1);
    }
}

} // namespace

BENCHMARK(BM_SortformerHour)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LSEENDHour)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
