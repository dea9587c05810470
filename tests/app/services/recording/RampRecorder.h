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
#include <thread>
#include <vector>

namespace recordingtest {

inline constexpr std::uint64_t kRate = 16000;

// Frame n of every test recording: a ramp through all 16-bit values, so a file shows any frame that
// was lost, doubled or put out of order.
inline float rampValue(std::uint64_t n) { return float(std::int64_t(n % 65536) - 32768) / 32768.0f; }

// A test source in place of the sound server. It produces frames as the clock passes, and its
// delivery thread takes them through TrackWriter as SourceRecorder does. A buffer that takes long
// makes it fall behind, never lose a frame (the server's ring holds them meanwhile), so the longest
// buffer is what the capture would have been held up.
class RampRecorder final : public parlora::TrackRecorder {
public:
    ~RampRecorder() override { stop(); }

    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override {
        stop();
        writer_ = std::make_unique<parlora::TrackWriter>(url, double(kRate));
        level_ = std::move(levelHandler);
        samples_ = std::move(samplesHandler);
        delivered_ = 0;
        longestBuffer_ = 0;
        stopping_ = false;
        begin_ = std::chrono::steady_clock::now();
        thread_ = std::thread([this] { deliver(); });
    }
    // As the sound server's stream does, hands on every frame produced before the call, also those
    // a slow write kept back, and then ends.
    void stop() override {
        if (!writer_) return;
        stopAt_ = framesDue();
        stopping_ = true;
        thread_.join();
        writer_->finish();
        writer_.reset();
    }
    void setPaused(bool paused) override { paused_ = paused; }
    bool isPaused() const override { return paused_; }

    // Frames handed to the file so far.
    std::uint64_t delivered() const { return delivered_.load(); }
    // The longest time one buffer kept the delivery thread, in seconds.
    double longestBuffer() const { return longestBuffer_.load(); }

private:
    std::uint64_t framesDue() const {
        return std::uint64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count() * kRate);
    }
    void deliver() {
        std::vector<float> buffer;
        for (;;) {
            const bool last = stopping_;
            const std::uint64_t due = last ? stopAt_.load() : framesDue();
            for (std::uint64_t at = delivered_; at < due; at = delivered_) {
                buffer.resize(std::min<std::uint64_t>(due - at, kRate / 10));
                for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = rampValue(at + i);
                const auto started = std::chrono::steady_clock::now();
                const auto result = writer_->process(buffer);
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                if (took > longestBuffer_) longestBuffer_ = took;
                delivered_ += buffer.size();
                if (result.level && level_) level_(*result.level);
                if (result.frames && samples_) samples_(result.samples);
            }
            if (last) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::unique_ptr<parlora::TrackWriter> writer_;
    LevelHandler level_;
    SamplesHandler samples_;
    std::thread thread_;
    std::chrono::steady_clock::time_point begin_;
    std::atomic<std::uint64_t> stopAt_{0};
    std::atomic<bool> stopping_{false}, paused_{false};
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<double> longestBuffer_{0};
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
