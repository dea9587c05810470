/*
 * Checks language detection on sample arrays and on audio files, with scripted models that answer
 * according to the tone they hear. The engines are built unloaded, so the first detection has to
 * load the models itself. Empty audio and English-only models must fail with their own kind of
 * error.
 */
#include "EngineFixtures.h"

#include "engine/core/WhisperError.h"
#include "platform/audio/WavWriter.h"

using namespace auralex;
namespace fs = std::filesystem;

namespace {

std::unique_ptr<Auralex> engineOn(const fs::path& folder, bool load) {
    AuralexConfig config = testsupport::quietConfig();
    config.modelFolder = folder.string();
    config.load = load;
    return std::make_unique<Auralex>(config);
}

} // namespace

TEST(EngineLanguage, ScriptedLanguageFromSamplesAndFiles) {
    testsupport::TempDir root;
    testsupport::assembleScriptedModelFolder(root.path() / "models");
    auto engine = engineOn(root.path() / "models", false);

    // Unloaded models are loaded first; a short array is padded to the window.
    std::vector<float> samples(10 * 16000, 0.0f);
    // Only the first two seconds carry the tone; the rest of the ten seconds stays silent.
    testsupport::addTone(samples, testsupport::rowHello, 0, 2);
    const auto [language, probabilities] = engine->detectLanguageInSamples(samples);
    EXPECT_EQ(engine->modelState(), vantor::ModelState::loaded);
    EXPECT_EQ(language, "de");
    ASSERT_TRUE(probabilities.count("de"));
    // The reported language must be the most probable one: no other entry may exceed the log
    // probability of "de".
    for (const auto& [code, logProbability] : probabilities) EXPECT_LE(logProbability, probabilities.at("de")) << code;

    // A 90-second file is judged on its first 30 s.
    std::vector<float> long_(90 * 16000, 0.0f);
    testsupport::addTone(long_, testsupport::rowGoodBye, 0, 90);
    const fs::path wav = root.path() / "long.wav";
    platform::WavWriter::writeFile(wav, long_.data(), long_.size(), 16000, 1);
    EXPECT_EQ(engine->detectLanguage(wav.string()).first, "de");
    EXPECT_ANY_THROW(engine->detectLanguage((root.path() / "missing.wav").string()));

    try {
        // Empty input is refused, not padded to a silent window.
        engine->detectLanguageInSamples({});
        ADD_FAILURE() << "empty audio judged";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::transcriptionFailed);
        EXPECT_EQ(error.message(), "Audio samples are nil");
    }
}

TEST(EngineLanguage, EnglishOnlyModelsRefuseAtOnce) {
    testsupport::TempDir root;
    testsupport::assembleEnglishModelFolder(root.path() / "english");
    auto engine = engineOn(root.path() / "english", false);
    try {
        // The samples are empty on purpose. The error is about the model and not about missing
        // audio, which shows that the model is checked first.
        engine->detectLanguageInSamples({});
        ADD_FAILURE() << "an English-only model detected a language";
    } catch (const WhisperError& error) {
        EXPECT_EQ(error.kind(), WhisperError::Kind::decodingFailed);
        EXPECT_EQ(error.message(), "Language detection not supported for this model");
    }
    // An unloaded engine starts as tiny, so baseEn shows that the models were loaded before the
    // refusal.
    EXPECT_EQ(engine->modelVariant(), ModelVariant::baseEn);
}
