#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/streaming/StreamingAsrManager.h"
#include "toolkit/asr/streaming/Tokenizer.h"
#include "toolkit/shared/audio/AudioConverter.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/Repo.h"
#include "toolkit/shared/text/AppLogger.h"

namespace sonexa {

// The Nemotron model's chunk lengths in milliseconds (the raw value).
enum class NemotronChunkSize : int { ms1120 = 1120, ms560 = 560, ms160 = 160, ms80 = 80 };
std::optional<NemotronChunkSize> nemotronChunkSizeFromRawValue(int milliseconds);
// "nemotron_coreml_<ms>ms"
std::string folderName(NemotronChunkSize chunkSize);
Repo repo(NemotronChunkSize chunkSize);

// The geometry of a Nemotron model folder, read from its "metadata.json"; every missing or ill-typed
// key keeps its default.
struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;
    std::int64_t chunkMelFrames = 112;
    std::int64_t chunkMs = 1120;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    std::int64_t chunkSamples() const { return chunkMelFrames * 160; }
    // Throws the file's or the parser's error, and ASRError.processingFailed("Invalid metadata.json
    // format") when the top level is not an object, or a value makes no sense as a geometry.
    static NemotronStreamingConfig fromFile(const std::filesystem::path& metadataFile);
    static NemotronStreamingConfig fromJSON(const nlohmann::json& json);
};

// Transcribes a live 16 kHz stream with the Nemotron 0.6B cache-aware transducer in consecutive,
// non-overlapping chunks of `config().chunkSamples()` samples.
//
// Model folder: "preprocessor.mlmodelc" ("audio" float32 [1, n], "audio_length" int32 [1] -> "mel"
// [1, melFeatures, frames]); "encoder/encoder_int8.mlmodelc" ("mel" float32 [1, melFeatures,
// totalMelFrames]: the previous chunk's last preEncodeCache mel frames, then this chunk's; "mel_length"
// int32 [1]; "cache_channel", "cache_time" float32, "cache_len" int32 [1] -> "encoded" [1, width, T]
// and, where present, "cache_channel_out", "cache_time_out", "cache_len_out"); "decoder.mlmodelc"
// ("token" int32 [1, 1], "token_length" int32 [1], "h_in"/"c_in" [decoderLayers, 1, decoderHidden] ->
// "decoder_out" [1, width, time], "h_out", "c_out"); "joint.mlmodelc" ("encoder" [1, width, 1],
// "decoder" [1, width, 1] -> "logits" over the vocabulary and blank); "tokenizer.json"; "metadata.json".
// A chunk's tokens, caches, mel cache and decoder state are kept only when the whole chunk succeeded,
// and only then does it leave the buffer: a failed chunk is run again unchanged by the next call.
// Errors: ASRError (notInitialized; processingFailed "Preprocessor failed to produce mel output",
// "Encoder failed to produce output", "Decoder failed", "Joint failed", "Invalid metadata.json format");
// model, conversion, tokenizer and download errors pass through.
// Thread rule: every operation runs under one lock; the callback runs on the calling thread with the
// engine held.
class StreamingNemotronAsrManager : public StreamingAsrManager {
public:
    static constexpr int maxSymbolsPerFrame = 10;

    explicit StreamingNemotronAsrManager(platform::MLModelConfiguration configuration = {},
                                         std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

    // --- StreamingAsrManager ---
    std::string displayName() const override;
    void loadModels() override { downloadAndLoadModels(); }
    void appendAudio(const platform::AVAudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    void reset() override;
    void cleanup() override;
    void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
    std::string getPartialTranscript() const override { return currentTranscript(); }

    void setPartialCallback(TranscriptCallback callback);
    void loadModels(const std::filesystem::path& modelFolder);
    // <base>/<"nemotron-streaming/<chunk>">; downloads when "encoder/encoder_int8.mlmodelc" is missing.
    // The base defaults to <data folder>/Sonexa/Models.
    void downloadAndLoadModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                               const std::optional<platform::MLModelConfiguration>& configuration = std::nullopt,
                               const DownloadUtils::ProgressHandler& progress = {});
    void resetStates();
    std::string processAudio(const platform::AVAudioPCMBuffer& buffer);
    std::string currentTranscript() const;
    void processChunk(const std::vector<float>& chunk);

    // The encoder's "mel" input: zeros, the carried frames at 0..., this chunk's frames from preEncodeCache on.
    static std::shared_ptr<platform::MLMultiArray> buildEncoderMel(const platform::MLMultiArray* melCache,
                                                                   const platform::MLMultiArray& mel,
                                                                   const NemotronStreamingConfig& config);

    NemotronStreamingConfig config() const;
    platform::MLModelConfiguration mlConfiguration() const;
    std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }
    std::int64_t bufferedSampleCount() const;
    std::int64_t processedChunks() const;
    std::vector<std::int64_t> accumulatedTokenIds() const;
    std::shared_ptr<platform::MLMultiArray> melCache() const;
    std::shared_ptr<platform::MLMultiArray> cacheLen() const;
    std::int32_t lastToken() const;

private:
    void requireModels() const;
    void runChunkLoop();

    AppLogger logger_{"NemotronStreaming"};
    const std::optional<NemotronChunkSize> requestedChunkSize_;
    AudioConverter audioConverter_;

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<platform::MLModel> preprocessor_, encoder_, decoder_, joint_;
    std::shared_ptr<const Tokenizer> tokenizer_;
    NemotronStreamingConfig config_;
    std::vector<float> audioBuffer_;
    std::vector<std::int64_t> accumulatedTokenIds_;
    std::shared_ptr<platform::MLMultiArray> cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_;
    std::int32_t lastToken_ = 1024;
    TranscriptCallback partialCallback_;
    std::int64_t processedChunks_ = 0;
    platform::MLModelConfiguration mlConfiguration_;
};

} // namespace sonexa
