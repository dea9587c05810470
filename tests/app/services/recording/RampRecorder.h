#pragma once

#include "app/services/recording/AudioCaptureService.h"
#include "app/services/recording/TrackRecorder.h"
#include "app/services/recording/TrackWriter.h"
#include "tests/app/services/recording/RecordingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace recordingtest {

inline constexpr std::uint64_t kRate = 16000;

// Frame n of every test recording: a ramp through all 16-bit values, so a file shows any frame that
// was lost, doubled or put out of order.
inline float rampValue(std::uint64_t n) { return float(std::int64_t(n % 65536) - 32768) / 32768.0f; }

// A test source in place of the sound server. It produces frames as the clock passes, and its
// delivery thread takes them through TrackWriter as SourceRecorder's writing thread does. A buffer
// that takes long makes it fall behind, never lose a frame (the server's ring holds them meanwhile),
// so the longest buffer is what the capture would have been held up. Its cut is the program's: no
// frame produced after it reaches the file, the frames before it are written by the remainder, and the
// next recording may start at once.
class RampRecorder final : public parlora::TrackRecorder {
public:
    ~RampRecorder() override { stop(); }

    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override {
        stop();
        auto take = std::make_shared<Take>();
        take->writer = std::make_unique<parlora::TrackWriter>(url, double(kRate));
        take->level = std::move(levelHandler);
        take->samples = std::move(samplesHandler);
        take->begin = std::chrono::steady_clock::now();
        Take* const running = take.get();
        take->thread = std::thread([running] { running->deliver(); });
        take_ = take;
        last_ = std::move(take);
    }
    // As the sound server's stream does, hands on every frame produced before the call, also those
    // a slow write kept back, and then ends.
    void stop() override { cut()->complete(); }
    std::unique_ptr<Remainder> cut() override {
        std::shared_ptr<Take> take = std::move(take_);
        if (take) {
            take->stopAt = take->framesDue();
            take->stopping = true;
        }
        return std::make_unique<TakeRemainder>(std::move(take));
    }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }

    // Frames handed to the file so far, of the running or last recording.
    std::uint64_t delivered() const { return last_ ? last_->delivered.load() : 0; }
    // The longest time one buffer kept the delivery thread, in seconds, of the running or last recording.
    double longestBuffer() const { return last_ ? last_->longestBuffer.load() : 0; }

private:
    struct Take {
        std::unique_ptr<parlora::TrackWriter> writer;
        LevelHandler level;
        SamplesHandler samples;
        std::thread thread;
        std::chrono::steady_clock::time_point begin;
        std::atomic<std::uint64_t> stopAt{0};
        std::atomic<bool> stopping{false};
        std::atomic<std::uint64_t> delivered{0};
        std::atomic<double> longestBuffer{0};
        std::mutex completing;
        bool completed = false;

        std::uint64_t framesDue() const {
            return std::uint64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() * kRate);
        }
        void deliver() {
            std::vector<float> buffer;
            for (;;) {
                const bool last = stopping;
                const std::uint64_t due = last ? stopAt.load() : framesDue();
                for (std::uint64_t at = delivered; at < due; at = delivered) {
                    buffer.resize(std::min<std::uint64_t>(due - at, kRate / 10));
                    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = rampValue(at + i);
                    const auto started = std::chrono::steady_clock::now();
                    const auto result = writer->process(buffer);
                    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                    if (took > longestBuffer) longestBuffer = took;
                    delivered += buffer.size();
                    if (result.level && level) level(*result.level);
                    if (result.frames && samples) samples(result.samples);
                }
                if (last) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Writes what was produced before the cut, then completes the file; once, from any thread.
        void complete() {
            std::lock_guard lock(completing);
            if (completed) return;
            completed = true;
            thread.join();
            writer->finish();
        }
    };
    class TakeRemainder final : public Remainder {
    public:
        explicit TakeRemainder(std::shared_ptr<Take> take) : take_(std::move(take)) {}
        ~TakeRemainder() override { complete(); }
        void complete() override {
            if (take_) take_->complete();
        }

    private:
        std::shared_ptr<Take> take_;
    };

    std::atomic<bool> paused_{false};
    std::shared_ptr<Take> take_;
    std::shared_ptr<Take> last_;
};

// How many frames the track holds from its start as the ramp has them, in order and without a gap;
// a frame that breaks the ramp is added to the trace.
inline std::size_t rampFrames(const std::filesystem::path& track) {
    const auto wav = readWav(track);
    for (std::size_t i = 0; i < wav.samples.size(); ++i)
        if (wav.samples[i] != rampValue(i)) {
            ADD_FAILURE() << track.filename() << " breaks the ramp at frame " << i << " of " << wav.samples.size();
            return i;
        }
    return wav.samples.size();
}

// A capture service recording two ramp sources into `storage`, as the application runs one; `mic`
// and `system` point at the sources.
inline std::unique_ptr<parlora::AudioCaptureService> rampCapture(const parlora::MeetingStorage& storage, RampRecorder*& mic,
                                                                 RampRecorder*& system) {
    auto m = std::make_unique<RampRecorder>();
    auto s = std::make_unique<RampRecorder>();
    mic = m.get();
    system = s.get();
    return std::make_unique<parlora::AudioCaptureService>(
        parlora::AudioCaptureService::Collaborators{nullptr, std::move(m), std::move(s), &storage, {}, {}});
}

} // namespace recordingtest
