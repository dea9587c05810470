#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrConfig.h"
#include "toolkit/asr/families/encoder_decoder/CohereMelSpectrogram.h"

namespace sonexa {

// The encoder-decoder recogniser: a Core ML encoder over up to 35 s of log-mel features and a decoder
// whose key/value cache lives outside the model, handed in and taken back at every step.
//
// Encoder "cohere_encoder.mlmodelc": "input_features" float32 [1, 128, 3500], "feature_length" int32
// [1] -> "hidden_states" [1, F, width]. Decoder (the variant's file): "input_id", "position_id" int32
// [1, 1]; "encoder_hidden_states" (the encoder's array as returned); "cross_attention_mask" [1, 1, 1, F];
// "attention_mask" [1, 1, 1, 108] (v2) or [1, 1, 1, p + 1] (v1); "k_cache_L", "v_cache_L" [1, 8, 108,
// 128] for L = 0...7 -> "logits" [1, 1, vocabulary], "k_cache_L_out", "v_cache_L_out". Masks and caches
// take the element type the decoder declares for "k_cache_0" (float16 when it declares none).
//
// Thread rule: one call at a time per pipeline (an internal mutex serialises them); the loaded models
// may be shared by several pipelines. Failures are CohereAsrError; the platform's errors pass through;
// a stop request throws platform::CancellationError between decoder steps.
class CoherePipeline {
public:
    enum class DecoderVariant { v2, v1 };
    static std::string fileName(DecoderVariant variant);
    static bool usesFixedLengthMask(DecoderVariant variant);
    // "v2" or "v1", as written into messages.
    static std::string toString(DecoderVariant variant);

    using Vocabulary = std::map<int64_t, std::string>;

    struct LoadedModels {
        std::shared_ptr<platform::MLModel> encoder;
        std::shared_ptr<platform::MLModel> decoder;
        Vocabulary vocabulary;
        DecoderVariant decoderVariant = DecoderVariant::v2;
    };

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds; // generated ids, without the prompt and the end token
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        double totalSeconds = 0;
    };

    struct EncoderOutput {
        std::shared_ptr<platform::MLMultiArray> hiddenStates;
        int validLength = 0;
    };

    explicit CoherePipeline(CohereMelSpectrogram melExtractor);

    const CohereMelSpectrogram& melExtractor() const { return melExtractor_; }

    // Loads encoder, decoder and "vocab.json" (the three folders may be the same one).
    static LoadedModels loadModels(const std::filesystem::path& encoderDirectory,
                                   const std::filesystem::path& decoderDirectory,
                                   const std::filesystem::path& vocabularyDirectory, DecoderVariant variant,
                                   platform::MLComputeUnits computeUnits);
    // "vocab.json": an object from decimal ids (optional sign) to pieces; other keys are skipped.
    static Vocabulary loadVocabulary(const std::filesystem::path& directory);

    // `features`: at least 128 rows of at least 3500 values.
    EncoderOutput encode(const std::vector<std::vector<float>>& features, int validFrames,
                         const platform::MLModel& encoder);

    // 16 kHz mono samples to text. Audio beyond 35 s is left out with a logged warning; a negative
    // maxNewTokens counts as 0.
    TranscriptionResult transcribe(const std::vector<float>& samples, const LoadedModels& models,
                                   CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                   int noRepeatNgramSize, std::stop_token stop = {});

    // Feeds the twelve prompt tokens, then generates until the end token or position 107.
    std::vector<int> greedyDecode(const std::shared_ptr<platform::MLMultiArray>& hiddenStates, int validLength,
                                  CohereAsrConfig::Language language, int maxNewTokens, int noRepeatNgramSize,
                                  const platform::MLModel& decoder, bool fixedLengthMask, float repetitionPenalty,
                                  std::stop_token stop = {});

    // max(1, min(ceil(validMel * encoderCapacity / melCapacity), encoderFrames)).
    static int encoderValidLength(int validMelFrames, int encoderFrames, int melCapacity, int encoderCapacity);

    static platform::MLMultiArrayDataType cacheDataType(const platform::MLModel& decoder);
    // Each distinct history token's score, once: >= 0 divided by the penalty, < 0 multiplied by it.
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
    // Tokens that would repeat an n-gram of the history get -1e9.
    static void blockRepeatedNgrams(std::vector<float>& scores, const std::vector<int>& history, int n);
    // "<0xAB>" gives the byte 0xAB; anything else gives nothing.
    static std::optional<std::uint8_t> decodeByteToken(std::string_view piece);
    static std::string detokenize(const std::vector<int>& ids, const Vocabulary& vocabulary);

    static void zeroFill(platform::MLMultiArray& array);
    // [1, 1, 1, frames]: 0 below validLength, -10000 from it on.
    static std::shared_ptr<platform::MLMultiArray> makeCrossAttentionMask(int frames, int validLength,
                                                                          platform::MLMultiArrayDataType type);
    // Fixed: [1, 1, 1, 108], 0 at 0...position, -10000 after; growing: [1, 1, 1, position + 1], all 0.
    static std::shared_ptr<platform::MLMultiArray> makeSelfAttentionMask(int position, bool fixedLength,
                                                                         platform::MLMultiArrayDataType type);
    static std::vector<float> toFloatArray(const platform::MLMultiArray& array);

private:
    std::mutex mutex_;
    CohereMelSpectrogram melExtractor_;
};

} // namespace sonexa
