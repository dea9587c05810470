#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/MultilingualG2PLanguage.h"

namespace platform {
class MLModel;
}

namespace sonexa {

// The error of the multilingual grapheme-to-phoneme model.
class MultilingualG2PError : public std::runtime_error {
public:
    enum class Kind { modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
    static MultilingualG2PError modelLoadFailed(std::string message) { return {Kind::modelLoadFailed, std::move(message)}; }
    static MultilingualG2PError encoderPredictionFailed() { return {Kind::encoderPredictionFailed, {}}; }
    static MultilingualG2PError decoderPredictionFailed() { return {Kind::decoderPredictionFailed, {}}; }
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    static std::string describe(Kind kind, const std::string& message);

private:
    MultilingualG2PError(Kind kind, std::string message)
        : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// Byte-level grapheme-to-phoneme model for nine languages over the compiled models of
// <cache>/Models/kokoro, which it only reads. The word, after its language tag ("<spa>: "), goes in as
// UTF-8 bytes (id = byte + 3); the decoder emits bytes again, greedily, until the end id 1:
//   "MultilingualG2PEncoder.mlmodelc"  "input_ids", "attention_mask" int32 [1, n] -> "last_hidden_state"
//   "MultilingualG2PDecoder.mlmodelc"  "decoder_input_ids" int32 [1, t] (0, then the ids so far),
//                                      "encoder_hidden_states", "encoder_attention_mask" -> "logits" [1, t, V]
// At most 128 decoder runs per word. When loading fails and the environment defines "CI", phonemize
// logs a warning and gives nothing.
// Thread rule: every operation holds the instance's lock, so calls run one at a time.
class MultilingualG2PModel {
public:
    static constexpr std::int32_t padTokenId = 0;
    static constexpr std::int32_t eosTokenId = 1;
    static constexpr std::int32_t byteOffset = 3;
    static constexpr int maxDecodeSteps = 128;

    MultilingualG2PModel();
    ~MultilingualG2PModel();
    MultilingualG2PModel(const MultilingualG2PModel&) = delete;
    MultilingualG2PModel& operator=(const MultilingualG2PModel&) = delete;

    static MultilingualG2PModel& shared();

    void ensureModelsLoaded();
    // The characters of the word's pronunciation (white space dropped), or nothing when no valid text
    // is decoded.
    std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);

    // The encoder input: each UTF-8 byte of the tagged word plus byteOffset.
    static std::vector<std::int32_t> inputIds(const std::string& word, MultilingualG2PLanguage language);
    // Decoded ids back to characters: ids 3 to 258 are bytes, others are skipped; nothing for bytes
    // that are not UTF-8 or spell no text.
    static std::optional<std::vector<std::string>> charactersOf(const std::vector<std::int32_t>& ids);

private:
    void ensureModelsLoadedLocked();

    std::mutex mutex_;
    AppLogger logger_;
    std::shared_ptr<platform::MLModel> encoder_;
    std::shared_ptr<platform::MLModel> decoder_;
    std::filesystem::path loadedFrom_; // the folder of the loaded models; empty while none are
};

} // namespace sonexa
