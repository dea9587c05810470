/*
 * Checks the life cycle of an engine's models: construction, prewarming, loading, unloading,
 * changing the folder and failed loads. Each test assembles model folders in a temporary
 * directory, drives one or more engines through these steps and compares the recorded state
 * changes, the log order, the timings and what each stage still holds. The tests also fix who
 * decides on the tokenizer and the model variant: a tokenizer set by the caller outlasts every
 * load, and a configuration beside the models outranks what the models themselves suggest.
 */
#include "EngineFixtures.h"

#include "engine/core/BPETokenizer.h"
#include "engine/core/WhisperError.h"
#include "engine/core/audio/EnergyVAD.h"
#include "engine/core/WhisperTokenizerWrapper.h"
#include "engine/core/audio/AudioProcessor.h"
#include "engine/core/models/AudioEncoder.h"
#include "engine/core/models/FeatureExtractor.h"
#include "engine/decoding/SegmentSeeker.h"
#include "engine/decoding/TextDecoder.h"
#include "tests/support/HubFiles.h"

#include <fstream>

using namespace auralex;
using vantor::ModelState;
namespace fs = std::filesystem;

namespace {

using StateChange = std::pair<std::optional<ModelState>, ModelState>;

// The cast to a reference throws if the engine holds another kind of tokenizer, and the engine
// must already have one, since the pointer is dereferenced unchecked.
std::optional<fs::path> tokenizerFolderOf(const Auralex& engine) {
    return dynamic_cast<const WhisperTokenizerWrapper&>(*engine.tokenizer()).tokenizerFolder();
}

// Gives every test a fresh scripted model folder and a list for the state changes. The engines
// that are watched write into this list, so a test with several cases has to clear it between
// them.
class EngineModels : public ::testing::Test {
protected:
    void SetUp() override { testsupport::assembleScriptedModelFolder(scripted); }

    // `load` is false unless a test says otherwise, so engines start unloaded and the test chooses
    // the moment of loading. With nullopt the engine decides for itself, and a given folder makes
    // it load during construction.
    std::unique_ptr<Auralex> engineOn(const fs::path& folder, std::optional<bool> load = false) {
        AuralexConfig config = testsupport::quietConfig();
        config.modelFolder = folder.string();
        config.load = load;
        return std::make_unique<Auralex>(config);
    }
    // Records every state change of the engine.
    void watch(Auralex& engine) {
        // Installed after construction, so a load done by the constructor is not in the list: an
        // engine built loaded reports its first change from `loaded`.
        engine.setModelStateCallback([this](std::optional<ModelState> from, ModelState to) { changes.emplace_back(from, to); });
    }

    // Must stay declared before `scripted`, whose initializer asks it for the path; members are
    // initialised in the order of declaration.
    testsupport::TempDir root;
    fs::path scripted = root.path() / "scripted";
    std::vector<StateChange> changes;
};

} // namespace

TEST(EngineConstruction, DefaultsWithoutStagesOrModels) {
    const Auralex engine(testsupport::quietConfig());
    // The casts on these lines give null for a missing stage as well as for one of another class,
    // so each line checks both that the stage exists and that it is the default one.
    EXPECT_NE(dynamic_cast<AudioProcessor*>(engine.audioProcessor().get()), nullptr);
    EXPECT_NE(dynamic_cast<FeatureExtractor*>(engine.featureExtractor().get()), nullptr);
    EXPECT_NE(dynamic_cast<AudioEncoder*>(engine.audioEncoder().get()), nullptr);
    EXPECT_NE(dynamic_cast<TextDecoder*>(engine.textDecoder().get()), nullptr);
    EXPECT_NE(dynamic_cast<SegmentSeeker*>(engine.segmentSeeker().get()), nullptr);
    EXPECT_EQ(engine.tokenizer(), nullptr);
    EXPECT_EQ(engine.voiceActivityDetector(), nullptr);
    EXPECT_EQ(engine.modelState(), ModelState::unloaded);
    // A starting value only: with nothing loaded there is no model to recognise. Loading the
    // scripted models turns it into base.
    EXPECT_EQ(engine.modelVariant(), ModelVariant::tiny);
    EXPECT_EQ(engine.modelCompute(), ModelComputeOptions{});
    EXPECT_EQ(engine.audioInputConfig(), AudioInputConfig{});
    EXPECT_EQ(engine.modelFolder(), std::nullopt);
    EXPECT_EQ(engine.currentTimings(), TranscriptionTimings{});
    EXPECT_EQ(engine.progress()->childCount(), 0u);
}

