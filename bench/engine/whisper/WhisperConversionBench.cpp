// A whisper-base-shaped checkpoint (6 + 6 layers, d_model 512, 8 heads, the real vocabulary) with
// random weights stored in float16, converted by convert-whisper, transcribing 60 s and 10 minutes of
// audio (at most 100 decoder steps per window, no timestamp tokens) through the engine's
// transcribeFile, against the same forward passes called directly in libtorch: the converted
// TorchScript mel, encoder and decoder, the decoder stepping over float16 caches (as the engine keeps
// them) updated in place, greedy argmax, as many windows and steps as the engine ran.
// Targets on a quiet 8-core machine: the engine's whole run at most 1.15 x the bare passes; encoder
// <= 350 ms per 30 s window and decoder <= 6 ms per token on 8 threads (<= 1,100 ms and <= 5 ms on
// 2); the 10-minute file in <= 45 s on 8 threads (<= 50 s on 2); peak resident memory of the engine's
// run <= 400 MB; five repetitions within 10 %. The threads are those of the CPUs the process may use
// (taskset) unless OMP_NUM_THREADS says otherwise; the `threads` counter shows them.
// Run: taskset -c 0-7 bench_whisper_conversion --benchmark_repetitions=5
// The checkpoint and its conversion are written on first use into <build>/benchmodels (about 1 GB);
// run once to convert before measuring memory.

#include "bench/ProcessMemory.h"
#include "bench/engine/whisper/BareWhisperPasses.h"
#include "testing/TestPaths.h"
#include "tests/conversion/whisper/WhisperReference.h"
#include "conversion/whisper/WhisperConverter.h"

#include "engine/auralex/Auralex.h"
#include "engine/decoding/SuppressTokensFilter.h"
#include "platform/audio/WavWriter.h"
#include "platform/ml/MLModel.h"
#include "tests/support/PlainGreedy.h"

#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include <omp.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t sampleLength = 100;

const fs::path root = testsupport::binaryDir() / "benchmodels" / "whisper-base-random-f16";

whispertest::TinyShape baseShape() {
    whispertest::TinyShape shape;
    shape.width = 512;
    shape.layers = 6;
    shape.heads = 8;
    shape.feedForward = 2048;
    return shape;
}

std::vector<float> audio(int seconds = 60) {
    std::vector<float> samples(static_cast<std::size_t>(seconds) * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double time = static_cast<double>(i) / 16000;
        samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150 + 40 * std::fmod(time, 7.0)) * time));
    }
    return samples;
}

std::string wavName(int seconds) { return "audio-" + std::to_string(seconds) + "s.wav"; }

// Peak resident memory of this process (VmHWM) in MB, and its reset to the present size.
double peakResidentMegabytes() { return static_cast<double>(benchsupport::statusKilobytes("VmHWM:")) / 1024.0; }
void resetPeakResident() { benchsupport::resetPeak(); }

// Converts once per build folder.
const fs::path& models() {
    static const fs::path folder = [] {
        const fs::path converted = root / "models";
        if (!fs::exists(converted / "TextDecoder.mlmodelc")) {
            const auto shape = baseShape();
            whispertest::writeCheckpoint(root / "checkpoint", shape, whispertest::randomWeights(shape, 5), torch::kHalf);
            convertwhisper::WhisperConverter::convert(root / "checkpoint", converted);
            fs::remove_all(root / "checkpoint");
        }
        for (int seconds : {60, 600}) {
            const auto samples = audio(seconds);
            platform::WavWriter::writeFile(root / wavName(seconds), samples.data(), samples.size(), 16000, 1);
        }
        return converted;
    }();
    return folder;
}

torch::jit::Module loadModule(const std::string& name) { return benchwhisper::loadModule(models(), name); }

// The prompt the bare decoder is forced through before it chooses.
const std::vector<int64_t> forcedPrompt = {whispertest::startOfTranscript, whispertest::english, whispertest::transcribe,
                                           whispertest::noTimestamps};

struct BareTimes {
    double total = 0, encoder = 0, decoder = 0;
};

// The converted models' forward passes over the same two windows, as directly as libtorch allows.
// `windows` windows (taken from the minute in turn) of `steps` decoder steps each: the work the
// engine reported for its run.
BareTimes bareRun(torch::jit::Module& mel, torch::jit::Module& encoder, torch::jit::Module& decoder,
                  const std::vector<float>& samples, int64_t cacheWidth, int windows, int64_t steps) {
    c10::InferenceMode inferenceMode;
    BareTimes times;
    const auto start = Clock::now();
    for (int window = 0; window < windows; ++window) {
        const std::size_t windowCount = samples.size() / 480000;
        auto audioWindow =
            torch::from_blob(const_cast<float*>(samples.data()) + (static_cast<std::size_t>(window) % windowCount) * 480000,
                             {480000})
                .clone();
        c10::Dict<std::string, at::Tensor> melInput;
        melInput.insert("audio", audioWindow);
        const auto features = benchwhisper::call(mel, melInput, "melspectrogram_features");
        const auto encoderStart = Clock::now();
        c10::Dict<std::string, at::Tensor> encoderInput;
        encoderInput.insert("melspectrogram_features", features);
        // float16, as the model declares its output and the engine hands it to the decoder.
        const auto encoded = benchwhisper::call(encoder, encoderInput, "encoder_output_embeds").to(at::kHalf);
        times.encoder += std::chrono::duration<double>(Clock::now() - encoderStart).count();

        const auto decoderStart = Clock::now();
        benchwhisper::decodeGreedily(decoder, encoded, cacheWidth, steps, forcedPrompt);
        times.decoder += std::chrono::duration<double>(Clock::now() - decoderStart).count();
    }
    times.total = std::chrono::duration<double>(Clock::now() - start).count();
    return times;
}

