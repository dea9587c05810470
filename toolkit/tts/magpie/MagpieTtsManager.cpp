/*
 * Builds the speech pipeline in stages, model store, then tokenizer, then synthesizer, and
 * forwards synthesis calls to it. The synthesizer pointer doubles as the ready flag: initialize
 * sets it last, and requireSynthesizer throws while it is null. A call copies the shared_ptr under
 * the mutex and works on the copy unlocked, so a synthesizer dropped by cleanup lives until the
 * calls holding it end. After cleanup, initialize can build everything again, since the
 * constructor arguments are kept.
 */
#include "toolkit/tts/magpie/MagpieTtsManager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieResourceDownloader.h"

namespace sonexa {

MagpieTtsManager::MagpieTtsManager(std::optional<std::filesystem::path> directory,
                                   platform::MLComputeUnits computeUnits, std::set<MagpieLanguage> preferredLanguages)
    : directory_(std::move(directory)), computeUnits_(computeUnits), preferredLanguages_(std::move(preferredLanguages)) {}

std::shared_ptr<MagpieTtsManager> MagpieTtsManager::load(std::set<MagpieLanguage> preferredLanguages,
                                                         std::optional<std::filesystem::path> directory,
                                                         platform::MLComputeUnits computeUnits) {
    auto manager = std::make_shared<MagpieTtsManager>(std::move(directory), computeUnits, std::move(preferredLanguages));
    // If this throws, the half-built manager is destroyed with the local pointer and the caller
    // gets only the exception.
    manager->initialize();
    return manager;
}

bool MagpieTtsManager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

void MagpieTtsManager::initialize() {
    {
        std::lock_guard lock(mutex_);
        // Once initialisation has succeeded, a further call returns here. The lock ends with this
        // block, so isAvailable need not wait for the loading that follows.
        if (synthesizer_) return;
    }
    auto store = std::make_shared<MagpieModelStore>(directory_, computeUnits_, preferredLanguages_);
    store->loadIfNeeded();
    {
        // The store is published before the rest is ready, so ensureTokenizerFiles can find it
        // even while a later step is still running or after one has thrown.
        std::lock_guard lock(mutex_);
        store_ = store;
    }
    std::shared_ptr<const MagpieConstantsBundle> bundle;
    try {
        bundle = store->constants();
    } catch (const MagpieError&) {
        // Any MagpieError raised for the constants reaches the caller as notInitialized;
        // exceptions of other types pass through unchanged.
        throw MagpieError::notInitialized();
    }
    const auto repository = store->repositoryDirectoryIfKnown();
    if (!bundle || !repository) throw MagpieError::notInitialized();
    auto tokenizer = std::make_shared<MagpieTokenizer>(MagpieResourceDownloader::tokenizerDirectory(*repository),
                                                       bundle->textEosId);
    auto synthesizer = std::make_shared<MagpieSynthesizer>(store, tokenizer);
    {
        std::lock_guard lock(mutex_);
        tokenizer_ = tokenizer;
    }
    const auto start = std::chrono::steady_clock::now();
    // A failed warm-up costs only a log warning: the synthesizer is published below either way.
    try {
        synthesizer->warmUp();
        char line[64];
        std::snprintf(line, sizeof line, "Magpie warmup took %.2fs",
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        logger_.info(line);
    } catch (const std::exception& error) {
        logger_.warning("Magpie warmup failed (non-fatal): " + std::string(error.what()));
    }
    {
        // From here isAvailable returns true and synthesis calls are accepted.
        std::lock_guard lock(mutex_);
        synthesizer_ = synthesizer;
    }
    // The set is ordered by enumerator, so the codes are sorted again as text: English and German
    // are logged as ["de", "en"], although english comes first in the enum.
    std::vector<std::string> codes;
    for (MagpieLanguage language : preferredLanguages_) codes.push_back(toString(language));
    std::sort(codes.begin(), codes.end());
    std::string list = "[";
    for (std::size_t i = 0; i < codes.size(); ++i) list += (i ? ", \"" : "\"") + codes[i] + "\"";
    logger_.info("Magpie TTS ready (languages: " + list + "])");
}

void MagpieTtsManager::ensureTokenizerFiles(MagpieLanguage language) {
    std::shared_ptr<MagpieModelStore> store;
    {
        std::lock_guard lock(mutex_);
        store = store_;
    }
    if (!store) throw MagpieError::notInitialized();
    const auto repository = store->repositoryDirectoryIfKnown();
    if (!repository) throw MagpieError::notInitialized();
    MagpieResourceDownloader::downloadTokenizerFiles(language, *repository);
}

std::shared_ptr<MagpieSynthesizer> MagpieTtsManager::requireSynthesizer() const {
    std::lock_guard lock(mutex_);
    if (!synthesizer_) throw MagpieError::notInitialized();
    return synthesizer_;
}

MagpieSynthesisResult MagpieTtsManager::synthesize(const std::string& text, MagpieSpeaker speaker,
                                                   MagpieLanguage language, const MagpieSynthesisOptions& options) {
    return requireSynthesizer()->synthesize(text, speaker, language, options);
}

void MagpieTtsManager::synthesizeStream(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                                        const MagpieSynthesisOptions& options,
                                        const MagpieSynthesizer::ChunkHandler& onChunk, std::stop_token stop) {
    requireSynthesizer()->stream(text, speaker, language, options, onChunk, std::move(stop));
}

MagpieSynthesisResult MagpieTtsManager::synthesizePhonemes(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                                           const MagpieSynthesisOptions& options) {
    return requireSynthesizer()->synthesizePhonemes(phonemes, speaker, options);
}

void MagpieTtsManager::cleanup() {
    std::shared_ptr<MagpieModelStore> store;
    {
        std::lock_guard lock(mutex_);
        // Moving the pointer out leaves store_ null and lets unload run after the lock is
        // released. A second cleanup finds no store and does nothing more.
        store = std::move(store_);
        tokenizer_.reset();
        synthesizer_.reset();
    }
    if (store) store->unload();
}

} // namespace sonexa
