/*
 * Ties the bundle store, the G2P models and the synthesizer into one path from text to WAV bytes.
 * Text becomes phonemes, phonemes become vocabulary ids, and the ids go with a voice style to the
 * synthesizer. `initialize` has to succeed before either text method is used.
 */
#include "toolkit/tts/styletts2/StyleTTS2Manager.h"

#include "toolkit/shared/audio/AudioWAV.h"
#include "toolkit/tts/common/G2PModel.h"
#include "toolkit/tts/common/MultilingualG2PModel.h"
#include "toolkit/tts/kokoro-ane/KokoroAneResourceDownloader.h"
#include "toolkit/tts/styletts2/StyleTTS2Constants.h"
#include "toolkit/tts/styletts2/StyleTTS2Error.h"
#include "toolkit/tts/styletts2/StyleTTS2Phonemizer.h"

namespace sonexa {

// The synthesizer gets the same store that `initialize` fills. The G2P models are held by
// reference, so passed-in ones must outlive the manager.
StyleTTS2Manager::StyleTTS2Manager(std::optional<std::filesystem::path> directory, G2PModel* english,
                                   MultilingualG2PModel* multilingual, StyleTTS2Synthesizer::RandomBits randomBits)
    : modelStore_(std::make_shared<StyleTTS2ModelStore>(std::move(directory))),
      synthesizer_(modelStore_, std::move(randomBits)),
      english_(english ? *english : G2PModel::shared()),
      multilingual_(multilingual ? *multilingual : MultilingualG2PModel::shared()) {}

// The bundle must be in place before its config can be read, and a mismatch stops here before the
// G2P download starts. The multilingual model is not loaded here; the phonemizer loads it when a
// word needs it.
void StyleTTS2Manager::initialize(const DownloadUtils::ProgressHandler& progress) {
    modelStore_->loadIfNeeded(progress);
    modelStore_->bundleConfig().validate();
    KokoroAneResourceDownloader::downloadG2PAssets(std::nullopt, progress);
    english_.ensureModelsLoaded();
    initialized_ = true;
    logger_.notice("StyleTTS2Manager initialized");
}

void StyleTTS2Manager::requireInitialized() const {
    if (!initialized_) throw StyleTTS2Error::modelNotFound("StyleTTS2 model not initialized");
}

std::string StyleTTS2Manager::synthesize(const std::string& text, const std::filesystem::path& voice,
                                         MultilingualG2PLanguage language,
                                         const StyleTTS2Synthesizer::Options& options) {
    requireInitialized();
    // A voice file that cannot be loaded fails here, before any G2P work is spent on the text.
    const StyleTTS2VoiceStyle style = StyleTTS2VoiceStyle::load(voice);
    const auto [phonemes, ids] = tokenize(text, language);
    const auto samples = synthesizer_.synthesizeDetailed(ids, style, options);
    return AudioWAV::data(samples, static_cast<double>(StyleTTS2Constants::sampleRate));
}

std::pair<std::string, std::vector<std::int32_t>> StyleTTS2Manager::tokenize(const std::string& text,
                                                                            MultilingualG2PLanguage language) {
    requireInitialized();
    std::string phonemes = StyleTTS2Phonemizer::phonemize(text, language, StyleTTS2G2P::of(english_, multilingual_));
    const StyleTTS2Vocab vocab = modelStore_->vocab();
    std::vector<std::int32_t> ids = vocab.encode(phonemes);
    return {std::move(phonemes), std::move(ids)};
}

} // namespace sonexa
