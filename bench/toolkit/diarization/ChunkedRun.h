#pragma once
// What the diarization benchmarks share: a meeting of voices taking turns, and one measured run of
// the chunked diarizer. Peak memory is the growth of the resident set over what the process held
// when the run started (the audio and the models), so it shows whether a run's own memory grows
// with the recording's length.

#include <benchmark/benchmark.h>

#include "bench/ProcessMemory.h"
#include "toolkit/diarization/DiarizerManager.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

namespace diarizationbench {

// Voices of the given pitches taking turns of 2 to 7 seconds with half-second pauses.
inline std::vector<float> meeting(int minutes, std::vector<double> pitches) {
    const std::size_t total = static_cast<std::size_t>(minutes) * 60 * 16000;
    std::vector<float> samples(total, 0.0f);
    const auto voices = static_cast<unsigned>(pitches.size());
    std::size_t position = 8000;
    unsigned turn = 0;
    double phase = 0;
    while (position < total) {
        const double pitch = pitches[turn % voices];
        const auto length = static_cast<std::size_t>((2 + (turn * 7919 % 50) / 10.0) * 16000);
        for (std::size_t i = 0; i < length && position + i < total; ++i) {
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

using benchsupport::resetPeak;
using benchsupport::statusKilobytes;

// The chunked diarization of `samples` with a fresh manager per iteration; counters: real-time
// factor, peak memory growth, segments found.
inline void measureChunkedDiarization(benchmark::State& state, const sonexa::DiarizerModels& loaded,
                                      const std::vector<float>& samples) {
    double seconds = 0;
    long growth = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        sonexa::DiarizerManager manager;
        manager.initialize(loaded);
        resetPeak();
        const long before = statusKilobytes("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        const sonexa::DiarizationResult result = manager.runChunkedDiarization(samples);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        growth = statusKilobytes("VmHWM:") - before;
        segments = result.segments.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["rtf"] = seconds / (static_cast<double>(samples.size()) / 16000.0);
    state.counters["audio_MB"] = static_cast<double>(samples.size() * sizeof(float)) / 1e6;
    state.counters["peak_growth_MB"] = static_cast<double>(growth) / 1024.0;
    state.counters["segments"] = static_cast<double>(segments);
}

} // namespace diarizationbench
