/*
 * Loads one language pack of CoreML models on demand and hands out shared pointers or copies of
 * what was loaded. loadIfNeeded fetches the pack folder, loads the models, discovers their input
 * and output names and reads the constants; until it has run, the accessors for these throw.
 * Voices are read when first asked for and cached by name, and the Mimi encoder for cloning is
 * loaded separately. A single non-recursive mutex guards this state, so a method that holds it
 * must not call another locking method.
 */
#include "toolkit/tts/pocket/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "toolkit/tts/pocket/PocketTTSError.h"
#include "toolkit/tts/pocket/PocketTtsResourceDownloader.h"
#include "toolkit/tts/pocket/PocketTtsVoiceCloner.h"

namespace sonexa {

namespace {

namespace fs = std::filesystem;

// Shared by the language pack and the Mimi encoder, so a change here moves both. cpuAndGPU leaves
// the Neural Engine out.
platform::MLModelConfiguration configuration() {
    platform::MLModelConfiguration config;
    config.computeUnits = platform::MLComputeUnits::cpuAndGPU;
    return config;
}

// Uses the steady clock, so a change of the system time during a load cannot distort the figure;
// half a second reads "0.50".
std::string seconds(std::chrono::steady_clock::time_point since) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
    return text;
}

// Works for shared pointers and optionals alike, since it needs nothing but a test for emptiness.
// It returns a reference to the guarded member, so callers must copy from it while they still hold
// the lock, as the accessors do with their by-value returns.
template <typename T>
const T& present(const T& value, const char* message) {
    if (!value) throw PocketTTSError::modelNotFound(message);
    return value;
}

} // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<fs::path> directory)
    : logger_("com.sonexa.tts", "PocketTtsModelStore"), directory_(std::move(directory)), language_(language) {}

// The lock is held through download and loading, so a second caller waits and then returns at the
// condStepModel_ test instead of loading again. Accessors called meanwhile block as well.
void PocketTtsModelStore::loadIfNeeded() {
    std::lock_guard lock(mutex_);
    if (condStepModel_) return;
    const auto languageFolder = PocketTtsResourceDownloader::downloadLanguagePack(language_, directory_);
    // Set before the models load, because voiceData and repositoryDirectory depend on this folder
    // alone and not on the models.
    languageRootDirectory_ = languageFolder;
    logger_.info("Loading PocketTTS CoreML models (language=" + PocketTtsLanguages::rawValue(language_) + ")...");
    const auto config = configuration();
    const auto start = std::chrono::steady_clock::now();
    // The models are gathered locally first: if one of the four loads throws, condStepModel_ is
    // still null and the next call tries again.
    Model models[4];
    const char* names[] = {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc", "mimi_decoder.mlmodelc"};
    for (int i = 0; i < 4; ++i) {
        models[i] = platform::MLModel::load(languageFolder / names[i], config);
        logger_.info(std::string("Loaded ") + names[i]);
    }
    // The indexes follow the order of `names`; reordering that list without these four lines would
    // swap models silently.
    condStepModel_ = models[0];
    flowlmStepModel_ = models[1];
    flowDecoderModel_ = models[2];
    mimiDecoderModel_ = models[3];
    // Key discovery reads the loaded models, so it has to come after the assignments above.
    const auto layers = PocketTtsLanguages::transformerLayerCount(language_);
    condLayerKeys_ = PocketTtsLayerKeys::discover(*condStepModel_, false, layers, "cond_step");
    flowlmLayerKeys_ = PocketTtsLayerKeys::discover(*flowlmStepModel_, true, layers, "flowlm_step");
    mimiDecoderKeysCache_ = PocketTtsMimiKeys::discover(*mimiDecoderModel_);
    // The time covers model loading and key discovery; the download came before `start` and the
    // constants follow.
    logger_.info("All PocketTTS models loaded in " + seconds(start) + "s");
    constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(languageFolder));
    logger_.info("PocketTTS constants loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::condStep() const {
    std::lock_guard lock(mutex_);
    return present(condStepModel_, "PocketTTS cond_step model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() const {
    std::lock_guard lock(mutex_);
    return present(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() const {
    std::lock_guard lock(mutex_);
    return present(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}
PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}
std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constants() const {
    std::lock_guard lock(mutex_);
    return present(constantsBundle_, "PocketTTS constants not loaded");
}
PocketTtsLayerKeys PocketTtsModelStore::condStepKeys() const {
    std::lock_guard lock(mutex_);
    return *present(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}
PocketTtsLayerKeys PocketTtsModelStore::flowlmStepKeys() const {
    std::lock_guard lock(mutex_);
    return *present(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}
PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
    std::lock_guard lock(mutex_);
    return *present(mimiDecoderKeysCache_, "PocketTTS mimi_decoder keys not discovered");
}
fs::path PocketTtsModelStore::repositoryDirectory() const {
    std::lock_guard lock(mutex_);
    return *present(languageRootDirectory_, "PocketTTS repository not loaded");
}

// Needs the language folder from loadIfNeeded. The cache key is the name as passed, so two
// spellings that clean to the same file get separate entries. A failed download throws before the
// insertion, which lets a later call try again.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
    std::lock_guard lock(mutex_);
    if (const auto cached = voiceCache_.find(voice); cached != voiceCache_.end()) return cached->second;
    const auto& folder = *present(languageRootDirectory_, "PocketTTS repository not loaded");
    auto data = PocketTtsResourceDownloader::downloadVoice(voice, folder, language_);
    voiceCache_[voice] = data;
    return data;
}

// Works from directory_ and not from the language folder, so it does not depend on loadIfNeeded.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
    const auto location = PocketTtsResourceDownloader::downloadMimiEncoder(directory_);
    const auto config = configuration();
    logger_.info("Loading Mimi encoder for voice cloning...");
    const auto start = std::chrono::steady_clock::now();
    mimiEncoderModel_ = platform::MLModel::load(location, config);
    logger_.info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() const {
    std::lock_guard lock(mutex_);
    return present(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

bool PocketTtsModelStore::hasMimiEncoderFile() const {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    // Two levels up from <repository>/v2/<language> is the repository itself, where
    // downloadMimiEncoder puts the encoder shared by the languages.
    return fs::exists(languageRootDirectory_->parent_path().parent_path() / "mimi_encoder.mlmodelc");
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoiceFromFile(const fs::path& audioFile) const {
    // mimiEncoder() takes and releases the lock itself; locking here too would deadlock. The
    // cloning then runs without the lock, and the local shared pointer keeps the encoder alive
    // meanwhile.
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoiceFromFile(audioFile, *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(std::span<const float> samples) const {
    const auto encoder = mimiEncoder();
    return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

} // namespace sonexa
