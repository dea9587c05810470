#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "toolkit/shared/text/AppLogger.h"

namespace platform {
class MLModel;
}

namespace sonexa {

// English grapheme-to-phoneme model: an encoder-decoder run greedily, one token per decoder run, over
// the files of <cache>/Models/kokoro, which it only reads:
//   "g2p_vocab.json"        {"grapheme_to_id": {char: id}, "id_to_phoneme": {"id": text},
//                            optional "bos_token_id", "eos_token_id", "unk_token_id"}
//   "G2PEncoder.mlmodelc"   "input_ids" int32 [1, L] (start id, character ids, end id)
//                           -> "encoder_hidden_states"
//   "G2PDecoder.mlmodelc"   "decoder_input_ids", "position_ids" (j + 2) int32 [1, t],
//                           "encoder_hidden_states", "causal_mask" float32 [1, t, t] (0 on and below
//                           the diagonal, -10000 above) -> "logits" [1, t, V]
// At most 64 decoder runs per word; the decoder runs over the whole sequence each time.
// When loading fails and the environment defines "CI", phonemize logs a warning and gives nothing.
// Thread rule: every operation holds the instance's lock, so calls run one at a time.
class G2PModel {
public:
    class G2PModelError : public std::runtime_error {
    public:
        enum class Kind { vocabLoadFailed, modelLoadFailed, encoderPredictionFailed, decoderPredictionFailed };
        static G2PModelError vocabLoadFailed(std::string message) { return {Kind::vocabLoadFailed, std::move(message)}; }
        static G2PModelError modelLoadFailed(std::string message) { return {Kind::modelLoadFailed, std::move(message)}; }
        static G2PModelError encoderPredictionFailed() { return {Kind::encoderPredictionFailed, {}}; }
        static G2PModelError decoderPredictionFailed() { return {Kind::decoderPredictionFailed, {}}; }
        Kind kind() const { return kind_; }
        const std::string& message() const { return message_; }
        static std::string describe(Kind kind, const std::string& message);

    private:
        G2PModelError(Kind kind, std::string message)
            : std::runtime_error(describe(kind, message)), kind_(kind), message_(std::move(message)) {}
        Kind kind_;
        std::string message_;
    };

    static constexpr int maxDecodeSteps = 64;

    G2PModel();
    ~G2PModel();
    G2PModel(const G2PModel&) = delete;
    G2PModel& operator=(const G2PModel&) = delete;

    // The process-wide instance, made on first use.
    static G2PModel& shared();

    // Loads the vocabulary and both models unless they are loaded from the folder that is current
    // now (<cache>/Models/kokoro): a process that points the cache elsewhere gets that folder's model.
    void ensureModelsLoaded();
    // The phoneme strings of one word, or nothing when none can be decoded.
    std::optional<std::vector<std::string>> phonemize(const std::string& word);

    // The encoder input of a word with the vocabulary loaded now: start id, the id of each character
    // (the unknown id when it has none), end id.
    std::vector<std::int32_t> inputIds(const std::string& word) const;

private:
    void ensureModelsLoadedLocked();
    std::vector<std::int32_t> inputIdsLocked(const std::string& word) const;

    mutable std::mutex mutex_;
    AppLogger logger_;
    std::optional<std::unordered_map<std::string, std::int32_t>> graphemeToId_;
    std::optional<std::unordered_map<std::int32_t, std::string>> idToPhoneme_;
    std::int32_t bosTokenId_ = 1;
    std::int32_t eosTokenId_ = 2;
    std::int32_t unkTokenId_ = 3;
    std::shared_ptr<platform::MLModel> encoder_;
    std::shared_ptr<platform::MLModel> decoder_;
    std::filesystem::path loadedFrom_; // the folder of what is loaded; empty while nothing is
};

} // namespace sonexa
