/*
 * Turns a written word into the characters of its pronunciation with an encoder and a decoder
 * model. phonemize loads the models if needed, runs the encoder once on the bytes of the tagged
 * word, then runs the decoder on a growing list of ids, and charactersOf turns that list back into
 * text. The two models and the folder they came from are the shared state, and they are touched
 * only while the mutex is held.
 */
#include "toolkit/tts/common/MultilingualG2PModel.h"

#include <cstdlib>
#include <filesystem>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/tts/common/GreedyDecoding.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

namespace {
// Builds a batch of one, shape [1, n]. The values are copied into the new array, so the vector may
// be a temporary.
std::shared_ptr<platform::MLMultiArray> int32Sequence(const std::vector<std::int32_t>& values) {
    auto array = std::make_shared<platform::MLMultiArray>(
        std::vector<int64_t>{1, static_cast<int64_t>(values.size())}, platform::MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array->data<std::int32_t>());
    return array;
}
} // namespace

// Runs while the base class is being constructed, before kind_ and message_ exist, which is why it
// is static and takes both as arguments. Only a load failure uses the message.
std::string MultilingualG2PError::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::modelLoadFailed: return "Failed to load multilingual G2P CoreML model: " + message;
    case Kind::encoderPredictionFailed: return "Multilingual G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "Multilingual G2P decoder prediction failed.";
    }
    return {};
}

MultilingualG2PModel::MultilingualG2PModel() : logger_("com.sonexa.tts", "MultilingualG2PModel") {}
MultilingualG2PModel::~MultilingualG2PModel() = default;

MultilingualG2PModel& MultilingualG2PModel::shared() {
    // Built on the first call, which the language makes thread-safe; no model is loaded until one
    // is needed.
    static MultilingualG2PModel instance;
    return instance;
}

void MultilingualG2PModel::ensureModelsLoaded() {
    std::lock_guard lock(mutex_);
    // phonemize calls the Locked variant directly because std::mutex is not recursive: taking it
    // twice on one thread would be undefined.
    ensureModelsLoadedLocked();
}

// The caller must hold mutex_.
void MultilingualG2PModel::ensureModelsLoadedLocked() {
    const std::filesystem::path folder =
        TtsResourceDownloader::cacheDirectory() / TtsConstants::modelsFolderName / "kokoro";
    // Keyed by the folder: a process that points the cache elsewhere gets that folder's models.
    if (encoder_ && decoder_ && loadedFrom_ == folder) return;
    // The old state goes before anything below can throw. If the decoder fails to load after the
    // encoder did, decoder_ is null and loadedFrom_ empty, so the next call starts again instead
    // of using a mixed pair.
    encoder_.reset();
    decoder_.reset();
    loadedFrom_.clear();
    const std::filesystem::path encoderPath = folder / ModelNames::MultilingualG2P::encoderFile;
    const std::filesystem::path decoderPath = folder / ModelNames::MultilingualG2P::decoderFile;
    // Both files are checked before either is loaded, so a missing one is reported by name and
    // path.
    for (const auto& path : {encoderPath, decoderPath})
        if (!std::filesystem::exists(path))
            throw MultilingualG2PError::modelLoadFailed(path.filename().string() + " not found at " + path.string());
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
    encoder_ = platform::MLModel::load(encoderPath, configuration);
    decoder_ = platform::MLModel::load(decoderPath, configuration);
    loadedFrom_ = folder;
    logger_.info("Loaded multilingual G2P CoreML models from " + folder.string());
}

std::vector<std::int32_t> MultilingualG2PModel::inputIds(const std::string& word, MultilingualG2PLanguage language) {
    const std::string text = MultilingualG2PLanguages::promptPrefix(language) + word;
    std::vector<std::int32_t> ids;
    ids.reserve(text.size());
    // Without the unsigned step, bytes from 0x80 up would turn negative where char is signed. "no"
    // in Spanish becomes "<spa>: no", nine ids that start with 63 for '<' (60 + 3).
    for (const char byte : text) ids.push_back(static_cast<std::int32_t>(static_cast<unsigned char>(byte)) + byteOffset);
    return ids;
}

