#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/streaming/RnntDecoder.h"
#include "toolkit/asr/streaming/StreamingAsrManager.h"
#include "toolkit/asr/streaming/Tokenizer.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/audio/AudioMelSpectrogram.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/Repo.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The end-of-utterance model's variants: windows of `windowSamples` taken every `shiftSamples`.
enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkSizeProperties {
    std::int64_t windowSamples;
    std::int64_t shiftSamples;
    std::int64_t durationMs; // shown in names: the window's length (630 for ms320)
    std::int64_t melFrames;
    std::int64_t encoderFrames;
    std::int64_t preCacheFrames;
    const char* variantFolder;
};
const StreamingChunkSizeProperties& properties(StreamingChunkSize chunkSize);
Repo repo(StreamingChunkSize chunkSize);

// Transcribes a live 16 kHz stream with the cache-aware end-of-utterance transducer ("Parakeet EOU
// 120M") and reports the end of an utterance once the model kept signalling it without new words for
// `eouDebounceMs` of audio.
//
// Model folder: "streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
// "vocab.json". Streaming encoder: "audio_signal" float32 [1, 128, melFrames] (log-mel, band-major),
// "audio_length" int32 [1] (valid frames), "pre_cache" float32 [1, 128, preCacheFrames],
// "cache_last_channel" float32 [17, 1, 70, 512], "cache_last_time" float32 [17, 1, 512, 8],
// "cache_last_channel_len" int32 [1] -> "encoded_output" [1, 512, T] and, where present, "new_pre_cache",
// "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len". The decoder and
// joint are driven by RnntDecoder.
// A window is taken from the buffer, and its caches, decoder state and tokens kept, only when the whole
// window succeeded: a failed window is run again unchanged by the next call.
// Errors: ASRError (notInitialized, processingFailed "Missing encoder output"); model, conversion,
// decoder, download and file errors pass through.
// Thread rule: every operation runs under one lock; the callbacks run on the calling thread with the
// engine held.
class StreamingEouAsrManager : public StreamingAsrManager {
public:
    static constexpr std::int64_t hopLength = 160;
    static constexpr std::int64_t melBands = 128;

    explicit StreamingEouAsrManager(platform::MLModelConfiguration configuration = {},
                                    StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                    std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);

    // --- StreamingAsrManager ---
    std::string displayName() const override;
    void loadModels() override { downloadAndLoadModels(); }
    void appendAudio(const platform::AVAudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override;

    void setEouCallback(TranscriptCallback callback);
    void setPartialCallback(TranscriptCallback callback);
    // Loads the three models and the vocabulary from a model folder; the first failure passes on.
    void loadModels(const std::filesystem::path& modelFolder);
    // <base>/<"parakeet-eou-streaming/<variant>">; downloads the variant when a file is missing. The
    // base defaults to defaultCacheDirectory().
    void downloadAndLoadModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progress = {});
    void resetStates();
    // Converts, appends and runs the window loop; the text arrives through the callbacks and finish.
    std::string processAudio(const platform::AVAudioPCMBuffer& buffer);
    // Appends trunc(seconds x 16000) zeros. Throws std::invalid_argument for a negative or non-finite duration.
    void appendSilence(double seconds);
    // Runs one window through the encoder and the decoder (the window loop's step).
    void processChunk(const std::vector<float>& window);
    // {"mel_features": [...], "count": n}, pretty-printed, replacing the file.
    void dumpDebugFeatures(const std::filesystem::path& file) const;

    static std::filesystem::path defaultCacheDirectory();
    struct MelFeatures {
        std::vector<float> values; // band-major: band b, frame t at b x frames + t
        std::int64_t validFrames = 0;
        std::int64_t frames = 1;
    };
    MelFeatures computeMelFeatures(const std::vector<float>& samples);

    bool eouDetected() const;
    std::int64_t eouDebounceMs() const;
    // Applies from the next window.
    void setEouDebounceMs(std::int64_t milliseconds);
    platform::MLModelConfiguration configuration() const;
    StreamingChunkSize chunkSize() const { return chunkSize_; }
    bool debugFeatures() const { return debugFeatures_; }
    std::int64_t bufferedSampleCount() const;
    std::int64_t processedChunks() const;
    std::int64_t totalSamplesProcessed() const;
    std::vector<std::int64_t> accumulatedTokenIds() const;
    // The encoder caches as they stand (null before loading or after cleanup).
    std::shared_ptr<platform::MLMultiArray> preCache() const;
    std::shared_ptr<platform::MLMultiArray> cacheLastChannel() const;
    std::shared_ptr<platform::MLMultiArray> cacheLastTime() const;
    std::shared_ptr<platform::MLMultiArray> cacheLastChannelLen() const;

private:
    void runWindowLoop();
    std::string transcriptLocked() const;

    AppLogger logger_{"StreamingEOU"};
    const StreamingChunkSize chunkSize_;
    const bool debugFeatures_;
    AudioConverter audioConverter_;

    mutable std::recursive_mutex mutex_;
    std::int64_t processedChunks_ = 0;
    std::shared_ptr<platform::MLModel> streamingEncoder_, decoder_, joint_;
    std::unique_ptr<RnntDecoder> rnntDecoder_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    AudioMelSpectrogram melProcessor_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    bool eouDetected_ = false;
    TranscriptCallback eouCallback_;
    TranscriptCallback partialCallback_;
    std::int64_t eouDebounceMs_;
    std::optional<std::int64_t> eouFirstDetectedAt_;
    std::int64_t totalSamplesProcessed_ = 0;
    platform::MLModelConfiguration configuration_;
    std::vector<float> debugFeatureBuffer_;
    std::shared_ptr<platform::MLMultiArray> preCache_, cacheLastChannel_, cacheLastTime_, cacheLastChannelLen_;
};

} // namespace sonexa
