#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/pocket/PocketTtsConstantsLoader.h"
#include "toolkit/tts/pocket/PocketTtsLanguage.h"
#include "toolkit/tts/pocket/PocketTtsLayerKeys.h"
#include "toolkit/tts/pocket/PocketTtsMimiKeys.h"
#include "toolkit/tts/pocket/PocketTtsVoiceData.h"

namespace platform {
class MLModel;
}

namespace sonexa {

// Everything one language pack needs at run time, loaded once: the four models and their discovered
// names, the constants, the voices read so far and the Mimi encoder for cloning. Accessors of absent
// objects fail with PocketTTSError::modelNotFound; nothing is ever removed.
// Thread rule: every operation holds the store's lock (downloads included); loaded models are shared
// read-only with the loops that use them.
class PocketTtsModelStore {
public:
    using Model = std::shared_ptr<platform::MLModel>;

    PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory);

    PocketTtsLanguage language() const { return language_; }

    void loadIfNeeded();
    Model condStep() const;
    Model flowlmStep() const;
    Model flowDecoder() const;
    Model mimiDecoder() const;
    std::shared_ptr<const PocketTtsConstantsBundle> constants() const;
    PocketTtsLayerKeys condStepKeys() const;
    PocketTtsLayerKeys flowlmStepKeys() const;
    PocketTtsMimiKeys mimiDecoderKeys() const;
    std::filesystem::path repositoryDirectory() const;
    PocketTtsVoiceData voiceData(const std::string& voice);
    void loadMimiEncoderIfNeeded();
    Model mimiEncoder() const;
    bool hasMimiEncoderFile() const;
    PocketTtsVoiceData cloneVoiceFromFile(const std::filesystem::path& audioFile) const;
    PocketTtsVoiceData cloneVoice(std::span<const float> samples) const;

private:
    AppLogger logger_;
    mutable std::mutex mutex_;
    Model condStepModel_, flowlmStepModel_, flowDecoderModel_, mimiDecoderModel_, mimiEncoderModel_;
    std::shared_ptr<const PocketTtsConstantsBundle> constantsBundle_;
    std::map<std::string, PocketTtsVoiceData> voiceCache_;
    std::optional<std::filesystem::path> languageRootDirectory_;
    std::optional<PocketTtsLayerKeys> condLayerKeys_, flowlmLayerKeys_;
    std::optional<PocketTtsMimiKeys> mimiDecoderKeysCache_;
    std::optional<std::filesystem::path> directory_;
    PocketTtsLanguage language_;
};

} // namespace sonexa
