/*
 * Puts one model store behind a single object that speaks text, opens sessions and clones voices.
 * Calls for speech first check the initialised flag, then settle the voice, then hand the shared
 * store to PocketTtsSynthesizer, which does the work. Callers can name a voice, fall back to the
 * default one or pass voice data of their own. Cloning does not look at the flag and asks the
 * store to load its encoder on demand, while saving and loading voices go straight to
 * PocketTtsVoiceCloner. The flag is atomic, and the mutex covers only the default voice.
 */
#include "toolkit/tts/pocket/PocketTtsManager.h"

#include <fstream>

#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsSession.h"
#include "toolkit/tts/pocket/PocketTtsVoiceCloner.h"

namespace sonexa {

namespace fs = std::filesystem;

// The flag starts as false, so initialize must succeed before speech is requested. The language is
// fixed for the life of the object, since the store is built for it here.
PocketTtsManager::PocketTtsManager(std::string defaultVoice, PocketTtsLanguage language, std::optional<fs::path> directory)
    : logger_("PocketTtsManager"),
      modelStore_(std::make_shared<PocketTtsModelStore>(language, std::move(directory))),
      defaultVoice_(std::move(defaultVoice)),
      language_(language) {}

bool PocketTtsManager::isAvailable() const { return isInitialized_; }

void PocketTtsManager::initialize() {
    modelStore_->loadIfNeeded();
    // Set only after loading returns, so an exception from the store leaves a new manager
    // unavailable and initialize can be called again.
    isInitialized_ = true;
    logger_.notice("PocketTtsManager initialized");
}

void PocketTtsManager::requireInitialized() const {
    if (!isInitialized_) throw PocketTTSError::modelNotFound("PocketTTS model not initialized");
}

// Returns a copy, so the lock is released before synthesis starts and a later setDefaultVoice does
// not affect a request under way. A voice given by the caller is used as it is, without taking the
// lock.
std::string PocketTtsManager::chosenVoice(const std::optional<std::string>& voice) const {
    if (voice) return *voice;
    std::lock_guard lock(mutex_);
    return defaultVoice_;
}

// Shares the path of synthesizeDetailed, including its initialisation check, and keeps only the
// audio bytes.
std::string PocketTtsManager::synthesize(const std::string& text, const std::optional<std::string>& voice, bool postProcess,
                                         float temperature) {
    return synthesizeDetailed(text, voice, postProcess, temperature).audio;
}

std::string PocketTtsManager::synthesizeWithVoiceData(const std::string& text, const PocketTtsVoiceData& voiceData,
                                                      bool postProcess, float temperature) {
    requireInitialized();
    return PocketTtsSynthesizer::synthesizeWithVoiceData(modelStore_, text, voiceData, temperature, std::nullopt, postProcess)
        .audio;
}

PocketTtsSynthesizer::SynthesisResult PocketTtsManager::synthesizeDetailed(const std::string& text,
                                                                           const std::optional<std::string>& voice,
                                                                           bool postProcess, float temperature) {
    requireInitialized();
    return PocketTtsSynthesizer::synthesize(modelStore_, text, chosenVoice(voice), temperature, std::nullopt, postProcess);
}

// Makes the same check and voice choice as synthesizeDetailed, but returns a stream object that
// the caller owns.
std::unique_ptr<PocketTtsFrameStream> PocketTtsManager::synthesizeStreaming(const std::string& text,
                                                                            const std::optional<std::string>& voice,
                                                                            float temperature) {
    requireInitialized();
    return PocketTtsSynthesizer::stream(modelStore_, text, chosenVoice(voice), temperature, std::nullopt);
}

std::unique_ptr<PocketTtsFrameStream> PocketTtsManager::synthesizeStreamingWithVoiceData(const std::string& text,
                                                                                         const PocketTtsVoiceData& voiceData,
                                                                                         float temperature) {
    requireInitialized();
    return PocketTtsSynthesizer::streamWithVoiceData(modelStore_, text, voiceData, temperature, std::nullopt);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::startSession(const std::optional<std::string>& voice,
                                                                 std::optional<std::uint64_t> seed, float temperature) {
    requireInitialized();
    // The name is turned into voice data here, so named voices and caller-supplied data create
    // sessions through the same makeSession call.
    const auto voiceData = modelStore_->voiceData(chosenVoice(voice));
    return makeSession(voiceData, seed, temperature);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::startSessionWithVoiceData(const PocketTtsVoiceData& voiceData,
                                                                              std::optional<std::uint64_t> seed,
                                                                              float temperature) {
    requireInitialized();
    return makeSession(voiceData, seed, temperature);
}

std::shared_ptr<PocketTtsSession> PocketTtsManager::makeSession(const PocketTtsVoiceData& voiceData,
                                                                std::optional<std::uint64_t> seed, float temperature) {
    return PocketTtsSynthesizer::makeSession(modelStore_, voiceData, seed, temperature);
}

// Writes the bytes that synthesize returns. The checks run in an order that matters: old file
// away, audio made in memory, then the file opened, so a failed synthesis creates no new file.
void PocketTtsManager::synthesizeToFile(const std::string& text, const fs::path& destination,
                                        const std::optional<std::string>& voice, bool postProcess, float temperature) {
    // This happens before synthesis, so the older file is gone even when synthesis then throws.
    if (fs::exists(destination)) fs::remove(destination);
    const auto audio = synthesize(text, voice, postProcess, temperature);
    {
        std::ofstream out(destination, std::ios::binary | std::ios::trunc);
        out.write(audio.data(), static_cast<std::streamsize>(audio.size()));
        // Closing flushes the buffered bytes, so a write that fails only at that point, for
        // example on a full disk, still shows in the stream test below.
        out.close();
        if (!out) {
            std::error_code ignored;
            // The non-throwing overload is used so that a failed removal cannot replace the write
            // error reported next.
            fs::remove(destination, ignored);
            throw fs::filesystem_error("cannot write synthesized audio", destination, std::make_error_code(std::errc::io_error));
        }
    }
    logger_.notice("Saved synthesized audio to: " + destination.filename().string());
}

void PocketTtsManager::setDefaultVoice(std::string voice) {
    std::lock_guard lock(mutex_);
    defaultVoice_ = std::move(voice);
}

// Only the flag changes: later speech requests are refused until initialize runs again, while the
// store stays held by this object and by whatever else shares it.
void PocketTtsManager::cleanup() { isInitialized_ = false; }

// Depends on the encoder file known to the store, not on the initialised flag, so it can be asked
// before initialize.
bool PocketTtsManager::isVoiceCloningAvailable() const { return modelStore_->hasMimiEncoderFile(); }

PocketTtsVoiceData PocketTtsManager::cloneVoiceFromFile(const fs::path& audioFile) {
    // The encoder is requested on each call, before the store clones, so callers need no separate
    // loading step.
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoiceFromFile(audioFile);
}

PocketTtsVoiceData PocketTtsManager::cloneVoice(std::span<const float> samples) {
    modelStore_->loadMimiEncoderIfNeeded();
    return modelStore_->cloneVoice(samples);
}

void PocketTtsManager::saveVoice(const PocketTtsVoiceData& voiceData, const fs::path& destination) const {
    PocketTtsVoiceCloner::saveVoice(voiceData, destination);
}

// The voice is returned only after it has been saved; if saving throws, the caller gets the
// exception and no voice.
PocketTtsVoiceData PocketTtsManager::cloneVoiceToFile(const fs::path& audioFile, const fs::path& destination) {
    auto voice = cloneVoiceFromFile(audioFile);
    saveVoice(voice, destination);
    return voice;
}

PocketTtsVoiceData PocketTtsManager::loadVoice(const fs::path& file) const { return PocketTtsVoiceCloner::loadVoice(file); }

} // namespace sonexa