TEST(EngineConstruction, GivenStagesFoldersAndLogLevel) {
    struct Case {
        std::optional<fs::path> tokenizerFolder, downloadBase, expected;
    };
    // An explicit tokenizer folder wins over the download base, the download base serves when none
    // is given, and without either the engine has no folder.
    for (const Case& c : std::vector<Case>{{"/t", "/d", "/t"}, {std::nullopt, "/d", "/d"}, {std::nullopt, std::nullopt, std::nullopt}}) {
        AuralexConfig config = testsupport::quietConfig();
        config.tokenizerFolder = c.tokenizerFolder;
        config.downloadBase = c.downloadBase;
        EXPECT_EQ(Auralex(config).tokenizerFolder(), c.expected);
    }

    AuralexConfig config = testsupport::quietConfig();
    config.textDecoder = std::make_shared<TextDecoder>();
    config.logitsFilters = std::vector<std::shared_ptr<LogitsFiltering>>{};
    config.computeOptions = ModelComputeOptions(platform::MLComputeUnits::cpuOnly, platform::MLComputeUnits::cpuOnly,
                                                platform::MLComputeUnits::cpuOnly, platform::MLComputeUnits::cpuOnly);
    config.audioInputConfig = AudioInputConfig{AudioInputConfig::SpecificChannel{1}};
    config.voiceActivityDetector = std::make_shared<EnergyVAD>();
    // Without `verbose` the log level below has no effect: the shared logger ends at none although
    // debug is asked for. The second engine, with `verbose` set, gets debug.
    config.verbose = false;
    config.logLevel = vantor::Logging::LogLevel::debug;
    Auralex engine(config);
    EXPECT_EQ(engine.textDecoder(), config.textDecoder);
    EXPECT_EQ(engine.modelCompute(), *config.computeOptions);
    EXPECT_EQ(engine.audioInputConfig(), *config.audioInputConfig);
    EXPECT_EQ(engine.voiceActivityDetector(), config.voiceActivityDetector);
    EXPECT_EQ(vantor::Logging::shared().logLevel(), vantor::Logging::LogLevel::none);
    config.verbose = true;
    Auralex verbose(config);
    EXPECT_EQ(vantor::Logging::shared().logLevel(), vantor::Logging::LogLevel::debug);
    // The logger is shared by the whole process, so the level is put back here; otherwise the
    // tests that run later would inherit debug output.
    vantor::Logging::shared().setLogLevel(vantor::Logging::LogLevel::none);

    // The decoder always decodes with the engine's tokenizer.
    const auto tokenizer = std::make_shared<WhisperTokenizerWrapper>(
        BPETokenizer::load(testsupport::testModels() / "engine-decoding" / "scripted"));
    // Set on the engine only; the check below reads it back from the decoder, the same object that
    // the configuration handed in.
    engine.setTokenizer(tokenizer);
    EXPECT_EQ(engine.textDecoder()->tokenizer(), tokenizer);
}

TEST_F(EngineModels, ConstructionLoadsWhenAFolderIsGivenAndLoadIsUnset) {
    EXPECT_EQ(engineOn(scripted, std::nullopt)->modelState(), ModelState::loaded);
    EXPECT_EQ(engineOn(scripted, false)->modelState(), ModelState::unloaded);

    // Prewarming and loading can both be asked for in one construction. They leave the same final
    // state as loading alone, so only the log can show that both ran and in which order.
    testsupport::EngineLogLines log;
    AuralexConfig config = testsupport::quietConfig();
    config.modelFolder = scripted.string();
    config.prewarm = true;
    config.load = true;
    config.verbose = true;
    config.logLevel = vantor::Logging::LogLevel::info;
    const Auralex engine(config);
    EXPECT_EQ(engine.modelState(), ModelState::loaded);
    const auto prewarming = log.position("Prewarming models...");
    const auto loading = log.position("Loading models...");
    // Both positions are optional and are dereferenced below, so a missing line has to end the
    // test here.
    ASSERT_TRUE(prewarming && loading);
    EXPECT_LT(*prewarming, *loading);
}

