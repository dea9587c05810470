/*
 * Turns a word into phoneme strings: phonemize makes sure the model is loaded, converts the word
 * to ids, runs the encoder once and then feeds the decoder its own growing output until the end id
 * or the step limit. The vocabulary maps, the special ids, both models and their folder form one
 * state guarded by mutex_. The public entry points take the lock and the Locked variants expect it
 * to be held, because std::mutex cannot be locked twice by one thread.
 */
#include "toolkit/tts/common/G2PModel.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/ml/MLDictionaryFeatureProvider.h"
#include "platform/ml/MLModel.h"
#include "toolkit/shared/download/ModelNames.h"
#include "toolkit/tts/common/GreedyDecoding.h"
#include "toolkit/tts/common/SayAsInterpreter.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/common/UnicodeText.h"

namespace sonexa {

namespace {

// The range is checked before the cast, which would otherwise wrap: 4294967297 would become the
// plausible id 1.
std::optional<std::int32_t> int32Of(std::int64_t value) {
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// A JSON integer in the signed 32-bit range the models take; other values have no use as ids.
std::optional<std::int32_t> idOf(const nlohmann::json& value) {
    // Unsigned values are handled first because is_number_integer is true for them too. Read as
    // signed, 18446744073709551615 would turn into -1 and pass the range check.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        return unsignedValue > static_cast<std::uint64_t>(INT32_MAX) ? std::nullopt
                                                                      : std::optional(static_cast<std::int32_t>(unsignedValue));
    }
    if (value.is_number_integer()) return int32Of(value.get<std::int64_t>());
    return std::nullopt;
}

std::shared_ptr<platform::MLMultiArray> int32Row(const std::vector<std::int32_t>& values) {
    auto array = std::make_shared<platform::MLMultiArray>(
        std::vector<int64_t>{1, static_cast<int64_t>(values.size())}, platform::MLMultiArrayDataType::int32);
    std::copy(values.begin(), values.end(), array->data<std::int32_t>());
    return array;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

} // namespace

std::string G2PModel::G2PModelError::describe(Kind kind, const std::string& message) {
    switch (kind) {
    case Kind::vocabLoadFailed: return std::string("Failed to load G2P ") + ModelNames::G2P::vocabularyFile + ": " + message;
    case Kind::modelLoadFailed: return "Failed to load G2P CoreML model: " + message;
    case Kind::encoderPredictionFailed: return "G2P encoder prediction failed.";
    case Kind::decoderPredictionFailed: return "G2P decoder prediction failed.";
    }
    return {};
}

G2PModel::G2PModel() : logger_("com.sonexa.tts", "G2PModel") {}
G2PModel::~G2PModel() = default;

G2PModel& G2PModel::shared() {
    // C++ initialises a local static once even when several threads arrive together. Constructing
    // the instance loads no model; that waits for the first call that needs one.
    static G2PModel instance;
    return instance;
}

void G2PModel::ensureModelsLoaded() {
    std::lock_guard lock(mutex_);
    ensureModelsLoadedLocked();
}

// Loads the vocabulary, then the encoder, then the decoder, and records the folder last. The early
// return compares that folder, so after a load that threw, the next call starts again from the
// vocabulary. The caller must hold mutex_.
void G2PModel::ensureModelsLoadedLocked() {
    const std::filesystem::path folder =
        TtsResourceDownloader::cacheDirectory() / TtsConstants::modelsFolderName / "kokoro";
    if (graphemeToId_ && encoder_ && decoder_ && loadedFrom_ == folder) return;
    // Nothing of another folder's model stays: a load that fails part-way leaves none loaded.
    graphemeToId_.reset();
    idToPhoneme_.reset();
    encoder_.reset();
    decoder_.reset();
    loadedFrom_.clear();
    // Back to the defaults, since a vocabulary may leave these ids out and would otherwise inherit
    // those of the one loaded before.
    bosTokenId_ = 1;
    eosTokenId_ = 2;
    unkTokenId_ = 3;

    const std::filesystem::path vocabularyPath = folder / ModelNames::G2P::vocabularyFile;
    if (!std::filesystem::exists(vocabularyPath))
        throw G2PModelError::vocabLoadFailed(std::string(ModelNames::G2P::vocabularyFile) + " not found at " +
                                             vocabularyPath.string());
    const nlohmann::json vocabulary = nlohmann::json::parse(readFile(vocabularyPath));
    // For JSON that is not an object both lookups become end(), and the check below stops before
    // dereferencing them.
    const auto graphemes = vocabulary.is_object() ? vocabulary.find("grapheme_to_id") : vocabulary.end();
    const auto phonemes = vocabulary.is_object() ? vocabulary.find("id_to_phoneme") : vocabulary.end();
    bool valid = vocabulary.is_object() && graphemes != vocabulary.end() && graphemes->is_object() &&
                 phonemes != vocabulary.end() && phonemes->is_object();
    // One value of the wrong type rejects the whole vocabulary. The loops further down are milder:
    // they drop single entries whose key or number cannot be used.
    if (valid)
        for (const auto& [key, value] : graphemes->items()) valid = valid && value.is_number_integer();
    if (valid)
        for (const auto& [key, value] : phonemes->items()) valid = valid && value.is_string();
    if (!valid) throw G2PModelError::vocabLoadFailed("invalid JSON structure");

    std::unordered_map<std::string, std::int32_t> graphemeToId;
    for (const auto& [key, value] : graphemes->items()) {
        const auto id = idOf(value);
        // The lookup in inputIdsLocked goes one character at a time, so a longer key could never
        // match.
        if (id && UnicodeText::characterSpans(key).size() == 1) graphemeToId[key] = *id;
    }
    std::unordered_map<std::int32_t, std::string> idToPhoneme;
    for (const auto& [key, value] : phonemes->items()) {
        // JSON object keys are text, so an id arrives as a string such as "17". A key that does
        // not parse or does not fit 32 bits is skipped.
        const auto parsed = SayAsInterpreter::parseInteger(key);
        if (!parsed) continue;
        if (const auto id = int32Of(*parsed)) idToPhoneme[*id] = value.get<std::string>();
    }
    // The sizes are taken before the moves, after which the local maps have unspecified contents.
    const std::size_t graphemeCount = graphemeToId.size();
    const std::size_t phonemeCount = idToPhoneme.size();
    graphemeToId_ = std::move(graphemeToId);
    idToPhoneme_ = std::move(idToPhoneme);
    // A special id that is absent, not an integer or out of range keeps its default.
    for (const auto& [key, field] : {std::pair{"bos_token_id", &bosTokenId_}, std::pair{"eos_token_id", &eosTokenId_},
                                     std::pair{"unk_token_id", &unkTokenId_}})
        if (const auto found = vocabulary.find(key); found != vocabulary.end())
            if (const auto id = idOf(*found)) *field = *id;
    logger_.info("Loaded G2P vocab (" + std::to_string(graphemeCount) + " graphemes, " + std::to_string(phonemeCount) +
                 " phonemes)");

    const std::filesystem::path encoderPath = folder / ModelNames::G2P::encoderFile;
    const std::filesystem::path decoderPath = folder / ModelNames::G2P::decoderFile;
    // Both files are looked for before either is loaded, so a missing decoder is reported without
    // first loading the encoder.
    for (const auto& path : {encoderPath, decoderPath})
        if (!std::filesystem::exists(path))
            throw G2PModelError::modelLoadFailed(path.filename().string() + " not found at " + path.string());
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = platform::MLComputeUnits::cpuOnly;
    encoder_ = platform::MLModel::load(encoderPath, configuration);
    decoder_ = platform::MLModel::load(decoderPath, configuration);
    loadedFrom_ = folder;
    logger_.info("Loaded G2P CoreML models");
}

std::vector<std::int32_t> G2PModel::inputIds(const std::string& word) const {
    std::lock_guard lock(mutex_);
    return inputIdsLocked(word);
}

// With the default special ids and a vocabulary holding only "a" as 5, the word "ab" gives 1, 5,
// 3, 2. An empty word gives 1, 2. Without a vocabulary each character gets the unknown id. The
// caller must hold mutex_.
std::vector<std::int32_t> G2PModel::inputIdsLocked(const std::string& word) const {
    std::vector<std::int32_t> ids{bosTokenId_};
    for (const auto& character : UnicodeText::characters(word)) {
        std::int32_t id = unkTokenId_;
        if (graphemeToId_)
            if (const auto found = graphemeToId_->find(character); found != graphemeToId_->end()) id = found->second;
        ids.push_back(id);
    }
    ids.push_back(eosTokenId_);
    return ids;
}

std::optional<std::vector<std::string>> G2PModel::phonemize(const std::string& word) {
    std::lock_guard lock(mutex_);
    try {
        ensureModelsLoadedLocked();
    } catch (...) {
        // Only the presence of the variable counts, so an empty value is enough. Elsewhere the
        // bare throw passes the original exception on with its type intact.
        if (std::getenv("CI") == nullptr) throw;
        logger_.warning("G2P unavailable in CI, returning nil for word: " + word);
        return std::nullopt;
    }
    if (!graphemeToId_ || !idToPhoneme_ || !encoder_ || !decoder_) return std::nullopt;

    const auto inputIds = int32Row(inputIdsLocked(word));
    std::shared_ptr<platform::MLMultiArray> hiddenStates;
    {
        const platform::MLDictionaryFeatureProvider input({{"input_ids", inputIds}});
        try {
            const auto output = encoder_->prediction(input);
            if (const auto value = output->featureValue("encoder_hidden_states")) hiddenStates = value->multiArrayValue();
        } catch (const std::exception&) {
            // The exception's own text is dropped here; callers see the fixed message, the same as
            // when the output is missing or holds no array.
            throw G2PModelError::encoderPredictionFailed();
        }
        if (!hiddenStates) throw G2PModelError::encoderPredictionFailed();
    }

    // The start id seeds the sequence, and each step appends one id chosen from the scores at the
    // last position. After all 64 steps the sequence holds 65 ids.
    std::vector<std::int32_t> sequence{bosTokenId_};
    for (int step = 0; step < maxDecodeSteps; ++step) {
        const auto t = static_cast<int64_t>(sequence.size());
        std::vector<std::int32_t> positions(sequence.size());
        for (std::size_t j = 0; j < positions.size(); ++j) positions[j] = static_cast<std::int32_t>(j + 2);
        auto mask = std::make_shared<platform::MLMultiArray>(std::vector<int64_t>{1, t, t}, platform::MLMultiArrayDataType::float32);
        float* maskValues = mask->data<float>();
        // Row j leaves open the positions up to j. For t = 3 the rows are 0, -10000, -10000; then
        // 0, 0, -10000; then 0, 0, 0.
        for (int64_t j = 0; j < t; ++j)
            for (int64_t k = 0; k < t; ++k) maskValues[j * t + k] = k > j ? -10000.0f : 0.0f;
        const platform::MLDictionaryFeatureProvider input({{"decoder_input_ids", int32Row(sequence)},
                                                           {"encoder_hidden_states", hiddenStates},
                                                           {"position_ids", int32Row(positions)},
                                                           {"causal_mask", mask}});
        std::shared_ptr<platform::MLMultiArray> logits;
        try {
            const auto output = decoder_->prediction(input);
            if (const auto value = output->featureValue("logits")) logits = value->multiArrayValue();
        } catch (const std::exception&) {
            throw G2PModelError::decoderPredictionFailed();
        }
        if (!logits) throw G2PModelError::decoderPredictionFailed();
        const std::int32_t chosen = GreedyDecoding::choose(*logits);
        // The end id stops the loop before it is stored. Reaching the step limit is no error: the
        // ids gathered so far are used.
        if (chosen == eosTokenId_) break;
        sequence.push_back(chosen);
    }

    std::vector<std::string> phonemes;
    for (const std::int32_t id : sequence) {
        // Id 0 is also what GreedyDecoding::choose returns when it has nothing to pick, so it
        // yields no phoneme even if the vocabulary maps it. With the default special ids, the
        // sequence 1, 9, 3, 12 gives the texts of 9 and 12, and an id without a text is dropped.
        if (id == 0 || id == bosTokenId_ || id == eosTokenId_ || id == unkTokenId_) continue;
        if (const auto found = idToPhoneme_->find(id); found != idToPhoneme_->end()) phonemes.push_back(found->second);
    }
    if (phonemes.empty()) return std::nullopt;
    return phonemes;
}

} // namespace sonexa
