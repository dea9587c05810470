#pragma once

#include "engine/core/DecodingOptions.h"
#include "engine/core/TranscriptionProgress.h"
#include "engine/core/TranscriptionResult.h"
#include "engine/core/TranscriptionSegment.h"
#include "engine/core/audio/AudioProcessing.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace auralex {

// Transcribes the microphone while the user speaks: captures through an audio processor, and while
// recording, transcribes everything after the last confirmed segment again and again. All but the
// newest `requiredSegmentsForConfirmation` segments of each pass are confirmed.
//
// Confirmed audio is dropped from the processor's capture as the transcription moves on (in the
// processor's own buffer callback, on its capture thread, so no sample that arrives meanwhile is
// lost); segment times stay in seconds from the start of the capture.
//
// Thread rule: operations run one at a time on the transcriber's lock; startStreamTranscription
// blocks its caller while the loop runs and stopStreamTranscription may come from any other
// thread. The state callback runs inside each state change and must not call the transcriber.
class AudioStreamTranscriber {
public:
    struct State {
        bool isRecording = false;
        int64_t currentFallbacks = 0;
        int64_t lastBufferSize = 0;                  // captured samples at the start of the latest pass
        float lastConfirmedSegmentEndSeconds = 0.0f; // seconds from the start of the capture
        std::vector<float> bufferEnergy;
        std::string currentText;
        std::vector<TranscriptionSegment> confirmedSegments;
        std::vector<TranscriptionSegment> unconfirmedSegments;
        std::vector<std::string> unconfirmedText;

        bool operator==(const State&) const = default;
    };

    using StateChangeCallback = std::function<void(const State& oldState, const State& newState)>;
    // A decoder's question per progress report: false stops the current window early, absent lets it go on.
    using DecodingCallback = std::function<std::optional<bool>(const TranscriptionProgress& progress)>;
    // One transcription of the samples with the options (the engine's transcription task over its
    // stages); segment times are seconds from the start of the given samples.
    using TranscribeStep = std::function<std::shared_ptr<TranscriptionResult>(
        const std::vector<float>& samples, const DecodingOptions& options, const DecodingCallback& callback)>;
    // The compression ratio of a token list (the engine's text utilities).
    using CompressionRatio = std::function<float(const std::vector<int64_t>& tokens)>;

    struct Configuration {
        std::shared_ptr<AudioProcessing> audioProcessor;
        TranscribeStep transcribe;
        CompressionRatio compressionRatio;
        DecodingOptions decodingOptions;
        int64_t requiredSegmentsForConfirmation = 2;
        float silenceThreshold = 0.3f;
        int64_t compressionCheckWindow = 60;
        bool useVAD = true;
        StateChangeCallback stateChangeCallback;
    };

    // Throws std::invalid_argument naming the field when the processor, the transcribe step or the
    // compression ratio is missing, or the confirmation count is negative.
    explicit AudioStreamTranscriber(Configuration configuration);
    ~AudioStreamTranscriber();
    AudioStreamTranscriber(const AudioStreamTranscriber&) = delete;
    AudioStreamTranscriber& operator=(const AudioStreamTranscriber&) = delete;

    State state() const;

    // Starts capturing and runs passes until stopped, cancelled through `stop`, or a pass fails;
    // returns then. Throws only when the capture cannot start (the processor's error). A failed pass
    // is logged and ends the recording and the capture.
    void startStreamTranscription(std::stop_token stop = {});
    void stopStreamTranscription();

    void refreshBufferEnergy();
    void applyDecodingProgress(const TranscriptionProgress& progress);
    // One pass of the loop.
    void transcribeNewBuffer(std::stop_token stop = {});
    // One transcription of `samples` (whose first sample is capture sample `sampleOffset`) from the
    // last confirmed end; the result's segments are in capture time.
    std::shared_ptr<TranscriptionResult> decodeBuffer(const std::vector<float>& samples, int64_t sampleOffset = 0);
    // The decoder's answer to a progress report: false when the newest `window` tokens repeat too
    // much (only when a compression threshold is set) or the average log-probability is below its
    // threshold; absent otherwise. Never true.
    static std::optional<bool> earlyStopVerdict(const TranscriptionProgress& progress, const DecodingOptions& options,
                                                int64_t window, const CompressionRatio& compressionRatio);

private:
    struct Link; // lets the processor's callback reach this transcriber while it exists

    template <typename Change>
    void change(Change&& change);
    void confirm(const TranscriptionResult& result);
    void onCapturedBuffer(std::size_t count);
    void endRecording();

    Configuration configuration_;
    mutable std::mutex mutex_;
    State state_;
    std::shared_ptr<Link> link_;

    // Capture bookkeeping, touched by the processor's capture thread and by passes.
    std::mutex captureMutex_;
    std::optional<int64_t> heldSamples_; // samples the processor holds; unknown until the first buffer
    int64_t purgedSamples_ = 0;          // samples dropped from the start of the capture
    std::atomic<int64_t> confirmedSamples_{0};
};

} // namespace auralex
