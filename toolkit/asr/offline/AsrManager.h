#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLPredictionOptions.h"
#include "toolkit/asr/offline/ASRConfig.h"
#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/asr/offline/TdtDecoderState.h"
#include "toolkit/asr/offline/TdtHypothesis.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/download/ProgressEmitter.h"
#include "toolkit/shared/ml/ASRResult.h"
#include "toolkit/shared/ml/MLArrayCache.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/shared/text/Language.h"

namespace sonexa {

// The offline speech recogniser: turns 16 kHz mono samples, an audio buffer or an audio file into
// an ASRResult with an installed transducer model set.
//
// One pass takes at most 240000 samples (15 s): the preprocessor gets "audio_signal" float32
// [1, N >= 240000] (zero-padded) and "audio_length" int32 [1] (the valid samples); the encoder's
// inputs are filled by name from the preprocessor's outputs, else from the preprocessor's inputs;
// the encoder (or, for the fused family, the preprocessor) answers "encoder" (frames of 80 ms) and
// "encoder_length" int32 [1]. Longer audio goes to the ChunkProcessor, whose workers are further
// managers over the same models; files above ASRConfig::streamingThreshold are converted to a
// disk-backed copy and never held in memory whole.
// The decoder state belongs to the caller: a single pass starts from it and leaves its updated
// state in it; the chunked path gives every chunk a fresh state and leaves the caller's alone.
// Errors: ASRError (notInitialized, invalidAudioData, processingFailed), DecodingCancelled on a stop
// request; model, conversion and file errors pass through unchanged.
// Thread rule: every operation may run on any thread; the installed models and vocabulary are
// guarded by one lock that is never held across a model call, so a cleanup or a new installation
// takes effect at the next step of a running transcription.
class AsrManager {
public:
    static constexpr std::int64_t maxModelSamples = 240000;
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;
    static constexpr double chunkOverlapSeconds = 2.0;
    static constexpr std::int64_t chunkMelContextSamples = 1280;

    explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(), std::optional<AsrModels> models = std::nullopt,
                        MLArrayCache& arrayCache = MLArrayCache::shared());
    AsrManager(const AsrManager&) = delete;
    AsrManager& operator=(const AsrManager&) = delete;

    const ASRConfig& config() const { return config_; }
    std::optional<AsrModels> asrModels() const;
    // 2 without models; otherwise the installed family's prediction-network layers.
    std::int64_t decoderLayerCount() const;
    bool isAvailable() const;
    // The progress of transcriptions above 240000 samples, from 0 to 1; a new stream once the
    // previous one ended.
    std::shared_ptr<ProgressStream> transcriptionProgress();
    const std::shared_ptr<ProgressEmitter>& progressEmitter() const { return progressEmitter_; }
    const platform::MLPredictionOptions& predictionOptions() const { return predictionOptions_; }
    MLArrayCache& arrayCache() const { return arrayCache_; }

    // Installs (or replaces) a model set.
    void loadModels(const AsrModels& models);
    void clearCachedArrays();
    // Drops the models (the vocabulary stays); later transcriptions fail with notInitialized.
    void cleanup();

    ASRResult transcribeBuffer(const platform::AVAudioPCMBuffer& buffer, TdtDecoderState& decoderState,
                               const std::optional<Language>& language = std::nullopt, std::stop_token stop = {});
    ASRResult transcribeFile(const std::filesystem::path& file, TdtDecoderState& decoderState,
                             const std::optional<Language>& language = std::nullopt, std::stop_token stop = {});
    // Through a disk-backed copy of the file, whatever its length; the temporary file is gone afterwards.
    ASRResult transcribeLongFile(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 const std::optional<Language>& language = std::nullopt, std::stop_token stop = {});
    ASRResult transcribe(std::vector<float> samples, TdtDecoderState& decoderState,
                         const std::optional<Language>& language = std::nullopt, std::stop_token stop = {});
    // Pieces joined, word markers turned into spaces, spaces and tabs trimmed; unknown ids skipped.
    std::string convertTokensToText(const std::vector<std::int64_t>& tokenIds) const;

    // --- The inference pass ---

    ASRResult transcribeWithState(std::vector<float> samples, TdtDecoderState& decoderState,
                                  const std::optional<Language>& language = std::nullopt, std::stop_token stop = {});

    struct PassResult {
        TdtHypothesis hypothesis;
        std::int64_t encoderSequenceLength = 0;
    };
    PassResult executeMLInference(const std::vector<float>& paddedAudio, std::optional<std::int64_t> validLength,
                                  std::optional<std::int64_t> actualAudioFrames, TdtDecoderState& decoderState,
                                  std::int64_t contextFrameAdjustment, bool isLastChunk, std::int64_t globalFrameOffset,
                                  const std::optional<Language>& language = std::nullopt, std::stop_token stop = {});

