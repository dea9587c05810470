/*
 * Prepares models, lexicon files and voices, then runs each synthesis with this manager's own
 * resources bound around the pipeline call. Both initialisers end in initializeWithModels, which
 * alone sets isInitialized_; until then a synthesis throws. The synthesis calls form a chain:
 * synthesizeToFile uses synthesize, which takes the audio out of synthesizeDetailed. Voices are
 * fetched through ensureVoice, which remembers the names already handled.
 */
#include "toolkit/tts/kokoro/KokoroTtsManager.h"

#include <cstdlib>
#include <fstream>

#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "toolkit/tts/common/TtsTextPreprocessor.h"
#include "toolkit/tts/common/UnicodeText.h"
#include "toolkit/tts/kokoro/KokoroLexiconCache.h"
#include "toolkit/tts/kokoro/KokoroSynthesisContext.h"

namespace sonexa {

// A given model cache is used as it is; otherwise one is built from the directory and compute
// units. modelCache_ is declared before directory_ and so initialised first, which lets it read
// directory before that is moved away.
KokoroTtsManager::KokoroTtsManager(std::string defaultVoice, std::int64_t defaultSpeakerId,
                                   std::optional<std::filesystem::path> directory,
                                   platform::MLComputeUnits computeUnits, std::shared_ptr<KokoroModelCache> modelCache,
                                   std::optional<TtsCustomLexicon> customLexicon)
    : logger_("KokoroTtsManager"),
      modelCache_(modelCache ? std::move(modelCache) : std::make_shared<KokoroModelCache>(directory, computeUnits)),
      lexiconAssets_(std::make_shared<LexiconAssetManager>()),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      defaultVoice_(normalizeVoiceName(defaultVoice)),
      defaultSpeakerId_(defaultSpeakerId),
      customLexicon_(std::move(customLexicon)) {}

std::string KokoroTtsManager::normalizeVoiceName(const std::string& voice) {
    const std::string trimmed(UnicodeText::trimWhitespace(voice));
    return trimmed.empty() ? std::string(TtsConstants::defaultVoice) : trimmed;
}

// A voice name that is not blank wins over any speaker id and is returned trimmed, without a check
// against the built-in list. Without both, the default id applies and gives the default voice.
std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice,
                                           std::optional<std::int64_t> speakerId) const {
    if (voice) {
        const std::string trimmed(UnicodeText::trimWhitespace(*voice));
        if (!trimmed.empty()) return trimmed;
    }
    const std::int64_t id = speakerId.value_or(defaultSpeakerId_);
    // Tested before the modulo, so the default id gives the configured default voice, whatever
    // stands at that place in the list.
    if (id == defaultSpeakerId_) return defaultVoice_;
    const auto& voices = TtsConstants::availableVoices();
    const auto count = static_cast<std::uint64_t>(voices.size());
    // The magnitude taken in unsigned arithmetic, so the most negative id has one too.
    const std::uint64_t magnitude = id < 0 ? 0 - static_cast<std::uint64_t>(id) : static_cast<std::uint64_t>(id);
    // With 54 voices, id 56 gives index 2 and id -1 gives index 1.
    return voices[static_cast<std::size_t>(magnitude % count)];
}

// The name is recorded only after the fetch returns, so a failed fetch is tried again next time.
void KokoroTtsManager::ensureVoice(const std::string& voice) {
    if (ensuredVoices_.count(voice)) return;
    TtsResourceDownloader::ensureVoiceEmbedding(voice);
    ensuredVoices_.insert(voice);
}

// The default voice is included even when the caller names none. A blank name normalises to the
// built-in default, and ensureVoice skips a repeat.
void KokoroTtsManager::preloadVoices(const std::optional<std::set<std::string>>& voices) {
    std::set<std::string> names = voices.value_or(std::set<std::string>{});
    names.insert(defaultVoice_);
    for (const auto& name : names) ensureVoice(normalizeVoiceName(name));
}

