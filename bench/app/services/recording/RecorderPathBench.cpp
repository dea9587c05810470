// The path every captured buffer takes in a recording: conversion to 16 kHz, the 16-bit WAV
// write with its header update, the peak level and the hand-over of the float samples. Reports
// how many times faster than real time it runs and the 99th-percentile time per buffer next to
// the buffer's own duration (a buffer must never take longer than it lasts).
// BM_RecordingSyncs records two tracks in real time, as a meeting does, once with the tracks synced
// to the disk every second and once without: the CPU the recording takes (every thread of the
// process) and the longest a buffer kept the delivery thread, side by side. PARLORA_BENCH_DIR
// puts the files on another disk (a USB stick, a share); the system's temporary folder otherwise.
#include "app/services/recording/TrackSyncer.h"
#include "app/services/recording/TrackWriter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>
#include <time.h>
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

double processCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_RecordingSyncs(benchmark::State& state)
{
    const bool syncing = state.range(0) != 0;
    constexpr double rate = 48000, seconds = 8;
    constexpr std::size_t frames = 4800; // 100 ms, as the sound server delivers them
    const char* where = std::getenv("PARLORA_BENCH_DIR");
    const auto folder = std::filesystem::path(where ? where : std::filesystem::temp_directory_path().string())
                        / ("parlora-bench-sync-" + std::to_string(::getpid()));
    std::vector<float> signal(static_cast<std::size_t>(rate));
    for (std::size_t i = 0; i < signal.size(); ++i)
        signal[i] = 0.4f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / rate));

    double longest = 0, cpu = 0;
    int syncRounds = 0;
    for (auto _ : state) {
        std::filesystem::create_directories(folder);
        const double cpuBefore = processCpuSeconds();
        {
            parlora::TrackWriter mic(folder / "mic.wav", rate);
            parlora::TrackWriter system(folder / "system.wav", rate);
            std::atomic<int> rounds{0};
            std::unique_ptr<parlora::TrackSyncer> syncer;
            if (syncing) {
                parlora::TrackSyncer::Handlers handlers;
                handlers.synced = [&rounds] { ++rounds; };
                syncer = std::make_unique<parlora::TrackSyncer>(
                    std::vector{mic.path(), system.path()}, std::vector{folder}, std::move(handlers));
            }
            // One delivery thread per track, each buffer handed over when it is due.
            const auto deliver = [&](parlora::TrackWriter& writer, double& stall) {
                const auto start = std::chrono::steady_clock::now();
                for (std::size_t b = 0; b < std::size_t(seconds * rate / double(frames)); ++b) {
                    std::this_thread::sleep_until(start + std::chrono::duration<double>(double(b * frames) / rate));
                    const auto began = std::chrono::steady_clock::now();
                    const auto at = (b * frames) % signal.size();
                    benchmark::DoNotOptimize(writer.process(std::span(signal).subspan(at, frames)).level);
                    stall = std::max(stall, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
                }
                writer.finish();
            };
            double micStall = 0, systemStall = 0;
            std::thread micThread(deliver, std::ref(mic), std::ref(micStall));
            deliver(system, systemStall);
            micThread.join();
            syncer.reset(); // the stop's sync
            longest = std::max({longest, micStall, systemStall});
            syncRounds += rounds.load();
        }
        cpu += processCpuSeconds() - cpuBefore;
        std::filesystem::remove_all(folder);
    }
    state.counters["cpu_ms_per_recording"] = cpu * 1e3 / double(state.iterations());
    state.counters["cpu_percent"] = 100 * cpu / (seconds * double(state.iterations()));
    state.counters["longest_stall_ms"] = longest * 1e3;
    state.counters["sync_rounds"] = double(syncRounds) / double(state.iterations());
}

} // namespace

// 48 kHz input-device buffers of 4096 frames, 44.1 kHz of 4096, and the 100 ms fragments of a 16 kHz source.
BENCHMARK(BM_RecorderPath)->Args({48000, 4096})->Args({44100, 4096})->Args({16000, 1600})->Iterations(20000)->Unit(benchmark::kMicrosecond);

// 8 s recordings of two 48 kHz tracks: without syncs (0) and with them (1), one after the other.
BENCHMARK(BM_RecordingSyncs)->ArgName("syncs")->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
