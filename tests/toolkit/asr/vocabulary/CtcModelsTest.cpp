/*
 * Checks how a CTC model folder is recognised, downloaded and loaded. Plain tests build small
 * folders by hand for the existence check, the vocabulary parser and the default paths. Repository
 * tests run against a local fake server: they download into the default folder, load from there,
 * then reuse or replace what is on disk, with the request count showing whether the server was
 * asked. Direct tests edit their own copy of the generated pair and load it without a server. Both
 * model-loading groups share expectLoaded as their measure of a complete load.
 */
#include "toolkit/asr/vocabulary/CtcModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CtcPairFixtures.h"
#include "platform/ml/MLError.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/ml/AsrModelsError.h"

namespace sonexa {
namespace {

using Vocabulary = std::map<std::int64_t, std::string>;

TEST(CtcModelsTest, ModelsExistOnlyWithAllThreeFilesInTheFolderItself) {
    testsupport::TempDir dir;
    const auto folder = dir / "parakeet-ctc-110m-coreml";
    // Empty directories are enough here: the check looks for the entries by name and does not open
    // the models.
    std::filesystem::create_directories(folder / "MelSpectrogram.mlmodelc");
    std::filesystem::create_directories(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    testsupport::writeFile(dir / "vocab.json", "{}");  // the parent does not count
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    testsupport::writeFile(folder / "vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    // Removing one entry from a complete folder shows that the encoder is required too, not just
    // the vocabulary added last.
    std::filesystem::remove_all(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
}

// A key counts only if the whole string is a signed integer, so "+3" becomes 3 while "1.5", " 4"
// and "5 " are dropped one by one. A document of the wrong shape is treated differently: an array,
// or a map with a single non-string value, gives an empty vocabulary instead of a partial one or
// an error.
TEST(CtcModelsTest, VocabularyKeepsIntegerKeysOfStringMaps) {
    testsupport::TempDir dir;
    struct Case {
        std::string json;
        Vocabulary expected;
    };
    const std::vector<Case> cases = {
        {R"({"0": "<unk>", "x": "skip", "2": "\u2581a"})", {{0, "<unk>"}, {2, "\u2581a"}}},
        {R"({"-1": "neg", "+3": "plus", "1.5": "no", " 4": "no", "5 ": "no", "": "no", "-": "no"})",
         {{-1, "neg"}, {3, "plus"}}},
        {R"(["a", "b"])", {}},
        {R"({"0": "a", "1": 2})", {}},
    };
    for (const Case& c : cases) {
        testsupport::writeFile(dir / "vocab.json", c.json);
        EXPECT_EQ(CtcModels::loadVocabulary(dir.path()), c.expected) << c.json;
    }
    // Text that is not JSON at all throws, unlike valid JSON of an unexpected shape.
    testsupport::writeFile(dir / "vocab.json", "{ broken");
    EXPECT_THROW(CtcModels::loadVocabulary(dir.path()), nlohmann::json::parse_error);
}

TEST(CtcModelsTest, MissingVocabularyIsModelNotFound) {
    testsupport::TempDir dir;
    try {
        CtcModels::loadVocabulary(dir.path());
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below sees errors of the loader only.
        FAIL() << "loaded a missing vocabulary";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        // The message carries the bare file name, the location the full path.
        EXPECT_EQ(e.message(), "vocab.json");
        EXPECT_EQ(e.location(), dir / "vocab.json");
    }
}

// The folder is built from XDG_DATA_HOME, a fixed Sonexa/Models part and the repository's folder
// name, so two variants never share a folder.
TEST(CtcModelsTest, DefaultFoldersFollowTheVariant) {
    testsupport::ScopedEnv data("XDG_DATA_HOME", "/tmp/parlora-data");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
              std::filesystem::path("/tmp/parlora-data/Sonexa/Models/parakeet-ctc-110m-coreml"));
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              std::filesystem::path("/tmp/parlora-data/Sonexa/Models/parakeet-ctc-0.6b-coreml"));
}

} // namespace
} // namespace sonexa

namespace sonexa {
namespace {

namespace fs = std::filesystem;

// Must equal the variant's display name, since the expected log lines are put together from it.
const std::string kDisplayName = "Parakeet CTC 110M (hybrid)";

// Shared check for every successful load of the 110M variant; tokens is the expected vocabulary
// size, 1024 for the generated pair and 0 where a test has replaced the file.
void expectLoaded(const CtcModels& models, std::size_t tokens) {
    // Guards the dereferences below. A failed ASSERT leaves only this helper, so the calling test
    // carries on.
    ASSERT_TRUE(models.melSpectrogram && models.encoder);
    EXPECT_TRUE(models.melSpectrogram->modelDescription().inputDescriptionsByName.count("audio"));
    EXPECT_TRUE(models.encoder->modelDescription().outputDescriptionsByName.count("ctc_head_raw_output"));
    EXPECT_EQ(models.configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models.vocabulary.size(), tokens);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);
}

using CtcModelsRepositoryTest = ctctest::RepositoryTest;

// Three stages share one folder and one server: a cold download, a warm reuse and a forced
// download. Their order matters, because each stage starts from the files and the request count
// the one before left behind.
TEST_F(CtcModelsRepositoryTest, DownloadsOnceAndLoadsWarmFromTheDefaultFolder) {
    const fs::path folder = CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m);
    testsupport::ScopedLogSink log;
    const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
    expectLoaded(models, 1024);
    // Under the fixture's rule token 3 + 16 k belongs to tone k, so tone 11 is token 179.
    EXPECT_EQ(models.vocabulary.at(3 + 16 * 11), "k");
    // tokenizer.json is fetched as well, although modelsExist is satisfied without it.
    for (const char* name : {"MelSpectrogram.mlmodelc/coremldata.bin", "AudioEncoder.mlmodelc/weights/weight.bin",
                             "vocab.json", "tokenizer.json"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(log->contains("Preparing CTC models (" + kDisplayName + ") at: " + folder.string()));
    EXPECT_TRUE(log->contains("Successfully downloaded CTC models (" + kDisplayName + ")"));
    EXPECT_TRUE(log->contains("Loading CTC models (" + kDisplayName + ") from: " + folder.string()));
    EXPECT_TRUE(log->contains("Successfully loaded CTC models (" + kDisplayName + ") and vocabulary"));
    const std::size_t fetched = requests();
    // Without at least one counted request, the equality after the warm loads would prove nothing.
    EXPECT_GT(fetched, 0u);

    // Warm: the preparing line, the present line, nothing fetched.
    testsupport::ScopedLogSink warm;
    EXPECT_EQ(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false), folder);
    EXPECT_TRUE(warm->contains("CTC models already present at: " + folder.string()));
    expectLoaded(CtcModels::load(folder, CtcModelVariant::ctc110m), 1024);
    expectLoaded(CtcModels::loadFromDirectory(folder, CtcModelVariant::ctc110m), 1024);
    EXPECT_EQ(requests(), fetched);

    // Forced: whatever was there goes first, then everything is fetched again.
    testsupport::writeFile(folder / "stale.txt", "old");
    EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    EXPECT_GT(requests(), fetched);
}

// The array replaces vocab.json after the download. Loading keeps the edited file, because the
// folder still has all three entries, and a vocabulary of 0 tokens is logged, not reported as an
// error.
TEST_F(CtcModelsRepositoryTest, AVocabularyOfAnotherShapeLoadsEmpty) {
    const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false);
    testsupport::writeFile(folder / "vocab.json", R"(["a", "b"])");
    testsupport::ScopedLogSink log;
    expectLoaded(CtcModels::load(folder, CtcModelVariant::ctc110m), 0);
    EXPECT_TRUE(log->contains("Loaded CTC vocabulary with 0 tokens from " + (folder / "vocab.json").string()));
}

TEST_F(CtcModelsRepositoryTest, ARepositoryFailureReachesTheCaller) {
    // The rule matches every path, so the download fails at its first request.
    server->addRule({"*", 500, "json", -1, 0});
    EXPECT_THROW(CtcModels::download(std::nullopt, CtcModelVariant::ctc110m, false), std::exception);
    EXPECT_FALSE(CtcModels::modelsExist(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m)));
}

class CtcModelsDirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies the pair so that tests can delete and move files without touching the shared
        // original; without the recursive option the contents of the model folders would be left
        // out.
        fs::copy(ctctest::kPairFolder, folder, fs::copy_options::recursive);
    }
    testsupport::TempDir dir;
    // Declared after dir because its initializer uses dir, and members are initialized in
    // declaration order.
    fs::path folder = dir / "pair";
};

TEST_F(CtcModelsDirectTest, LoadsBothFoldersAsTheyAre) {
    testsupport::ScopedLogSink log;
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    expectLoaded(models, 1024);
    // The two plain literals are wrapped in std::string because a braced list in a range-for needs
    // elements of one type.
    for (const std::string& line :
         {"Loading CTC models directly from: " + folder.string(),
          "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string(),
          "Loaded AudioEncoder directly from: " + (folder / "AudioEncoder.mlmodelc").string(),
          std::string("CTC models loaded with computeUnits: cpuAndNeuralEngine"),
          std::string("Successfully loaded CTC models directly (1024 vocab tokens)")})
        EXPECT_TRUE(log->contains(line)) << line;
}

TEST_F(CtcModelsDirectTest, MissingFoldersAreModelNotFound) {
    // Nothing is restored between rounds, so in the second round both folders are missing. The
    // error then names MelSpectrogram, which shows that the mel model comes first.
    for (const char* name : {"AudioEncoder", "MelSpectrogram"}) {
        const fs::path url = folder / (std::string(name) + ".mlmodelc");
        fs::remove_all(url);
        // A new sink for each round; otherwise the mel line logged in the first round would still
        // be found in the second.
        testsupport::ScopedLogSink log;
        try {
            CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
            // ADD_FAILURE, unlike FAIL, lets the loop go on to the other folder.
            ADD_FAILURE() << "loaded without " << name;
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
            EXPECT_EQ(error.message(), name);
            EXPECT_EQ(error.location(), url);
        }
        // Without the encoder, the mel model was loaded before the error.
        EXPECT_EQ(log->contains("Loaded MelSpectrogram directly from: "), std::string(name) == "AudioEncoder");
    }
}