TEST_F(EngineModels, LoadingRunsMelPrefillDecoderEncoderAndRecognisesTheModel) {
    auto engine = engineOn(scripted);
    watch(*engine);
    testsupport::EngineLogLines log;
    engine->loadModels();
    EXPECT_EQ(changes, (std::vector<StateChange>{{ModelState::unloaded, ModelState::loading}, {ModelState::loading, ModelState::loaded}}));
    // The order is part of the contract: the feature extractor comes first and the encoder last,
    // with the prefill data ahead of the decoder.
    EXPECT_TRUE(log.inOrder({"Loading feature extractor", "Loading text decoder prefill data", "Loading text decoder",
                             "Loading audio encoder"}));
    EXPECT_EQ(log.startingWith("Loaded models for whisper size: base in ").size(), 1u);
    // The variant comes from the loaded models; before loading it was tiny.
    EXPECT_EQ(engine->modelVariant(), ModelVariant::base);
    EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
    ASSERT_NE(engine->tokenizer(), nullptr);
    EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer());
    EXPECT_EQ(tokenizerFolderOf(*engine), scripted);
    EXPECT_NE(engine->textDecoder()->prefillData(), nullptr);
    const TranscriptionTimings timings = engine->currentTimings();
    EXPECT_GT(timings.decoderLoadTime, 0);
    EXPECT_GT(timings.encoderLoadTime, 0);
    // The stages load one after the other, so the total can't be smaller than the sum of its
    // parts. Loads that ran side by side would break this.
    EXPECT_GE(timings.modelLoading, timings.decoderLoadTime + timings.encoderLoadTime);

    // Clearing the state also resets the timings, the load times just checked included.
    engine->clearState();
    EXPECT_EQ(engine->currentTimings(), TranscriptionTimings{});
}

TEST_F(EngineModels, PrewarmingKeepsNoModelAndNoTokenizer) {
    auto engine = engineOn(scripted);
    watch(*engine);
    engine->prewarmModels();
    EXPECT_EQ(changes, (std::vector<StateChange>{{ModelState::unloaded, ModelState::prewarming},
                                                 {ModelState::prewarming, ModelState::prewarmed}}));
    EXPECT_EQ(engine->tokenizer(), nullptr);
    // These casts are to references and throw for a stage that is no WhisperMLModel, so a null
    // model here really means that the stage let go of it.
    EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine->textDecoder()).model(), nullptr);
    EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine->audioEncoder()).model(), nullptr);
    EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine->featureExtractor()).model(), nullptr);
    const TranscriptionTimings timings = engine->currentTimings();
    // Time spent on the decoder while prewarming counts as specialization, not as loading, so its
    // load time stays at exactly 0 until a real load.
    EXPECT_GT(timings.decoderSpecializationTime, 0);
    EXPECT_EQ(timings.decoderLoadTime, 0);
    EXPECT_GT(timings.prewarmLoadTime, 0);

    engine->loadModels();
    // The total carries the earlier prewarming along and does not start again from zero.
    EXPECT_GE(engine->currentTimings().modelLoading, timings.prewarmLoadTime);
}

TEST_F(EngineModels, UnloadFreesTheModelsAndKeepsTheTokenizer) {
    // Loaded during construction and watched only afterwards, so the list starts with the change
    // to `unloading`.
    auto engine = engineOn(scripted, true);
    const auto tokenizer = engine->tokenizer();
    watch(*engine);
    engine->unloadModels();
    EXPECT_EQ(changes, (std::vector<StateChange>{{ModelState::loaded, ModelState::unloading},
                                                 {ModelState::unloading, ModelState::unloaded}}));
    EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine->textDecoder()).model(), nullptr);
    EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine->audioEncoder()).model(), nullptr);
    EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine->featureExtractor()).model(), nullptr);
    EXPECT_EQ(engine->textDecoder()->prefillData(), nullptr);
    // Compares pointers: the engine must keep the very same object, not an equal one read again.
    EXPECT_EQ(engine->tokenizer(), tokenizer);

    // The same folder again: the tokenizer fits and stays.
    engine->loadModels();
    EXPECT_EQ(engine->tokenizer(), tokenizer);
}

