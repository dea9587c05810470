#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "toolkit/tts/common/TtsCustomLexicon.h"
#include "toolkit/tts/kokoro/KokoroModelCache.h"
#include "toolkit/tts/kokoro/LexiconAssetManager.h"

namespace sonexa::KokoroSynthesizer {

// What a synthesis needs from the manager that runs it. It is bound to the calling thread for the
// extent of one call, and the pipeline binds the same context on every worker thread it starts, so a
// synthesis and all its chunk jobs see one manager's cache, assets and custom lexicon, and nothing
// of another manager's.
// Thread rule: the bound context is per thread; the objects it points to keep their own rules.
struct SynthesisContext {
    std::shared_ptr<LexiconAssetManager> lexiconAssets;
    std::shared_ptr<KokoroModelCache> modelCache;
    std::shared_ptr<const TtsCustomLexicon> customLexicon;
};

const SynthesisContext& currentContext();

// Binds a context on this thread until the scope ends, then restores the previous one.
class ContextScope {
public:
    explicit ContextScope(SynthesisContext context);
    ~ContextScope();
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    SynthesisContext previous_;
};

template <typename Operation>
decltype(auto) withModelCache(std::shared_ptr<KokoroModelCache> cache, Operation&& operation) {
    SynthesisContext context = currentContext();
    context.modelCache = std::move(cache);
    ContextScope scope(std::move(context));
    return std::forward<Operation>(operation)();
}

template <typename Operation>
decltype(auto) withLexiconAssets(std::shared_ptr<LexiconAssetManager> assets, Operation&& operation) {
    SynthesisContext context = currentContext();
    context.lexiconAssets = std::move(assets);
    ContextScope scope(std::move(context));
    return std::forward<Operation>(operation)();
}

template <typename Operation>
decltype(auto) withCustomLexicon(std::shared_ptr<const TtsCustomLexicon> lexicon, Operation&& operation) {
    SynthesisContext context = currentContext();
    context.customLexicon = std::move(lexicon);
    ContextScope scope(std::move(context));
    return std::forward<Operation>(operation)();
}

// The bound model cache; TTSError::processingFailed with the context message when none is bound.
KokoroModelCache& requireModelCache();
void loadModels(std::optional<ModelNames::TTS::Variant> variant);
std::shared_ptr<platform::MLModel> model(ModelNames::TTS::Variant variant);
void ensureLexiconAssets();
std::shared_ptr<platform::MLMultiArray> voiceEmbeddingArray(const std::string& voice, std::int64_t phonemeCount);

// Trimmed, brackets removed, white space runs collapsed; TTSError::processingFailed when empty.
std::string prepareText(const std::string& text);
// Requires the English grapheme-to-phoneme models when a word is missing from the lexicon; with
// "CI" in the environment a missing model only prints a warning.
void validateG2PAvailability(const std::string& text);

} // namespace sonexa::KokoroSynthesizer