void KokoroTtsManager::initializeWithModels(const TtsModels& models, const std::optional<std::set<std::string>>& voices) {
    ttsModels_ = models;
    // Registered before loadModelsIfNeeded below, so the cache already knows the provided models
    // when it is asked for their variants.
    modelCache_->registerPreloadedModels(models.kokoroModels);
    if (!assetsReady_) {
        lexiconAssets_->ensureCoreAssets();
        assetsReady_ = true;
    }
    preloadVoices(voices);
    KokoroSynthesizer::loadLexicon();
    // Only variants present in the provided set are requested.
    std::set<Variant> variants;
    for (const auto& [variant, model] : models.kokoroModels) variants.insert(variant);
    modelCache_->loadModelsIfNeeded(variants);
    // Set last, so an exception in a first initialisation leaves the manager unavailable.
    isInitialized_ = true;
    logger_.notice("KokoroTtsManager initialized with provided models");
}

void KokoroTtsManager::initialize(const std::optional<std::set<std::string>>& voices) {
    const TtsModels models = TtsModels::download(std::nullopt, directory_, computeUnits_);
    initializeWithModels(models, voices);
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeDetailed(
    const std::string& text, const std::optional<std::string>& voice, std::optional<std::int64_t> speakerId, float speed,
    std::optional<Variant> variantPreference, bool applyPostProcessing, const KokoroSynthesizer::InferenceOptions& options) {
    if (!isInitialized_) throw TTSError::modelNotFound("Kokoro model not initialized");
    if (!assetsReady_) {
        lexiconAssets_->ensureCoreAssets();
        assetsReady_ = true;
    }
    const TtsPreprocessingResult preprocessed = TtsTextPreprocessor::preprocess(text);
    const std::string prepared = KokoroSynthesizer::prepareText(preprocessed.text);
    const std::string resolved = resolveVoice(voice, speakerId);
    ensureVoice(resolved);
    // The run gets its own read-only copy of the custom lexicon, or null when none is set.
    std::shared_ptr<const TtsCustomLexicon> lexicon =
        customLexicon_ ? std::make_shared<const TtsCustomLexicon>(*customLexicon_) : nullptr;
    // The three bindings nest around the pipeline call, and its result is returned out through
    // each of them. The lambdas use this function's locals by reference.
    return KokoroSynthesizer::withLexiconAssets(lexiconAssets_, [&] {
        return KokoroSynthesizer::withModelCache(modelCache_, [&] {
            return KokoroSynthesizer::withCustomLexicon(lexicon, [&] {
                return KokoroSynthesizer::synthesizeDetailed(prepared, resolved, speed, variantPreference,
                                                             preprocessed.phoneticOverrides, applyPostProcessing,
                                                             options);
            });
        });
    });
}

std::string KokoroTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice,
                                         std::optional<std::int64_t> speakerId, float speed,
                                         std::optional<Variant> variantPreference, bool applyPostProcessing) {
    return synthesizeDetailed(text, voice, speakerId, speed, variantPreference, applyPostProcessing).audio;
}

void KokoroTtsManager::synthesizeToFile(const std::string& text, const std::filesystem::path& destination,
                                        const std::optional<std::string>& voice, std::optional<std::int64_t> speakerId,
                                        float speed, std::optional<Variant> variantPreference,
                                        bool applyPostProcessing) {
    // The old file goes before synthesis starts, so a failed synthesis leaves no earlier audio
    // that could pass for the new one.
    if (std::filesystem::exists(destination)) std::filesystem::remove(destination);
    const std::string audio = synthesize(text, voice, speakerId, speed, variantPreference, applyPostProcessing);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
    // Closing flushes the buffer, so the check below covers a failed open, a failed write and a
    // failed final flush.
    out.close();
    if (!out)
        throw std::filesystem::filesystem_error("cannot write the synthesised audio", destination,
                                                std::make_error_code(std::errc::io_error));
}

void KokoroTtsManager::setDefaultVoice(const std::string& voice, std::int64_t speakerId) {
    const std::string normalized = normalizeVoiceName(voice);
    // Comes before the assignments, so a voice that cannot be fetched leaves both defaults
    // unchanged.
    ensureVoice(normalized);
    defaultVoice_ = normalized;
    defaultSpeakerId_ = speakerId;
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) { customLexicon_ = std::move(lexicon); }

// A new initialise is required afterwards, and voices are ensured again. The model cache object,
// the default voice and id, and the custom lexicon are kept.
void KokoroTtsManager::cleanup() {
    ttsModels_.reset();
    isInitialized_ = false;
    assetsReady_ = false;
    ensuredVoices_.clear();
}

} // namespace sonexa
