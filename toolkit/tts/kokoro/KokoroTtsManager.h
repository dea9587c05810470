#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/TtsCustomLexicon.h"
#include "toolkit/tts/common/TtsModels.h"
#include "toolkit/tts/kokoro/KokoroModelCache.h"
#include "toolkit/tts/kokoro/KokoroSynthesizer.h"
#include "toolkit/tts/kokoro/LexiconAssetManager.h"

namespace sonexa {

// The Kokoro engine for a caller: initialise once (models, lexicon, vocabulary, voices), then turn
// text into WAV bytes, a detailed result or a WAV file. Every synthesis runs inside this manager's
// own model cache, lexicon assets and custom lexicon.
// Speaker ids index the 54 built-in voices (|id| mod 54), except the manager's default id.
// Thread rule: not synchronised; run one operation of a manager at a time, never on a UI thread.
class KokoroTtsManager {
public:
    using Variant = ModelNames::TTS::Variant;

    KokoroTtsManager(std::string defaultVoice = "af_heart", std::int64_t defaultSpeakerId = 3,
                     std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                     std::shared_ptr<KokoroModelCache> modelCache = nullptr,
                     std::optional<TtsCustomLexicon> customLexicon = std::nullopt);

    bool isAvailable() const { return isInitialized_; }
    void initialize(const std::optional<std::set<std::string>>& voices = std::nullopt);
    void initializeWithModels(const TtsModels& models, const std::optional<std::set<std::string>>& voices = std::nullopt);

    std::string synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                           std::optional<std::int64_t> speakerId = std::nullopt, float speed = 1.0f,
                           std::optional<Variant> variantPreference = std::nullopt, bool applyPostProcessing = false);
    KokoroSynthesizer::SynthesisResult synthesizeDetailed(
        const std::string& text, const std::optional<std::string>& voice = std::nullopt,
        std::optional<std::int64_t> speakerId = std::nullopt, float speed = 1.0f,
        std::optional<Variant> variantPreference = std::nullopt, bool applyPostProcessing = false,
        const KokoroSynthesizer::InferenceOptions& options = {});
    // Removes an existing destination first, then writes the WAV bytes.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& destination,
                          const std::optional<std::string>& voice = std::nullopt,
                          std::optional<std::int64_t> speakerId = std::nullopt, float speed = 1.0f,
                          std::optional<Variant> variantPreference = std::nullopt, bool applyPostProcessing = false);

    void setDefaultVoice(const std::string& voice, std::int64_t speakerId);
    void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
    const std::optional<TtsCustomLexicon>& customLexicon() const { return customLexicon_; }
    void cleanup();

    const std::string& defaultVoice() const { return defaultVoice_; }
    std::int64_t defaultSpeakerId() const { return defaultSpeakerId_; }
    const std::shared_ptr<KokoroModelCache>& modelCache() const { return modelCache_; }
    // The voice a synthesis with these arguments speaks with.
    std::string resolveVoice(const std::optional<std::string>& voice, std::optional<std::int64_t> speakerId) const;
    // Trimmed; "af_heart" when nothing is left.
    static std::string normalizeVoiceName(const std::string& voice);

private:
    void ensureVoice(const std::string& voice);
    void preloadVoices(const std::optional<std::set<std::string>>& voices);

    AppLogger logger_;
    std::shared_ptr<KokoroModelCache> modelCache_;
    std::shared_ptr<LexiconAssetManager> lexiconAssets_;
    std::optional<TtsModels> ttsModels_;
    bool isInitialized_ = false;
    bool assetsReady_ = false;
    std::optional<std::filesystem::path> directory_;
    platform::MLComputeUnits computeUnits_;
    std::string defaultVoice_;
    std::int64_t defaultSpeakerId_;
    std::set<std::string> ensuredVoices_;
    std::optional<TtsCustomLexicon> customLexicon_;
};

} // namespace sonexa
