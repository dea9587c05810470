#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/kokoro-ane/KokoroAneComputeUnits.h"
#include "toolkit/tts/kokoro-ane/KokoroAneConstants.h"
#include "toolkit/tts/kokoro-ane/KokoroAneModelStore.h"
#include "toolkit/tts/kokoro-ane/KokoroAneSynthesizer.h"

namespace sonexa {

class G2PModel;

// Entry point of the staged Kokoro pipeline: English text (word by word through the English
// grapheme-to-phoneme model) or a phoneme string, one voice, one speed -> WAV data or the detailed
// result. One call handles at most 510 phoneme characters and 2000 frames; nothing is split.
// Thread rule: any thread; calls may overlap and share the store; only the default voice is guarded here.
class KokoroAneManager {
public:
    // Without a store, one is made over the models root and compute units; with one, those two are
    // ignored. Without a G2P model, the process-wide one is used.
    explicit KokoroAneManager(std::string defaultVoice = KokoroAneConstants::defaultVoice,
                              std::optional<std::filesystem::path> directory = std::nullopt,
                              KokoroAneComputeUnits computeUnits = KokoroAneComputeUnits::defaultUnits(),
                              std::shared_ptr<KokoroAneModelStore> store = nullptr, G2PModel* g2p = nullptr);

    // Models, vocabulary and "af_heart"; the G2P files below the default root and the G2P model;
    // then the given voices. The first failure ends it.
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    bool isAvailable() const;
    void setDefaultVoice(std::string voice);
    std::string defaultVoice() const;
    void cleanup();

    // WAV data: 16-bit mono PCM at 24 kHz, peak-normalised. Throws KokoroAneError or the errors of
    // the G2P model, the downloads and the store, unchanged.
    std::string synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                           float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizeDetailed(const std::string& text,
                                                const std::optional<std::string>& voice = std::nullopt,
                                                float speed = KokoroAneConstants::defaultSpeed);
    std::string synthesizePhonemes(const std::string& phonemes, const std::optional<std::string>& voice = std::nullopt,
                                   float speed = KokoroAneConstants::defaultSpeed);
    KokoroAneSynthesisResult synthesizePhonemesDetailed(const std::string& phonemes,
                                                        const std::optional<std::string>& voice = std::nullopt,
                                                        float speed = KokoroAneConstants::defaultSpeed);

    // The words' phonemes joined with one space. Words are split at white space, stripped of
    // punctuation at both ends and lower-cased; a word without result is skipped with a warning.
    // Throws KokoroAneError (inputProcessingFailed) for empty text or when no word gives phonemes,
    // and the G2P model's error unchanged.
    std::string phonemize(const std::string& text);

    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }

private:
    KokoroAneSynthesisResult runPipeline(const std::string& phonemes, const std::optional<std::string>& voice,
                                         float speed);
    std::string wav(const KokoroAneSynthesisResult& result) const;

    AppLogger logger_{"KokoroAneManager"};
    std::shared_ptr<KokoroAneModelStore> store_;
    G2PModel& g2p_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
};

} // namespace sonexa
