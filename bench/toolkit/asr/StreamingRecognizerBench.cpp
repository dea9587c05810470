// The sliding-window recogniser (lowLatency, 100-ms buffers) against the offline recogniser on the
// same 10- and 60-minute recordings, with transducer models of realistic size (dead layers of real
// size over the generated sets, written by modelgen on first use into the build folder). Compute is
// the process's CPU time, so the two compare whatever threads they use; memory is the growth of the
// peak resident set over what the process held before the run.
// Run it as OPENBLAS_NUM_THREADS=1 bench_asr_streaming.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/toolkit/asr/AsrBenchSupport.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/audio/WavWriter.h"
#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/asr/streaming/SlidingWindowAsrManager.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

using asrbench::kModels;
using asrbench::models;
using asrbench::statusKilobytes;

// Block `index` (6 s) of the recording: five words of one of eight tones, 0.4 to 0.9 s long, 1.2 s apart.
void recordingBlock(std::size_t index, std::vector<float>& block) {
    block.assign(16000 * 6, 0.0f);
    for (std::size_t slot = 0; slot < 5; ++slot) {
        const std::size_t word = index * 5 + slot;
        const double frequency = 250.0 + 125.0 * double(word * 5 % 8);
        const std::size_t length = 6400 + (word * 7919 % 8000);
        for (std::size_t i = 0; i < length; ++i)
            block[slot * 19200 + i] = 0.4f * float(std::sin(2 * M_PI * frequency * double(i) / 16000.0));
    }
}

fs::path recording(int minutes) {
    const fs::path file = kModels / ("asr-streaming-bench-" + std::to_string(minutes) + "min.wav");
    if (fs::exists(file)) return file;
    platform::WavWriter writer(file, 16000, 1);
    std::vector<float> block;
    for (std::size_t index = 0; index < static_cast<std::size_t>(minutes) * 10; ++index) {
        recordingBlock(index, block);
        writer.write(block.data(), block.size());
    }
    writer.close();
    return file;
}

using benchsupport::resetPeak;

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Measured {
    double wall = 0, cpu = 0;
    long growthKilobytes = 0;
    std::size_t words = 0;
};

void report(benchmark::State& state, int minutes, const Measured& m) {
    state.counters["rtfx"] = minutes * 60.0 / m.wall;
    state.counters["cpu_seconds"] = m.cpu;
    state.counters["peak_growth_MB"] = static_cast<double>(m.growthKilobytes) / 1024.0;
    state.counters["words"] = static_cast<double>(m.words);
}

void BM_Offline(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const AsrModels& loaded = models();
    const fs::path file = recording(minutes);
    Measured m;
    for (auto _ : state) {
        AsrManager manager(ASRConfig(16000, TdtConfig(), 1024, 1), loaded);
        TdtDecoderState decoderState;
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        const double cpu = cpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        const ASRResult result = manager.transcribeFile(file, decoderState);
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        m.cpu = cpuSeconds() - cpu;
        m.growthKilobytes = statusKilobytes("VmHWM:") - before;
        m.words = result.tokenTimings ? result.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    report(state, minutes, m);
}

void BM_StreamedLowLatency(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const AsrModels& loaded = models();
    Measured m;
    for (auto _ : state) {
        SlidingWindowAsrManager manager(SlidingWindowAsrConfig::lowLatency());
        manager.loadModels(loaded);
        manager.start(AudioSource::microphone);
        std::vector<float> block;
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        const double cpu = cpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        // The audio is made block by block, so that only the recogniser's own memory is measured; the
        // buffers go straight to the window scheduler, as the recogniser thread hands them over.
        for (std::size_t index = 0; index < static_cast<std::size_t>(minutes) * 10; ++index) {
            recordingBlock(index, block);
            for (std::size_t at = 0; at < block.size(); at += 1600)
                manager.appendSamplesAndProcess({block.begin() + static_cast<std::ptrdiff_t>(at),
                                                 block.begin() + static_cast<std::ptrdiff_t>(at + 1600)});
        }
        const std::string text = manager.finish();
        m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        m.cpu = cpuSeconds() - cpu;
        m.growthKilobytes = statusKilobytes("VmHWM:") - before;
        m.words = manager.accumulatedTokens().size();
        benchmark::DoNotOptimize(text);
    }
    report(state, minutes, m);
}

} // namespace

BENCHMARK(BM_Offline)->ArgNames({"minutes"})->Arg(10)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StreamedLowLatency)
    ->ArgNames({"minutes"})
    ->Arg(10)
    ->Arg(60)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
