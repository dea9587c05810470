// The window's thread while a backlog of held audio drains: a disk that held the tracks for minutes
// takes writes again, and the recorders write what waited in memory as fast as it lets them, handing
// each written second on (its level, its 16 kHz samples) to the capture service, which takes it over
// on the window's thread to the meters and the live transcriber (whose chunks are transcribed on a
// pool of their own, here by work that takes the CPU a real model takes in proportion).
// BM_BacklogDrain: two 48 kHz tracks of `held` seconds each drained at once, with `busy` other
// threads spinning on every other core (0: an idle machine). `longest_ui_stall_ms` is the longest the
// window's thread was kept from a timer of 2 ms; `drain_s` how long the drain took.
#include "app/model/MeetingStorage.h"
#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/recording/TrackWriter.h"
#include "app/services/speech/StreamingTranscriber.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr double sourceRate = 48000;

// A recorder whose source was held by the disk: on drain() it writes `held` seconds through
// TrackWriter in blocks of a second, as fast as the disk lets it, handing each block on as the
// program's recorders do once the disk takes writes again.
class DrainRecorder final : public parlora::TrackRecorder {
public:
    explicit DrainRecorder(double heldSeconds) : held_(heldSeconds) {}
    ~DrainRecorder() override { stop(); }

    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override
    {
        writer_ = std::make_unique<parlora::TrackWriter>(url, sourceRate);
        level_ = std::move(levelHandler);
        samples_ = std::move(samplesHandler);
    }
    void drain()
    {
        drained_ = false;
        thread_ = std::thread([this] {
            std::vector<float> block(static_cast<std::size_t>(sourceRate));
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = 0.3f * float(std::sin(2 * std::numbers::pi * 220 * double(i) / sourceRate));
            for (int second = 0; second < int(held_); ++second) {
                const auto result = writer_->process(block);
                if (result.level && level_) level_(*result.level);
                if (samples_) samples_(result.samples);
            }
            drained_ = true;
        });
    }
    bool drained() const { return drained_.load(); }
    void stop() override
    {
        if (thread_.joinable()) thread_.join();
        if (writer_) writer_->finish();
        writer_.reset();
    }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }

private:
    const double held_;
    std::unique_ptr<parlora::TrackWriter> writer_;
    LevelHandler level_;
    SamplesHandler samples_;
    std::thread thread_;
    std::atomic<bool> drained_{true};
    bool paused_ = false;
};

// Threads that keep the other cores busy while they live.
class BusyCores {
public:
    explicit BusyCores(int count)
    {
        for (int i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                volatile double x = 1;
                while (!stop_.load(std::memory_order_relaxed)) x = x * 1.0000001 + 1e-9;
            });
    }
    ~BusyCores()
    {
        stop_ = true;
        for (std::thread& thread : threads_) thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void BM_BacklogDrain(benchmark::State& state)
{
    const double held = double(state.range(0));
    const int busy = int(state.range(1));
    const auto folder = std::filesystem::temp_directory_path() / ("parlora-bench-drain-" + std::to_string(::getpid()));
    double longestStall = 0, drainSeconds = 0;
    for (auto _ : state) {
        std::filesystem::create_directories(folder);
        {
            parlora::MeetingStorage storage(folder);
            QThreadPool workers;
            workers.setMaxThreadCount(std::max(1, int(std::thread::hardware_concurrency()) - 1));
            parlora::StreamingTranscriber::Backend backend;
            // A chunk takes the CPU a small model takes: a twentieth of its length.
            backend.transcribe = [](const std::vector<float>& samples, const auralex::DecodingOptions&) {
                const auto busyFor = std::chrono::duration<double>(double(samples.size()) / 16000.0 / 20.0);
                const auto until = std::chrono::steady_clock::now() + busyFor;
                volatile double x = 1;
                while (std::chrono::steady_clock::now() < until) x = x * 1.0000001 + 1e-9;
                return std::optional<std::vector<auralex::TranscriptionResult>>(std::vector<auralex::TranscriptionResult>{});
            };
            backend.workers = &workers;
            auto live = std::make_shared<parlora::StreamingTranscriber>(std::nullopt, backend);
            auto micOwned = std::make_unique<DrainRecorder>(held);
            auto systemOwned = std::make_unique<DrainRecorder>(held);
            DrainRecorder& mic = *micOwned;
            DrainRecorder& system = *systemOwned;
            parlora::AudioCaptureService service(parlora::AudioCaptureService::Collaborators{
                live, std::move(micOwned), std::move(systemOwned), &storage, {}, {}});
            service.startCapture(parlora::Uuid::random());

            const BusyCores others(busy);
            QElapsedTimer clock;
            qint64 last = 0;
            qint64 longest = 0;
            QTimer tick;
            tick.setInterval(2);
            QObject::connect(&tick, &QTimer::timeout, [&] {
                const qint64 now = clock.nsecsElapsed();
                longest = std::max(longest, now - last);
                last = now;
            });
            const auto began = std::chrono::steady_clock::now();
            clock.start();
            tick.start();
            mic.drain();
            system.drain();
            // Until both drains are done and the window's thread has taken everything over.
            while (!mic.drained() || !system.drained()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            drainSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (std::chrono::steady_clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            tick.stop();
            longestStall = std::max(longestStall, double(longest) / 1e6);
            service.stopCapture();
            workers.clear();
            workers.waitForDone();
        }
        std::filesystem::remove_all(folder);
    }
    state.counters["longest_ui_stall_ms"] = longestStall;
    state.counters["drain_s"] = drainSeconds / double(state.iterations());
}

} // namespace

// 300 s held on both tracks, on an idle machine and with every other core busy.
BENCHMARK(BM_BacklogDrain)
    ->ArgNames({"held", "busy"})
    ->Args({300, 0})
    ->Args({300, std::max(1, int(std::thread::hardware_concurrency()) - 1)})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
