// Real-time factor and peak memory of the offline recogniser over long recording files, through
// the disk-backed chunked path, with one and with four chunk workers in the same run. Peak memory
// is the growth of the resident set over what the process held before the transcription (the
// models), so it shows whether a run's memory grows with the recording's length.
// Run it as OPENBLAS_NUM_THREADS=1 bench_asr_offline: the workers' small per-step products otherwise
// go to OpenBLAS's own threads, which spin against each other when several workers predict at once.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/toolkit/asr/AsrBenchSupport.h"
#include "platform/audio/WavWriter.h"
#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

using asrbench::kModels;
using asrbench::models;
using asrbench::statusKilobytes;

// A word (one of eight tones, 0.4 to 0.9 s) every 1.2 s, written as a 16 kHz WAV file once.
fs::path recording(int minutes) {
    const fs::path file = kModels / ("asr-bench-" + std::to_string(minutes) + "min.wav");
    if (fs::exists(file)) return file;
    const std::size_t total = static_cast<std::size_t>(minutes) * 60 * 16000;
    platform::WavWriter writer(file, 16000, 1);
    std::vector<float> block(16000 * 6, 0.0f);
    std::size_t word = 0;
    for (std::size_t written = 0; written < total; written += block.size()) {
        std::fill(block.begin(), block.end(), 0.0f);
        for (std::size_t slot = 0; slot < 5; ++slot, ++word) {
            const double frequency = 250.0 + 125.0 * double(word * 5 % 8);
            const std::size_t length = 6400 + (word * 7919 % 8000);
            const std::size_t start = slot * 19200;
            for (std::size_t i = 0; i < length; ++i)
                block[start + i] = 0.4f * float(std::sin(2 * M_PI * frequency * double(i) / 16000.0));
        }
        writer.write(block.data(), std::min(block.size(), total - written));
    }
    writer.close();
    return file;
}

using benchsupport::resetPeak;

void BM_TranscribeFile(benchmark::State& state) {
    const int minutes = static_cast<int>(state.range(0));
    const std::int64_t workers = state.range(1);
    const AsrModels& loaded = models();
    const fs::path file = recording(minutes);
    double seconds = 0;
    long growth = 0;
    std::size_t words = 0;
    for (auto _ : state) {
        AsrManager manager(ASRConfig(16000, TdtConfig(), 1024, workers), loaded);
        TdtDecoderState decoderState;
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        const auto started = std::chrono::steady_clock::now();
        const ASRResult result = manager.transcribeFile(file, decoderState);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        growth = statusKilobytes("VmHWM:") - before;
        words = result.tokenTimings ? result.tokenTimings->size() : 0;
        benchmark::DoNotOptimize(result);
    }
    state.counters["rtfx"] = minutes * 60.0 / seconds;
    state.counters["seconds"] = seconds;
    state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024.0;
    state.counters["words"] = static_cast<double>(words);
}

} // namespace

BENCHMARK(BM_TranscribeFile)
    ->ArgNames({"minutes", "workers"})
    ->Args({10, 1})
    ->Args({10, 4})
    ->Args({60, 1})
    ->Args({60, 4})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