    struct PreprocessorInput {
        std::shared_ptr<platform::MLFeatureProvider> provider;
        // From the shared array cache; goes back to it when the pass ends.
        std::shared_ptr<platform::MLMultiArray> audioSignal;
    };
    PreprocessorInput preparePreprocessorInput(const std::vector<float>& paddedAudio,
                                               std::optional<std::int64_t> validLength) const;
    static std::shared_ptr<platform::MLFeatureProvider> prepareEncoderInput(
        const platform::MLModel& encoder, const std::shared_ptr<platform::MLFeatureProvider>& preprocessorOutput,
        const platform::MLFeatureProvider& fallback);
    // A later pair with the same name replaces an earlier one; a null array removes the name.
    static std::shared_ptr<platform::MLDictionaryFeatureProvider> makeFeatureProvider(
        const std::vector<std::pair<std::string, std::shared_ptr<platform::MLMultiArray>>>& features);

    TdtHypothesis tdtDecodeWithTimings(const std::shared_ptr<platform::MLMultiArray>& encoderOutput,
                                       std::int64_t encoderSequenceLength, std::int64_t actualAudioFrames,
                                       TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                       bool isLastChunk, std::int64_t globalFrameOffset,
                                       const std::optional<Language>& language, std::stop_token stop = {});

    struct StreamingChunkResult {
        std::vector<std::int64_t> tokenIds;
        std::vector<std::int64_t> timestamps;
        std::vector<float> confidences;
        std::int64_t encoderSequenceLength = 0;
    };
    // One window of a stream: tokens repeating the end of `previousTokens` are removed.
    // `contextFrameAdjustment` is the window's left context in encoder frames, audio an earlier window
    // already decoded: decoding starts after it (plus the state's carried time jump).
    StreamingChunkResult transcribeStreamingChunk(std::vector<float> samples, TdtDecoderState& decoderState,
                                                  const std::vector<std::int64_t>& previousTokens, bool isLastChunk,
                                                  const std::optional<Language>& language = std::nullopt,
                                                  std::stop_token stop = {}, std::int64_t contextFrameAdjustment = 0);
    // A single pass's valid length and input length for `count` samples (at most 240000): whole frames
    // when that stays within one pass, then zeros up to 240000.
    static std::pair<std::int64_t, std::int64_t> singlePassLengths(std::int64_t count);
    // The first window is padded to a whole number of frames when that stays below 188 frames.
    static std::pair<std::vector<float>, std::int64_t> padToEncoderFrames(std::vector<float> samples, bool isFirstWindow);
    // The new tokens without those that repeat the previous ones, and how many leading tokens went.
    std::pair<std::vector<std::int64_t>, std::int64_t> mergeChunkTokens(const std::vector<std::int64_t>& previousTokens,
                                                                        const std::vector<std::int64_t>& tokens,
                                                                        std::int64_t maxOverlap) const;

    // --- Result assembly ---

    ASRResult processTranscriptionResult(const std::vector<std::int64_t>& tokenIds,
                                         const std::vector<std::int64_t>& timestamps,
                                         const std::vector<float>& confidences, const std::vector<std::int64_t>& durations,
                                         std::int64_t audioSamples, double processingTime) const;
    float calculateConfidence(std::int64_t tokenCount, bool isEmptyText, const std::vector<float>& confidences) const;
    std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokenIds,
                                                const std::vector<std::int64_t>& timestamps,
                                                const std::vector<float>& confidences,
                                                const std::vector<std::int64_t>& durations) const;

    // Shortest accepted input at the configured rate (4800 samples at 16 kHz).
    std::int64_t minimumSamples() const;

private:
    struct Installed {
        std::optional<AsrModels> asrModels;
        std::shared_ptr<platform::MLModel> preprocessor, encoder, decoder, joint;
    };
    void install(const AsrModels& models);
    Installed installed() const;
    std::shared_ptr<const AsrVocabulary> vocabulary() const;
    // Forwards progress to the emitter while it exists.
    std::function<void(double)> progressReporter() const;

    AppLogger logger_{"ASR"};
    ASRConfig config_;
    AudioConverter audioConverter_;
    MLArrayCache& arrayCache_;
    std::shared_ptr<ProgressEmitter> progressEmitter_ = std::make_shared<ProgressEmitter>();
    platform::MLPredictionOptions predictionOptions_;

    mutable std::mutex mutex_;
    Installed installed_;
    std::shared_ptr<const AsrVocabulary> vocabulary_ = std::make_shared<const AsrVocabulary>();
};

} // namespace sonexa
