/*
 * Turns a live capture into text by looping over passes on one thread while the processor's
 * capture thread reports new buffers. A pass copies the held samples, decodes them from the last
 * confirmed end, and splits the resulting segments into confirmed and still open ones. The
 * confirmed end, kept as a sample count, is what later lets the capture thread drop old audio.
 * Visible state changes under one mutex and the capture counters under another, so the two threads
 * meet only at those locks and one atomic.
 */
#include "engine/core/audio/AudioStreamTranscriber.h"

#include "engine/core/Utf8.h"
#include "engine/core/audio/AudioProcessor.h"
#include "engine/core/audio/VADAudioChunker.h"
#include "engine/support/Logging.h"
#include "platform/dispatch/Cancellation.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace auralex {

using vantor::Logging;

// Callbacks hold this weakly and lock its mutex for as long as they use the pointer, so an object
// being destroyed and a running callback cannot overlap.
struct AudioStreamTranscriber::Link {
    std::mutex mutex;
    AudioStreamTranscriber* transcriber;
};

AudioStreamTranscriber::AudioStreamTranscriber(Configuration configuration)
    : configuration_(std::move(configuration)), link_(std::make_shared<Link>())
{
    // The checks read the member because the parameter has already been moved from.
    if (!configuration_.audioProcessor) throw std::invalid_argument("AudioStreamTranscriber needs an audioProcessor");
    if (!configuration_.transcribe) throw std::invalid_argument("AudioStreamTranscriber needs a transcribe step");
    if (!configuration_.compressionRatio) throw std::invalid_argument("AudioStreamTranscriber needs a compressionRatio");
    if (configuration_.requiredSegmentsForConfirmation < 0)
        throw std::invalid_argument("requiredSegmentsForConfirmation must not be negative, got " +
                                    std::to_string(configuration_.requiredSegmentsForConfirmation));
    link_->transcriber = this;
}

