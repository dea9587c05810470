// The path every captured buffer takes in a recording: conversion to 16 kHz, the 16-bit WAV
// write with its header update, the peak level and the hand-over of the float samples. Reports
// how many times faster than real time it runs and the 99th-percentile time per buffer next to
// the buffer's own duration (a buffer must never take longer than it lasts).
#include "app/services/recording/TrackWriter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

void BM_RecorderPath(benchmark::State& state)
{
    const double rate = double(state.range(0));
    const auto frames = std::size_t(state.range(1));
    const auto folder = std::filesystem::temp_directory_path() / ("parlora-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);

    // A few seconds of speech-like signal, cycled: a tone with noise.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> signal(std::size_t(rate) * 4);
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.4f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / rate)) + noise(random);

    std::vector<double> seconds;
    std::vector<float> live; // what the live transcript would receive
    live.reserve(1 << 20);
    std::size_t position = 0, buffers = 0;
    {
        parlora::TrackWriter writer(folder / "track.wav", rate);
        for (auto _ : state) {
            if (position + frames > signal.size()) position = 0;
            const auto start = std::chrono::steady_clock::now();
            const auto result = writer.process(std::span(signal).subspan(position, frames));
            live.insert(live.end(), result.samples.begin(), result.samples.end());
            if (live.size() > (1 << 20) - 8192) live.clear();
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            benchmark::DoNotOptimize(result.level);
            position += frames;
            ++buffers;
        }
        writer.finish();
    }
    std::filesystem::remove_all(folder);

    std::sort(seconds.begin(), seconds.end());
    double total = 0;
    for (const double s : seconds) total += s;
    const double audio = double(buffers * frames) / rate;
    const double bufferSeconds = double(frames) / rate;
    const double p99 = seconds[std::min(seconds.size() - 1, std::size_t(0.99 * double(seconds.size())))];
    state.counters["x_realtime"] = audio / total;
    state.counters["p99_ms"] = p99 * 1e3;
    state.counters["max_ms"] = seconds.back() * 1e3;
    state.counters["buffer_ms"] = bufferSeconds * 1e3;
    state.SetItemsProcessed(std::int64_t(buffers * frames));
}

} // namespace

// 48 kHz input-device buffers of 4096 frames, 44.1 kHz of 4096, and the 100 ms fragments of a 16 kHz source.
BENCHMARK(BM_RecorderPath)->Args({48000, 4096})->Args({44100, 4096})->Args({16000, 1600})->Iterations(20000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
