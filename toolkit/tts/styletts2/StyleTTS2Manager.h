#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/common/MultilingualG2PLanguage.h"
#include "toolkit/tts/styletts2/StyleTTS2ModelStore.h"
#include "toolkit/tts/styletts2/StyleTTS2Synthesizer.h"

namespace sonexa {

class G2PModel;
class MultilingualG2PModel;

// The StyleTTS2 engine's entry point: initialise once (bundle, configuration check, shared G2P files,
// English G2P model), then text to WAV bytes with a voice style file, or text to phonemes and ids.
// The G2P models are the given ones, else the toolkit's shared instances; the G2P files always go to
// the toolkit's default models folder, whatever base folder the bundle uses.
// Thread rule: members may be called from any thread; the flag is set only at the end of a fully
// successful initialize, so a synthesis overlapping it fails with the not-initialised error.
class StyleTTS2Manager {
public:
    explicit StyleTTS2Manager(std::optional<std::filesystem::path> directory = std::nullopt,
                              G2PModel* english = nullptr, MultilingualG2PModel* multilingual = nullptr,
                              StyleTTS2Synthesizer::RandomBits randomBits = {});

    bool isAvailable() const { return initialized_.load(); }
    void initialize(const DownloadUtils::ProgressHandler& progress = {});
    std::string synthesize(const std::string& text, const std::filesystem::path& voice,
                           MultilingualG2PLanguage language, const StyleTTS2Synthesizer::Options& options);
    // The phoneme string and its vocabulary ids (without the pad id the synthesizer puts in front).
    std::pair<std::string, std::vector<std::int32_t>> tokenize(const std::string& text,
                                                               MultilingualG2PLanguage language);
    void cleanup() { initialized_ = false; }
    std::shared_ptr<StyleTTS2ModelStore> getModelStore() const { return modelStore_; }

private:
    void requireInitialized() const;

    const AppLogger logger_{"StyleTTS2Manager"};
    std::shared_ptr<StyleTTS2ModelStore> modelStore_;
    StyleTTS2Synthesizer synthesizer_;
    G2PModel& english_;
    MultilingualG2PModel& multilingual_;
    std::atomic<bool> initialized_{false};
};

} // namespace sonexa
