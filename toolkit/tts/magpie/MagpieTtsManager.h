#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "toolkit/tts/magpie/MagpieSynthesizer.h"

// The Magpie engine's entry point: initialise once (download, load, warm up), then synthesize text,
// streams or phoneme ids as often as needed; cleanup releases the models.
// Thread rule: one mutex guards the three components; long work runs outside it on the components a
// call picked up, so cleanup does not wait for syntheses in progress.
namespace sonexa {

class MagpieTtsManager {
public:
    MagpieTtsManager(std::optional<std::filesystem::path> directory = std::nullopt,
                     platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all,
                     std::set<MagpieLanguage> preferredLanguages = {MagpieLanguage::english});

    static std::shared_ptr<MagpieTtsManager> load(std::set<MagpieLanguage> preferredLanguages,
                                                  std::optional<std::filesystem::path> directory = std::nullopt,
                                                  platform::MLComputeUnits computeUnits = platform::MLComputeUnits::all);

    bool isAvailable() const;
    void initialize();
    void ensureTokenizerFiles(MagpieLanguage language);
    MagpieSynthesisResult synthesize(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                                     const MagpieSynthesisOptions& options = {});
    // Throws notInitialized at the call; afterwards errors of the production are thrown after the
    // chunks delivered before them.
    void synthesizeStream(const std::string& text, MagpieSpeaker speaker, MagpieLanguage language,
                          const MagpieSynthesisOptions& options, const MagpieSynthesizer::ChunkHandler& onChunk,
                          std::stop_token stop = {});
    MagpieSynthesisResult synthesizePhonemes(const MagpiePhonemeTokens& phonemes, MagpieSpeaker speaker,
                                             const MagpieSynthesisOptions& options = {});
    void cleanup();

private:
    std::shared_ptr<MagpieSynthesizer> requireSynthesizer() const;

    AppLogger logger_{"MagpieTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::MLComputeUnits computeUnits_;
    const std::set<MagpieLanguage> preferredLanguages_;
    mutable std::mutex mutex_;
    std::shared_ptr<MagpieModelStore> store_;
    std::shared_ptr<MagpieTokenizer> tokenizer_;
    std::shared_ptr<MagpieSynthesizer> synthesizer_;
};

} // namespace sonexa