TEST_F(EngineModels, ModelsOfAnotherSizeBringTheirOwnTokenizerAndVariant) {
    const fs::path english = root.path() / "english";
    testsupport::assembleEnglishModelFolder(english);
    auto engine = engineOn(scripted, true);
    ASSERT_EQ(engine->modelVariant(), ModelVariant::base);
    // Unloading keeps the tokenizer, so the next load meets one that belongs to the other
    // vocabulary and has to replace it. Setting the folder only points the engine elsewhere; the
    // models change in `loadModels`.
    engine->unloadModels();
    engine->setModelFolder(english);
    engine->loadModels();
    EXPECT_EQ(engine->modelVariant(), ModelVariant::baseEn);
    EXPECT_FALSE(engine->textDecoder()->isModelMultilingual());
    EXPECT_EQ(tokenizerFolderOf(*engine), english);
    EXPECT_EQ(engine->textDecoder()->tokenizer(), engine->tokenizer());

    // A tokenizer the caller set stays, whatever is loaded; the multilingual flag follows the model.
    const auto own = std::make_shared<WhisperTokenizerWrapper>(BPETokenizer::load(scripted), root.path() / "own");
    engine->setTokenizer(own);
    engine->setModelFolder(scripted);
    engine->loadModels();
    EXPECT_EQ(engine->tokenizer(), own);
    EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
}

// A converted model's encoder output is the decoder's stacked cross-attention width, not the model's
// width; the checkpoint's configuration beside the models names the size and the languages.
TEST_F(EngineModels, TheCheckpointConfigurationNamesTheSizeAndTheLanguages) {
    // Starts as the English folder that the test above recognises as baseEn. Only the files copied
    // below change, so the answer tinyEn can come from nowhere but the configuration.
    const fs::path english = root.path() / "tiny.en";
    testsupport::assembleEnglishModelFolder(english);
    // Without `overwrite_existing` the copy would throw for a file that the assembled folder
    // already has.
    for (const char* file : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
        fs::copy_file(testsupport::tinyEnglishHubFiles() / file, english / file, fs::copy_options::overwrite_existing);
    }
    auto englishEngine = engineOn(english, true);
    EXPECT_EQ(englishEngine->modelVariant(), ModelVariant::tinyEn);
    EXPECT_FALSE(englishEngine->textDecoder()->isModelMultilingual());
    // The control tokens come from the published vocabulary found beside the models.
    const SpecialTokens special = englishEngine->tokenizer()->specialTokens();
    // These ids are those of the English-only vocabulary. It has 51864 entries instead of 51865
    // and no separate multilingual numbering: its start of transcript is 50257, where the
    // multilingual one is 50258.
    EXPECT_EQ(special.noSpeechToken, 50361);
    EXPECT_EQ(special.timeTokenBegin, 50363);
    EXPECT_EQ(special.startOfTranscriptToken, 50257);

    struct Case {
        const char* name;
        std::string config; // empty: no config.json
        ModelVariant expected;
    };
    // The models are the same in all three cases, so only the configuration makes the difference:
    // a d_model of 768 turns base into small, while a vocabulary size alone names no size and
    // leaves base.
    const Case cases[] = {
        {"multilingual small", R"({"d_model": 768, "vocab_size": 51865, "decoder_layers": 12})", ModelVariant::small},
        // Folders converted before the configuration was kept, or with one that names no
        // published size, are recognised from the models as before.
        {"no configuration", "", ModelVariant::base},
        {"configuration without a size", R"({"vocab_size": 51865})", ModelVariant::base},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root.path() / c.name;
        testsupport::assembleScriptedModelFolder(folder);
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the engine reads it.
        if (!c.config.empty()) std::ofstream(folder / "config.json") << c.config;
        auto engine = engineOn(folder);
        testsupport::EngineLogLines log;
        engine->loadModels();
        EXPECT_EQ(engine->modelVariant(), c.expected);
        EXPECT_TRUE(engine->textDecoder()->isModelMultilingual());
        EXPECT_EQ(log.startingWith("Loaded models for whisper size: " + toString(c.expected) + " in ").size(), 1u);
    }
}

