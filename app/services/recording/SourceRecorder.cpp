#include "app/services/recording/SourceRecorder.h"

#include "platform/log/Log.h"

#include <cstdio>
#include <system_error>

namespace parlora {

SourceRecorder::SourceRecorder(std::string logName, bool handOnAfterWriteFailure)
    : logName_(std::move(logName))
    , handOnAfterWriteFailure_(handOnAfterWriteFailure)
{
}

SourceRecorder::~SourceRecorder()
{
    stop();
}

bool SourceRecorder::isRecording() const
{
    return writer_ != nullptr;
}

void SourceRecorder::takeHandlers(LevelHandler levelHandler, SamplesHandler samplesHandler)
{
    levelHandler_ = std::move(levelHandler);
    samplesHandler_ = std::move(samplesHandler);
    paused_.store(false);
}

void SourceRecorder::begin(const std::filesystem::path& url, const platform::AudioSourceInfo& source)
{
    // A recorder that is still running (an owner that skipped stop) is ended first, so there is
    // never a second stream behind the first.
    stop();
    writer_ = std::make_unique<TrackWriter>(url, double(source.sampleRate));
    framesWritten_.store(0);
    writeFailureReported_ = false;
    try {
        platform::AudioCapture::Options options;
        options.sourceIndex = source.index;
        options.sampleRate = source.sampleRate;
        options.fragmentFrames = std::max<std::uint32_t>(source.sampleRate / 10, 1); // 100 ms
        options.ringFrames = source.sampleRate * 10;
        platform::AudioCapture::StreamEvents events;
        events.interrupted = [this](const std::string& reason) { onInterrupted(reason); };
        events.resumed = [this, rate = double(source.sampleRate)](std::uint64_t gap) { onResumed(gap, rate); };
        capture_.start(options, [this](std::span<const float> samples) { onBuffer(samples); }, std::move(events));
    } catch (...) {
        capture_.stop();
        writer_.reset();
        std::error_code ignored;
        std::filesystem::remove(url, ignored); // it holds nothing but the header
        throw;
    }
}

void SourceRecorder::onBuffer(std::span<const float> samples)
{
    if (paused_.load()) return;
    handOn(writer_->process(samples));
}

void SourceRecorder::handOn(const TrackWriter::Result& result)
{
    framesWritten_.store(writer_->framesWritten());
    if (result.writeError) {
        platform::Log::parlora(logName_ + " write failed: " + *result.writeError, platform::LogLevel::error);
        if (!writeFailureReported_) {
            writeFailureReported_ = true;
            if (writeFailureHandler_) writeFailureHandler_(*result.writeError);
        }
        if (!handOnAfterWriteFailure_) return;
    }
    if (result.frames == 0) return;
    if (result.level && levelHandler_ && !stopping_.load()) levelHandler_(*result.level);
    if (samplesHandler_) samplesHandler_(result.samples);
}

void SourceRecorder::onInterrupted(const std::string& reason)
{
    platform::Log::parlora(logName_ + " stopped with error: " + reason, platform::LogLevel::error);
    // The meter shows what is heard, and nothing is heard until the server is back.
    if (levelHandler_) levelHandler_(0.0f);
    if (interruptionHandler_) interruptionHandler_(reason);
}

void SourceRecorder::onResumed(std::uint64_t gapFrames, double sampleRate)
{
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", double(gapFrames) / sampleRate);
    platform::Log::parlora(logName_ + " recording again: the sound server was away for " + seconds + " s, "
                               + std::to_string(gapFrames) + " frames of silence written for the gap",
                           platform::LogLevel::warning);
    if (interruptionHandler_) interruptionHandler_(std::nullopt);
}

void SourceRecorder::stop()
{
    if (!writer_) {
        capture_.stop();
        return;
    }
    stopping_.store(true);
    capture_.stop(); // delivers what was captured before this call, then joins
    const auto failure = capture_.failure();
    handOn(writer_->finish());
    stopping_.store(false);
    platform::Log::parlora(logName_ + " stopped: " + std::to_string(writer_->framesWritten()) + " frames written to "
                           + writer_->path().string() + ", " + std::to_string(capture_.droppedFrames()) + " dropped, "
                           + std::to_string(capture_.holeFrames()) + " in holes, "
                           + std::to_string(capture_.gapFrames()) + " of silence while the sound server was away"
                           + (failure ? ", the stream ended on its own: " + *failure : std::string()));
    writer_.reset();
}

} // namespace parlora
