#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/AVAudioPCMBuffer.h"
#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/asr/offline/TdtDecoderState.h"
#include "toolkit/asr/streaming/SlidingWindowAsrConfig.h"
#include "toolkit/asr/streaming/SlidingWindowAsrError.h"
#include "toolkit/asr/streaming/SlidingWindowTranscriptionUpdate.h"
#include "toolkit/asr/vocabulary/ContextBiasingConstants.h"
#include "toolkit/asr/vocabulary/CtcKeywordSpotter.h"
#include "toolkit/asr/vocabulary/CtcModels.h"
#include "toolkit/asr/vocabulary/CustomVocabularyContext.h"
#include "toolkit/asr/vocabulary/VocabularyRescorer.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/audio/AudioSampleSource.h"
#include "toolkit/shared/ml/ASRResult.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// Streams audio through the offline transducer recogniser in sliding windows: a centre of C samples
// with up to L samples of left context and R samples of right context (needed before a window is
// decoded while streaming). The encoder sees the whole window; the decoder, whose state runs from
// window to window, goes on where the previous window's decoding stopped, so no audio is decoded twice. A window's text is volatile until a
// later window passes the confirmation test (enough audio received, confident result); every decoded
// window is announced on the updates stream, and finish returns the transcript.
//
// Calling order: construct -> loadModels / downloadAndLoadModels -> transcriptionUpdates -> start ->
// streamAudio per buffer -> finish -> cleanup. One manager serves one stream: after finish or cancel the
// input stays closed.
// Errors: SlidingWindowAsrError (invalidConfiguration at construction and at start), ASRError
// (notInitialized at start); download and load errors pass through. Failures inside the stream (a
// buffer that cannot be converted, a window that cannot be decoded) are logged, recovered from and
// skipped; the stream goes on.
// Thread rule: streamAudio may be called from any thread (a capture callback) and never blocks; every
// other operation runs under one lock, which the recogniser thread also holds while it decodes a window.
class SlidingWindowAsrManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t samplesPerFrame = 1280;

    // Throws SlidingWindowAsrError(invalidConfiguration) for a configuration that cannot be streamed.
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::standard());
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    const SlidingWindowAsrConfig& config() const { return config_; }
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    AudioSource audioSource() const;

    // Rescores every confirmed window toward the vocabulary (whose terms carry their CTC token ids) with
    // the CTC pair; from then on finish returns the confirmed and volatile texts. The four boosting
    // settings change together, and only when the rescorer could be made (its tokenizer read from the
    // pair's default folder); its error passes through.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, std::shared_ptr<const CtcModels> ctcModels,
                                     std::optional<VocabularyRescorer::Config> rescorerConfig = std::nullopt);
    // The rescoring of one window (timings from the window's first sample), present only when it changed
    // something. Never fails: a failing CTC pass is logged and leaves the window as it is.
    std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(const std::string& text,
                                                                              const std::vector<TokenTiming>& tokenTimings,
                                                                              const std::vector<float>& windowSamples);
    bool vocabularyBoostingConfigured() const;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig() const;

    void downloadAndLoadModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const AsrModels::ProgressHandler& progress = {});
    void loadModels(const AsrModels& models);
    // Throws ASRError.notInitialized without models, and SlidingWindowAsrError(invalidConfiguration)
    // when the models' preprocessor cannot take a whole window (L + C + R samples).
    void start(AudioSource source);
    // Queues the buffer for the recogniser thread; dropped once the input is closed.
    void streamAudio(const platform::AVAudioPCMBuffer& buffer);
    // A new stream that receives every later update; the previous stream receives none any more.
    std::shared_ptr<SlidingWindowUpdateStream> transcriptionUpdates();
    // Closes the input, waits for the recogniser thread to decode what is queued and the tail, and
    // returns the transcript (again on a second call).
    std::string finish();
    void reset();
    void cleanup();
    void cancel();

    // --- Steps of the recogniser thread, also usable directly on 16 kHz mono samples ---
    void appendSamplesAndProcess(const std::vector<float>& samples);
    void flushRemainingAudio();
    void processWindow(const std::vector<float>& windowSamples, std::int64_t windowStartSample, bool isLastChunk);
    void updateTranscriptState(const ASRResult& result, bool shouldConfirm);
    // A confirmed window's result after vocabulary rescoring: text and term lists replaced when the
    // rescoring changed something, everything else (stream-time timings included) as it was.
    ASRResult rescoreConfirmedWindow(const ASRResult& result, const AsrManager::StreamingChunkResult& decoded,
                                     const std::vector<float>& windowSamples, double processingTime);
    void attemptErrorRecovery(std::exception_ptr error);
    void resetDecoderForRecovery();

    // Stream bookkeeping, for observers.
    std::int64_t bufferStartIndex() const;
    std::int64_t nextWindowCenterStart() const;
    std::int64_t bufferedSampleCount() const;
    std::int64_t processedChunks() const;
    std::int64_t lastProcessedFrame() const;
    std::vector<std::int64_t> accumulatedTokens() const;

private:
    class InputQueue;
    void recognizerTask(std::stop_token stop);
    TdtDecoderState makeDecoderState() const;
    void trimBuffer();
    double receivedSeconds() const;
    void emit(SlidingWindowTranscriptionUpdate update);

    AppLogger logger_{"SlidingWindowASR"};
    mutable std::recursive_mutex mutex_;
    std::shared_ptr<AsrManager> asrManager_;
    const SlidingWindowAsrConfig config_;
    AudioConverter audioConverter_;
    std::shared_ptr<InputQueue> input_;
    std::weak_ptr<SlidingWindowUpdateStream> updates_;
    // The task handle and the updates stream have a lock of their own (taken after `mutex_` where both
    // are held), so that cancel never waits for a window being decoded.
    mutable std::mutex taskMutex_;
    std::jthread recognizerTask_;
    std::stop_token taskStop_;
    std::exception_ptr taskFailure_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<std::int64_t> accumulatedTokens_;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    std::int64_t decodedUntil_ = 0; // stream position where the last decoded window ended
    std::string volatileTranscript_;
    std::string confirmedTranscript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    std::optional<CustomVocabularyContext> customVocabulary_;
    std::optional<CtcKeywordSpotter> ctcSpotter_;
    std::optional<VocabularyRescorer> vocabularyRescorer_;
    std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;
};

} // namespace sonexa
