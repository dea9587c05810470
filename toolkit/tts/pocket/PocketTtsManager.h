#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "toolkit/shared/text/AppLogger.h"
#include "toolkit/tts/pocket/PocketTtsConstants.h"
#include "toolkit/tts/pocket/PocketTtsLanguage.h"
#include "toolkit/tts/pocket/PocketTtsModelStore.h"
#include "toolkit/tts/pocket/PocketTtsSynthesizer.h"

namespace sonexa {

class PocketTtsSession;

// The entry to PocketTTS for one language: initialise once (downloading the pack when missing), then
// speak text to WAV bytes, detailed results, frame streams, files or streaming sessions; clone voices
// and keep them in files. Synthesis and sessions before `initialize` (or after `cleanup`) fail with
// PocketTTSError::modelNotFound "PocketTTS model not initialized"; other errors pass unchanged.
// Thread rule: any thread; the default voice and the initialised flag are guarded, the store
// serialises its own work, and syntheses may run at once.
class PocketTtsManager {
public:
    PocketTtsManager(std::string defaultVoice = PocketTtsConstants::defaultVoice,
                     PocketTtsLanguage language = PocketTtsLanguage::english,
                     std::optional<std::filesystem::path> directory = std::nullopt);

    PocketTtsLanguage language() const { return language_; }
    bool isAvailable() const;

    void initialize();
    std::string synthesize(const std::string& text, const std::optional<std::string>& voice = std::nullopt,
                           bool postProcess = true, float temperature = PocketTtsConstants::temperature);
    std::string synthesizeWithVoiceData(const std::string& text, const PocketTtsVoiceData& voiceData, bool postProcess = true,
                                        float temperature = PocketTtsConstants::temperature);
    PocketTtsSynthesizer::SynthesisResult synthesizeDetailed(const std::string& text,
                                                             const std::optional<std::string>& voice = std::nullopt,
                                                             bool postProcess = true,
                                                             float temperature = PocketTtsConstants::temperature);
    std::unique_ptr<PocketTtsFrameStream> synthesizeStreaming(const std::string& text,
                                                              const std::optional<std::string>& voice = std::nullopt,
                                                              float temperature = PocketTtsConstants::temperature);
    std::unique_ptr<PocketTtsFrameStream> synthesizeStreamingWithVoiceData(const std::string& text,
                                                                           const PocketTtsVoiceData& voiceData,
                                                                           float temperature = PocketTtsConstants::temperature);
    std::shared_ptr<PocketTtsSession> startSession(const std::optional<std::string>& voice = std::nullopt,
                                                   std::optional<std::uint64_t> seed = std::nullopt,
                                                   float temperature = PocketTtsConstants::temperature);
    std::shared_ptr<PocketTtsSession> startSessionWithVoiceData(const PocketTtsVoiceData& voiceData,
                                                                std::optional<std::uint64_t> seed = std::nullopt,
                                                                float temperature = PocketTtsConstants::temperature);
    std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, std::optional<std::uint64_t> seed,
                                                  float temperature);
    // Removes an older file first; on failure no file is left at the destination.
    void synthesizeToFile(const std::string& text, const std::filesystem::path& destination,
                          const std::optional<std::string>& voice = std::nullopt, bool postProcess = true,
                          float temperature = PocketTtsConstants::temperature);
    void setDefaultVoice(std::string voice);
    void cleanup();

    bool isVoiceCloningAvailable() const;
    PocketTtsVoiceData cloneVoiceFromFile(const std::filesystem::path& audioFile);
    PocketTtsVoiceData cloneVoice(std::span<const float> samples);
    void saveVoice(const PocketTtsVoiceData& voiceData, const std::filesystem::path& destination) const;
    PocketTtsVoiceData cloneVoiceToFile(const std::filesystem::path& audioFile, const std::filesystem::path& destination);
    PocketTtsVoiceData loadVoice(const std::filesystem::path& file) const;

private:
    void requireInitialized() const;
    std::string chosenVoice(const std::optional<std::string>& voice) const;

    AppLogger logger_;
    std::shared_ptr<PocketTtsModelStore> modelStore_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::atomic<bool> isInitialized_{false};
    const PocketTtsLanguage language_;
};

} // namespace sonexa