// The engine's run of a file of `seconds` and, in the same iteration, the bare passes over the same
// work. The engine's peak memory is taken before the bare models are loaded.
void runEngineAndBare(benchmark::State& state, int seconds) {
    const fs::path folder = models();
    resetPeakResident();
    auralex::AuralexConfig config;
    config.verbose = false;
    config.download = false;
    config.modelFolder = folder.string();
    // As whisper.cpp decodes without timestamps: no timestamp token at all. Left free, random weights
    // emit timestamp pairs that end each window after about 10 s, three times the windows of the
    // reference run.
    std::vector<int64_t> timestamps;
    for (int64_t id = whispertest::noTimestamps + 1; id < whispertest::vocabularySize; ++id) timestamps.push_back(id);
    config.logitsFilters =
        std::vector<std::shared_ptr<auralex::LogitsFiltering>>{std::make_shared<auralex::SuppressTokensFilter>(timestamps)};
    auralex::Auralex engine(config);
    const auralex::DecodingOptions options = testsupport::plainGreedy(sampleLength);
    const std::string wav = (root / wavName(seconds)).string();

    // The warm-up run also tells how much work one run is: its windows and decoder steps.
    const auto warm = engine.transcribeFile(wav, options);
    const double enginePeak = peakResidentMegabytes();
    const auto work = warm.at(0)->timings();
    const int windows = static_cast<int>(work.totalEncodingRuns);
    const auto steps = static_cast<int64_t>(work.totalDecodingLoops / std::max(1.0, work.totalEncodingRuns));

    auto mel = loadModule("MelSpectrogram");
    auto encoder = loadModule("AudioEncoder");
    auto decoder = loadModule("TextDecoder");
    const auto shape = baseShape();
    const auto samples = audio(seconds);
    bareRun(mel, encoder, decoder, samples, shape.layers * shape.width, 1, 4);

    double engineSeconds = 0, bareSeconds = 0, encoderSeconds = 0, decoderSeconds = 0, loops = 0;
    double engineEncoding = 0, enginePredictions = 0, engineEncoderRuns = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto results = engine.transcribeFile(wav, options);
        const double engineRun = std::chrono::duration<double>(Clock::now() - start).count();
        engineSeconds += engineRun;
        benchmark::DoNotOptimize(results.size());
        if (!results.empty() && results[0]) {
            const auto timings = results[0]->timings();
            loops += timings.totalDecodingLoops;
            engineEncoding += timings.encoding;
            enginePredictions += timings.decodingPredictions;
            engineEncoderRuns += timings.totalEncodingRuns;
        }
        const BareTimes bare = bareRun(mel, encoder, decoder, samples, shape.layers * shape.width, windows, steps);
        bareSeconds += bare.total;
        encoderSeconds += bare.encoder;
        decoderSeconds += bare.decoder;
        state.SetIterationTime(engineRun);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["threads"] = omp_get_max_threads();
    state.counters["engine_s"] = engineSeconds / runs;
    state.counters["bare_s"] = bareSeconds / runs;
    state.counters["ratio"] = engineSeconds / bareSeconds;
    state.counters["bare_ms_per_token"] = 1000 * decoderSeconds / (runs * windows * static_cast<double>(steps));
    state.counters["engine_ms_per_token"] = 1000 * enginePredictions / std::max(1.0, loops);
    state.counters["engine_encoder_ms_per_window"] = 1000 * engineEncoding / std::max(1.0, engineEncoderRuns);
    state.counters["engine_windows"] = engineEncoderRuns / runs;
    state.counters["encoder_ms_per_window"] = 1000 * encoderSeconds / (runs * windows);
    state.counters["engine_steps"] = loops / runs;
    state.counters["engine_peak_rss_mb"] = enginePeak;
}

// The bare decoder alone: 100 greedy steps over a window's worth of encoder output, for profiling a
// step without the encoder around it.
void BM_BareDecoderSteps(benchmark::State& state) {
    c10::InferenceMode inferenceMode;
    auto decoder = loadModule("TextDecoder");
    const auto shape = baseShape();
    torch::manual_seed(1);
    const auto encoded = torch::randn({1, 2 * shape.layers * shape.width, 1, 1500}).to(at::kHalf);
    constexpr int64_t steps = 100;
    benchwhisper::decodeGreedily(decoder, encoded, shape.layers * shape.width, 4, forcedPrompt);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchwhisper::decodeGreedily(decoder, encoded, shape.layers * shape.width, steps, forcedPrompt);
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    state.counters["threads"] = omp_get_max_threads();
    state.counters["ms_per_token"] = 1000 * seconds / (static_cast<double>(state.iterations()) * steps);
}
BENCHMARK(BM_BareDecoderSteps)->Unit(benchmark::kMillisecond);

void BM_MinuteThroughEngineAndBare(benchmark::State& state) { runEngineAndBare(state, 60); }
BENCHMARK(BM_MinuteThroughEngineAndBare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void BM_TenMinutesThroughEngineAndBare(benchmark::State& state) { runEngineAndBare(state, 600); }
BENCHMARK(BM_TenMinutesThroughEngineAndBare)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
