#pragma once

#include "app/services/recording/TrackRecorder.h"
#include "app/services/recording/TrackWriter.h"

#include "platform/audio/AudioCapture.h"
#include "platform/audio/SoundSources.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace parlora {

// Records one sound-server source through TrackWriter: the server delivers mono floats at the
// source's own rate, the capture's delivery thread converts, writes and calls the handlers.
// Subclasses choose the source and shape the errors.
// Thread rule: as TrackRecorder.
class SourceRecorder : public TrackRecorder {
public:
    ~SourceRecorder() override;

    void stop() override;
    void setPaused(bool paused) override { paused_.store(paused); }
    bool isPaused() const override { return paused_.load(); }
    void setInterruptionHandler(InterruptionHandler handler) override { interruptionHandler_ = std::move(handler); }
    void setWriteFailureHandler(WriteFailureHandler handler) override { writeFailureHandler_ = std::move(handler); }

    bool isRecording() const;
    // While the sound server is away and silence is written in its place.
    bool isInterrupted() const { return capture_.isInterrupted(); }
    // Frames in the file of the running or last recording.
    std::uint64_t framesWritten() const { return framesWritten_.load(); }

protected:
    // `logName` starts the log lines ("MicrophoneRecorder write failed: ...").
    explicit SourceRecorder(std::string logName, bool handOnAfterWriteFailure);

    // Stores the handlers and clears the pause flag (the first thing every start does).
    void takeHandlers(LevelHandler levelHandler, SamplesHandler samplesHandler);
    // Creates the file and starts capturing `source`. On any error everything started here is
    // undone (no stream, the empty file closed and removed) and the error passes on unchanged.
    void begin(const std::filesystem::path& url, const platform::AudioSourceInfo& source);

private:
    void onBuffer(std::span<const float> samples);
    void handOn(const TrackWriter::Result& result);
    void onInterrupted(const std::string& reason);
    void onResumed(std::uint64_t gapFrames, double sampleRate);

    const std::string logName_;
    const bool handOnAfterWriteFailure_;
    std::atomic<bool> paused_{false};
    // Set while stop() takes the last, partial buffers: they are written and handed on, but a few
    // frames' peak would leave the meter showing far less than was heard.
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> framesWritten_{0};
    // Set by the owner before the capture starts and released after it stopped, so the delivery
    // thread never sees them change.
    LevelHandler levelHandler_;
    SamplesHandler samplesHandler_;
    InterruptionHandler interruptionHandler_;
    WriteFailureHandler writeFailureHandler_;
    // Only the first refused write of a recording is reported: the ones after it say nothing new.
    bool writeFailureReported_ = false;
    platform::AudioCapture capture_;
    std::unique_ptr<TrackWriter> writer_;
};

} // namespace parlora