std::optional<std::vector<std::string>> MultilingualG2PModel::charactersOf(const std::vector<std::int32_t>& ids) {
    std::string bytes;
    for (const std::int32_t id : ids)
        if (id >= byteOffset && id <= 255 + byteOffset) bytes.push_back(static_cast<char>(id - byteOffset));
    // The bytes are judged as a whole, so a decode that stops at the step limit in the middle of a
    // multi-byte character gives nothing.
    if (bytes.empty() || !UnicodeText::isValidUtf8(bytes)) return std::nullopt;
    std::vector<std::string> characters;
    for (const auto& character : UnicodeText::characters(bytes))
        if (!UnicodeText::trimSpacesAndTabs(character).empty()) characters.push_back(character);
    return characters;
}

std::optional<std::vector<std::string>> MultilingualG2PModel::phonemize(const std::string& word,
                                                                        MultilingualG2PLanguage language) {
    std::lock_guard lock(mutex_);
    try {
        ensureModelsLoadedLocked();
    } catch (...) {
        // Only the presence of the variable counts, so an empty value also selects the quiet path.
        // Elsewhere the original exception goes on to the caller.
        if (std::getenv("CI") == nullptr) throw;
        logger_.warning("Multilingual G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    if (!encoder_ || !decoder_) return std::nullopt;

    const std::vector<std::int32_t> ids = inputIds(word, language);
    const auto inputArray = int32Sequence(ids);
    // A single word needs no padding, so each position is marked as real input. The decoder gets
    // the same mask.
    const auto attentionMask = int32Sequence(std::vector<std::int32_t>(ids.size(), 1));
    std::shared_ptr<platform::MLMultiArray> hiddenState;
    {
        const platform::MLDictionaryFeatureProvider input({{"input_ids", inputArray}, {"attention_mask", attentionMask}});
        try {
            const auto output = encoder_->prediction(input);
            if (const auto value = output->featureValue("last_hidden_state")) hiddenState = value->multiArrayValue();
        } catch (const std::exception&) {
            throw MultilingualG2PError::encoderPredictionFailed();
        }
        // Reached without an exception when the output is missing or holds no array; both cases
        // end in the same error as a failed run.
        if (!hiddenState) throw MultilingualG2PError::encoderPredictionFailed();
    }

    std::vector<std::int32_t> decoded;
    // Each step feeds the whole sequence again: [0] first, then [0, 100] once id 100 was chosen,
    // so the cost grows with each step. Reaching the limit is no error; the ids gathered so far
    // are still converted.
    for (int step = 0; step < maxDecodeSteps; ++step) {
        std::vector<std::int32_t> decoderInput{padTokenId};
        decoderInput.insert(decoderInput.end(), decoded.begin(), decoded.end());
        const platform::MLDictionaryFeatureProvider input({{"decoder_input_ids", int32Sequence(decoderInput)},
                                                           {"encoder_hidden_states", hiddenState},
                                                           {"encoder_attention_mask", attentionMask}});
        std::shared_ptr<platform::MLMultiArray> logits;
        try {
            const auto output = decoder_->prediction(input);
            if (const auto value = output->featureValue("logits")) logits = value->multiArrayValue();
        } catch (const std::exception&) {
            throw MultilingualG2PError::decoderPredictionFailed();
        }
        if (!logits) throw MultilingualG2PError::decoderPredictionFailed();
        const std::int32_t chosen = GreedyDecoding::choose(*logits);
        // The end id is not stored, so an immediate end leaves the list empty and charactersOf
        // returns nothing.
        if (chosen == eosTokenId) break;
        decoded.push_back(chosen);
    }
    return charactersOf(decoded);
}

} // namespace sonexa