TEST_F(EngineModels, FailedLoadsReportAndReturnToUnloaded) {
    const fs::path packaged = root.path() / "packaged";
    testsupport::assembleScriptedModelFolder(packaged);
    // The prefill data is optional: the load below succeeds without it and leaves `prefillData`
    // null.
    fs::remove_all(packaged / "TextDecoderContextPrefill.mlmodelc");
    const fs::path packageFile = packaged / "TextDecoder.mlpackage/Data/com.apple.CoreML/model.mlmodel";
    fs::create_directories(packageFile.parent_path());
    // Moves the compiled decoder to the place where a package keeps its model, leaving no
    // "TextDecoder.mlmodelc" behind. The load can then succeed only by way of the package. The
    // parent folders must exist first, as `rename` does not create them.
    fs::rename(packaged / "TextDecoder.mlmodelc", packageFile);
    auto packagedEngine = engineOn(packaged, true);
    EXPECT_EQ(packagedEngine->modelState(), ModelState::loaded);
    EXPECT_EQ(packagedEngine->textDecoder()->prefillData(), nullptr);

    const fs::path noMelNoEncoder = root.path() / "incomplete";
    testsupport::assembleScriptedModelFolder(noMelNoEncoder);
    // Two required models are missing, but the expected message names only this one, the first in
    // the loading order.
    fs::remove_all(noMelNoEncoder / "MelSpectrogram.mlmodelc");
    fs::remove_all(noMelNoEncoder / "AudioEncoder.mlmodelc");
    const fs::path broken = root.path() / "broken";
    testsupport::assembleScriptedModelFolder(broken);
    // The decoder is loaded after the feature extractor, so this folder fails halfway, with one
    // model already in memory. That gives the check for a released feature extractor at the end of
    // the loop something to prove.
    testsupport::writeFile(broken / "TextDecoder.mlmodelc" / "weights" / "weight.bin", "not a model");

    struct Case {
        const char* name;
        std::optional<fs::path> folder;
        std::optional<std::string> message; // absent: the stage's own error
    };
    const std::vector<Case> cases = {
        {"no folder", std::nullopt, "Model folder is not set."},
        {"required models missing", noMelNoEncoder,
         "Model file not found at " + (noMelNoEncoder / "MelSpectrogram.mlmodelc").string()},
        {"decoder that does not load", broken, std::nullopt},
    };
    for (const Case& c : cases) {
        AuralexConfig config = testsupport::quietConfig();
        Auralex engine(config);
        engine.setModelFolder(c.folder);
        watch(engine);
        // The list belongs to the fixture and still holds the changes of the previous case.
        changes.clear();
        try {
            engine.loadModels();
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const WhisperError& error) {
            // Reached only for the engine's own errors. The case without a message expects some
            // other exception, and the assertion also guards the dereference two lines below.
            ASSERT_TRUE(c.message) << c.name << ": " << error.what();
            EXPECT_EQ(error.kind(), WhisperError::Kind::modelsUnavailable) << c.name;
            EXPECT_EQ(error.message(), *c.message) << c.name;
        } catch (const std::exception& error) {
            EXPECT_FALSE(c.message) << c.name << ": " << error.what();
        }
        // A failed load goes straight from `loading` to `unloaded`; it reports no `unloading` on
        // the way.
        EXPECT_EQ(changes, (std::vector<StateChange>{{ModelState::unloaded, ModelState::loading},
                                                     {ModelState::loading, ModelState::unloaded}}))
            << c.name;
        EXPECT_EQ(dynamic_cast<WhisperMLModel&>(*engine.featureExtractor()).model(), nullptr) << c.name;
        EXPECT_EQ(engine.tokenizer(), nullptr) << c.name;
    }
}