TEST_F(CtcModelsDirectTest, AFolderThatNeedsCompilingIsCompiledAndLoaded) {
    // The mel folder holds the model as a package, which only loads after compilation.
    const fs::path mel = folder / "MelSpectrogram.mlmodelc";
    const fs::path data = mel / "Data" / "com.apple.CoreML";
    // Creating the nested weights folder also creates its parents, which the two renames need as
    // targets.
    fs::create_directories(data / "weights");
    fs::rename(mel / "coremldata.bin", data / "model.mlmodel");
    fs::rename(mel / "weights" / "weight.bin", data / "weights" / "weight.bin");
    // Only the emptied folder is left of the old layout; the weights themselves were moved out
    // just before.
    fs::remove_all(mel / "weights");
    testsupport::ScopedLogSink log;
    const CtcModels models = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);
    expectLoaded(models, 1024);
    EXPECT_TRUE(log->contains("Direct load failed, attempting compilation..."));
    EXPECT_FALSE(log->contains("Loaded MelSpectrogram directly from: "));
    EXPECT_TRUE(log->contains("Loaded AudioEncoder directly from: "));
    // The compiled copy lives in a temporary folder that is gone once the model is loaded.
    EXPECT_NE(models.melSpectrogram->modelURL().parent_path(), folder);
    // modelURL still reports where the model was loaded from, even though that path no longer
    // exists.
    EXPECT_FALSE(fs::exists(models.melSpectrogram->modelURL()));

    // A folder that neither loads nor compiles fails with the compiler's error.
    fs::remove(data / "model.mlmodel");
    // The mel folder itself still exists, so this is not the modelNotFound case of the test above.
    EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), platform::MLError);
}

} // namespace
} // namespace sonexa
