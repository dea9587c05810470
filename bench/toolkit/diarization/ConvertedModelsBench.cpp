// The chunked diarizer over an hour of audio with models converted from checkpoints in the
// published layout (random weights of the published sizes), beside the bare forward passes of the
// converted segmentation model over the same chunks: real-time factor and peak memory growth.
// Until the speaker-embedding conversion is in the build, the embedding model is modelgen's
// random-weight one of realistic size (DIARIZER_BENCH_MODELS).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "tests/support/TestPaths.h"
#include "tests/tools/convert-diarizer/CheckpointWriter.h"
#include "tests/tools/convert-diarizer/SegmentationReference.h"
#include "toolkit/diarization/DiarizerManager.h"
#include "tools/convert-diarizer/DiarizerConversion.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const fs::path kFolder = testsupport::binaryDir() / "benchmodels";

fs::path embeddingModel() {
    const fs::path folder = kFolder / "diarization-bench";
    if (!fs::exists(folder / "wespeaker_v2.mlmodelc" / "coremldata.bin")) {
        const std::string command = "DIARIZER_BENCH_MODELS=1 '" + testsupport::binaryDir().string() +
                                    "/tools/modelgen/modelgen' '" + kFolder.string() + "' DiarizerModels";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("modelgen failed: " + command);
    }
    return folder / "wespeaker_v2.mlmodelc";
}

const DiarizerModels& models() {
    static const DiarizerModels loaded = [] {
        const fs::path converted = kFolder / "converted-diarizer";
        const fs::path checkpoint = converted / "segmentation-3.0" / "pytorch_model.bin";
        const diarizertest::SegmentationShape published;
        diarizertest::writeCheckpoint(checkpoint, diarizertest::randomSegmentationWeights(published, 1));
        diarizerconvert::writeSegmentationModel(diarizerconvert::readCheckpoint(checkpoint),
                                                diarizertest::segmentationConfig(published), converted);
        return DiarizerModels::load(converted / "pyannote_segmentation.mlmodelc", embeddingModel());
    }();
    return loaded;
}

// Three voices taking turns of 2 to 7 seconds with short pauses.
std::vector<float> meeting(int minutes) {
    const size_t total = static_cast<size_t>(minutes) * 60 * 16000;
    std::vector<float> samples(total, 0.0f);
    const double pitches[] = {120, 210, 330};
    size_t position = 8000;
    unsigned turn = 0;
    double phase = 0;
    while (position < total) {
        const double pitch = pitches[turn % 3];
        const size_t length = static_cast<size_t>((2 + (turn * 7919 % 50) / 10.0) * 16000);
        for (size_t i = 0; i < length && position + i < total; ++i) {
            const double t = static_cast<double>(i) / 16000;
            phase += 2 * M_PI * pitch * (1 + 0.03 * std::sin(2 * M_PI * 5 * t)) / 16000;
            samples[position + i] = static_cast<float>(0.3 * (std::sin(phase) + 0.2 * std::sin(2 * phase)));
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

void BM_ConvertedSegmentationPasses(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const auto& model = *models().segmentationModel;
    const std::vector<float> samples = meeting(minutes);
    auto input = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, 1, 160000},
                                                          platform::MLMultiArrayDataType::float32);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (size_t chunk = 0; chunk + 160000 <= samples.size(); chunk += 160000) {
            for (int64_t i = 0; i < 160000; ++i) input->setValue(i, samples[chunk + static_cast<size_t>(i)]);
            benchmark::DoNotOptimize(model.prediction(platform::MLDictionaryFeatureProvider({{"audio", input}})));
        }
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rtf"] = seconds / (minutes * 60.0);
}

void BM_ConvertedDiarization(benchmark::State& state) {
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
    state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024.0;
    state.counters["segments"] = static_cast<double>(segments);
}

} // namespace

BENCHMARK(BM_ConvertedSegmentationPasses)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ConvertedDiarization)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