AudioStreamTranscriber::~AudioStreamTranscriber()
{
    // Waits for a callback that is already inside the transcriber; later ones find null and do
    // nothing.
    std::lock_guard lock(link_->mutex);
    link_->transcriber = nullptr;
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

// Applies one edit and reports the state before and after it. The mutex is not recursive and is
// held throughout, so neither the edit nor the state callback may call state() or change().
template <typename Change>
void AudioStreamTranscriber::change(Change&& change)
{
    std::lock_guard lock(mutex_);
    const State old = state_;
    change(state_);
    if (configuration_.stateChangeCallback) configuration_.stateChangeCallback(old, state_);
}

void AudioStreamTranscriber::startStreamTranscription(std::stop_token stop)
{
    if (state().isRecording) return;
    if (!AudioProcessor::requestRecordPermission()) {
        Logging::error({"Microphone access was not granted."});
        return;
    }
    change([](State& s) { s.isRecording = true; });
    {
        std::lock_guard lock(captureMutex_);
        // The counters restart before the capture does, because the buffer callback reads them.
        heldSamples_.reset();
        purgedSamples_ = 0;
        confirmedSamples_.store(0);
    }
    try {
        std::weak_ptr<Link> weak = link_;
        configuration_.audioProcessor->startLiveCapture(std::nullopt, [weak](const std::vector<float>& samples) {
            const auto link = weak.lock();
            if (!link) return;
            std::lock_guard lock(link->mutex);
            if (link->transcriber) link->transcriber->onCapturedBuffer(samples.size());
        });
    } catch (...) {
        // Not recording after all: a later start may try again.
        change([](State& s) { s.isRecording = false; });
        throw;
    }
    Logging::info({"Realtime transcription has started"});

    // A stop from another thread takes effect when the running pass returns, since the flag is
    // read only between passes.
    while (state().isRecording) {
        try {
            transcribeNewBuffer(stop);
        } catch (const std::exception& error) {
            Logging::error({std::string("Error: ") + error.what()});
            // A failed pass must not leave the microphone open.
            endRecording();
            break;
        }
    }
}

void AudioStreamTranscriber::stopStreamTranscription()
{
    endRecording();
}

void AudioStreamTranscriber::endRecording()
{
    // The flag is cleared first, so the loop's next check ends it even while the capture is still
    // stopping.
    change([](State& s) { s.isRecording = false; });
    configuration_.audioProcessor->stopLiveCapture();
    Logging::info({"Realtime transcription has ended"});
}

void AudioStreamTranscriber::onCapturedBuffer(std::size_t count)
{
    refreshBufferEnergy();
    // The processor calls back on its capture thread right after appending, so the count it holds
    // cannot change under this purge. Buffers may arrive before the callback is installed: the
    // first call asks for the count once, later calls add each buffer's size.
    std::lock_guard lock(captureMutex_);
    if (!heldSamples_) {
        heldSamples_ = int64_t(configuration_.audioProcessor->audioSamples().size());
    } else {
        *heldSamples_ += int64_t(count);
    }
    // Atomic because confirm() stores it without holding captureMutex_.
    const int64_t confirmed = confirmedSamples_.load();
    if (confirmed > purgedSamples_) {
        // With 48000 samples confirmed, 16000 purged and 40000 held, drop is 32000: the processor
        // keeps 8000 and the purged count becomes 48000. The minimum keeps the drop within what is
        // held. Purged plus held stays equal to the total captured, which passes rely on for their
        // offset.
        const int64_t drop = std::min(confirmed - purgedSamples_, *heldSamples_);
        configuration_.audioProcessor->purgeAudioSamples(*heldSamples_ - drop);
        *heldSamples_ -= drop;
        purgedSamples_ += drop;
    }
}

void AudioStreamTranscriber::refreshBufferEnergy()
{
    auto energies = configuration_.audioProcessor->relativeEnergy();
    change([&](State& s) { s.bufferEnergy = std::move(energies); });
}

void AudioStreamTranscriber::applyDecodingProgress(const TranscriptionProgress& progress)
{
    const auto fallbacks = int64_t(progress.timings.totalDecodingFallbacks);
    const State current = state();
    // Text that got shorter at an unchanged fallback count is taken as a new stretch of text, so
    // the old text is kept as unconfirmed. If the count changed, the same audio is being decoded
    // again and the old text is simply replaced.
    if (utf8::characters(progress.text).size() < utf8::characters(current.currentText).size()) {
        if (fallbacks == current.currentFallbacks) {
            change([&](State& s) { s.unconfirmedText.push_back(current.currentText); });
        } else {
            Logging::info({"Fallback occured: " + std::to_string(fallbacks)});
        }
    }
    change([&](State& s) { s.currentText = progress.text; });
    change([&](State& s) { s.currentFallbacks = fallbacks; });
}

void AudioStreamTranscriber::transcribeNewBuffer(std::stop_token stop)
{
    std::vector<float> samples;
    int64_t offset = 0;
    {
        // Samples and offset are read under one lock; a purge between the two reads would shift
        // the times of the whole pass.
        std::lock_guard lock(captureMutex_);
        samples = configuration_.audioProcessor->audioSamples();
        offset = purgedSamples_;
    }
    const int64_t captured = offset + int64_t(samples.size());
    // Subtracting as integers first keeps precision in long captures. For example, 68000 captured
    // against 50000 at the last pass gives 1.125 seconds, enough for a new pass.
    const float newSeconds = float(captured - state().lastBufferSize) / 16000.0f;

    bool transcribe = newSeconds > 1.0f;
    if (transcribe && configuration_.useVAD &&
        !AudioProcessor::detectVoiceInEnergy(configuration_.audioProcessor->relativeEnergy(), newSeconds,
                                             configuration_.silenceThreshold)) {
        Logging::debug({"No voice detected, skipping transcribe"});
        transcribe = false;
    }
    // A skipped pass leaves lastBufferSize alone, so the new audio keeps adding up until a pass
    // runs. A sleep that returns false means cancellation and leaves by exception.
    if (!transcribe) {
        if (state().currentText.empty()) change([](State& s) { s.currentText = "Waiting for speech..."; });
        if (!platform::sleepFor(std::chrono::milliseconds(100), stop)) throw platform::CancellationError();
        return;
    }
    // Set before decoding, so audio that arrives during the decode counts as new for the next
    // pass.
    change([&](State& s) { s.lastBufferSize = captured; });
    const auto result = decodeBuffer(samples, offset);
    confirm(*result);
}

std::shared_ptr<TranscriptionResult> AudioStreamTranscriber::decodeBuffer(const std::vector<float>& samples, int64_t sampleOffset)
{
    DecodingOptions options = configuration_.decodingOptions;
    const float offsetSeconds = float(sampleOffset) / 16000.0f;
    // The clip start is relative to the given samples: a confirmed end at 5.0 s with 48000 samples
    // purged (3.0 s) gives 2.0 s. The clamp keeps it from going negative.
    options.clipTimestamps = {std::max(0.0f, state().lastConfirmedSegmentEndSeconds - offsetSeconds)};

    const std::weak_ptr<Link> weak = link_;
    const int64_t window = configuration_.compressionCheckWindow;
    const CompressionRatio ratio = configuration_.compressionRatio;
    // Options, window and ratio are captured by value and the verdict is static, so the callback
    // can still answer when the transcriber is gone.
    const DecodingCallback callback = [weak, options, window, ratio](const TranscriptionProgress& progress) {
        if (const auto link = weak.lock()) {
            std::lock_guard lock(link->mutex);
            if (link->transcriber) link->transcriber->applyDecodingProgress(progress);
        }
        return earlyStopVerdict(progress, options, window, ratio);
    };
    auto result = configuration_.transcribe(samples, options, callback);
    if (!result) throw std::runtime_error("The transcription gave no result");
    // Segment times count from the first sample passed in, so the purged length is added to turn
    // them into capture time.
    if (sampleOffset != 0) {
        auto segments = result->segments();
        shiftSegments(segments, sampleOffset);
        result->setSegments(std::move(segments));
    }
    return result;
}

void AudioStreamTranscriber::confirm(const TranscriptionResult& result)
{
    change([](State& s) { s.currentText.clear(); });
    change([](State& s) { s.unconfirmedText.clear(); });

    const auto segments = result.segments();
    const auto required = std::size_t(configuration_.requiredSegmentsForConfirmation);
    // Strictly more than required, so toConfirm has at least one element and back() is valid. With
    // five segments and two required, three are confirmed and two stay open.
    if (segments.size() > required) {
        const std::vector<TranscriptionSegment> toConfirm(segments.begin(), segments.end() - std::ptrdiff_t(required));
        const std::vector<TranscriptionSegment> remaining(segments.end() - std::ptrdiff_t(required), segments.end());
        const State current = state();
        // Confirmation only moves forward: a pass ending no later than the last confirmed end adds
        // nothing, yet still replaces the open segments.
        if (toConfirm.back().end > current.lastConfirmedSegmentEndSeconds) {
            const float end = toConfirm.back().end;
            change([&](State& s) { s.lastConfirmedSegmentEndSeconds = end; });
            const auto& confirmed = current.confirmedSegments;
            // Skips the append when the same run of segments is already in the confirmed list.
            if (std::search(confirmed.begin(), confirmed.end(), toConfirm.begin(), toConfirm.end()) == confirmed.end())
                change([&](State& s) { s.confirmedSegments.insert(s.confirmedSegments.end(), toConfirm.begin(), toConfirm.end()); });
            // Computed in double because a float cannot hold every sample count above about 16.7
            // million, some 17 minutes. Rounding down avoids purging a sample past the confirmed
            // end.
            confirmedSamples_.store(int64_t(std::floor(double(end) * 16000.0)));
        }
        change([&](State& s) { s.unconfirmedSegments = remaining; });
    } else {
        change([&](State& s) { s.unconfirmedSegments = segments; });
    }
}

std::optional<bool> AudioStreamTranscriber::earlyStopVerdict(const TranscriptionProgress& progress, const DecodingOptions& options,
                                                             int64_t window, const CompressionRatio& compressionRatio)
{
    // Without a threshold there is nothing to compare the ratio with: the test is skipped.
    if (options.compressionRatioThreshold && window >= 0 && int64_t(progress.tokens.size()) > window) {
        // With a window of 60 and 75 tokens, the last 60 are tested; at exactly 60 the test has
        // not started yet.
        const std::vector<int64_t> newest(progress.tokens.end() - window, progress.tokens.end());
        if (compressionRatio(newest) > *options.compressionRatioThreshold) return false;
    }
    // A missing average or threshold gives no verdict, so decoding goes on.
    if (!progress.avgLogprob || !options.logProbThreshold) return std::nullopt;
    if (*progress.avgLogprob < *options.logProbThreshold) return false;
    return std::nullopt;
}

} // namespace auralex
