#pragma once

#include "engine/core/DecodingOptions.h"
#include "engine/core/TranscriptionResult.h"
#include "engine/core/TranscriptionSegment.h"
#include "engine/core/TranscriptionTimings.h"
#include "engine/core/WhisperTokenizer.h"
#include "engine/core/models/AudioEncoding.h"
#include "engine/core/models/FeatureExtracting.h"
#include "engine/decoding/SegmentSeeking.h"
#include "engine/decoding/TextDecoding.h"
#include "engine/support/Progress.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace auralex {

// One transcription of one 16 kHz mono sample array, window by window: pad, mel, encode, decode
// with temperature fallback, cut into segments (and word timings), move the seek on.
// The task owns no models; it calls the stages it was given.
// Thread rule: one run at a time; the progress relay it hands the decoder may be called from the
// decoder's report thread, also after the run (then it answers absent).
class TranscribeTask {
public:
    // Cuts [start, start + length) out of the samples and zero-pads it to `length` (float32
    // [length]); null when start lies outside the samples. The engine passes its audio
    // processor's padOrTrim; without one the task pads itself the same way.
    using WindowPadding =
        std::function<std::shared_ptr<platform::MLMultiArray>(const std::vector<float>& samples, int64_t start, int64_t length)>;
    using SegmentCallback = std::function<void(const std::vector<TranscriptionSegment>&)>;

    TranscribeTask(TranscriptionTimings timings, std::shared_ptr<vantor::Progress> progress, WindowPadding padOrTrim,
                   std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
                   std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                   std::shared_ptr<const WhisperTokenizer> tokenizer);
    virtual ~TranscribeTask();

    // Throws WhisperError, the stages' errors, and platform::CancellationError when `stop` is requested.
    TranscriptionResult run(const std::vector<float>& audioArray, const std::optional<DecodingOptions>& options = std::nullopt,
                            const DecodingProgressCallback& callback = {}, std::stop_token stop = {});

    // Hooks for subclasses; the defaults do nothing and keep the segments.
    virtual void preprocessWindow(const std::shared_ptr<platform::MLMultiArray>& paddedWindow, int64_t seek, int64_t windowSize);
    virtual std::vector<TranscriptionSegment> postprocessWindowSegments(int64_t seek, int64_t windowSize,
                                                                        std::vector<TranscriptionSegment> segments);
    virtual TranscriptionResult makeTranscriptionResult(const std::vector<int64_t>& allTokens,
                                                        const std::vector<TranscriptionSegment>& allSegments,
                                                        const std::optional<std::string>& detectedLanguage,
                                                        const TranscriptionTimings& timings);

    // The temperatures tried for one window, lowest first.
    static std::vector<platform::Float16> makeFallbackTemperatures(const DecodingOptions& options);
    // The window's samples [start, start + length) zero-padded to `length`; null when start is
    // negative or not below the sample count.
    static std::shared_ptr<platform::MLMultiArray> padOrTrimAudio(const std::vector<float>& samples, int64_t start, int64_t length);

    TranscriptionTimings timings;
    const std::shared_ptr<vantor::Progress> progress;
    const std::shared_ptr<AudioEncoding> audioEncoder;
    const std::shared_ptr<FeatureExtracting> featureExtractor;
    const std::shared_ptr<SegmentSeeking> segmentSeeker;
    const std::shared_ptr<TextDecoding> textDecoder;
    std::shared_ptr<const WhisperTokenizer> tokenizer;
    SegmentCallback segmentDiscoveryCallback;
    // The samplers' random source (uniform in [0, 1)); empty for the system's.
    std::function<double()> samplerRandomSource;

protected:
    // Working state of one run.
    struct RunState {
        DecodingOptions options;
        std::optional<DecodingOptions> givenOptions;
        std::shared_ptr<DecodingInputsType> inputs;
        int64_t prefilledCacheSize = 0;
        std::vector<TranscriptionSegment> allSegments;
        std::vector<int64_t> allTokens;
        std::optional<std::string> detectedLanguage;
        // Index in the schedule of the attempt that last asked for a fallback.
        int64_t fallbackCount = 0;
        const std::vector<float>* samples = nullptr;

        int64_t maxTokenContext() const { return givenOptions ? givenOptions->sampleLength : Constants::defaultSampleLength; }
    };
    struct RelayState;
    // One window's encoder output decoded at rising temperatures until a result needs no fallback.
    DecodingResult decodeWithFallback(RunState& state, const std::shared_ptr<const AudioEncoderOutputType>& encoderOutput,
                                      const DecodingProgressCallback& relay, std::stop_token stop);

private:
    void runWindow(RunState& state, int64_t& seek, int64_t clipEnd, int64_t windowLength, int64_t clipStart,
                   int64_t previousProgress, const DecodingProgressCallback& callback, std::stop_token stop);
    void publishCounters();

    WindowPadding padOrTrim_;
    std::shared_ptr<RelayState> relayState_;
};

} // namespace auralex
