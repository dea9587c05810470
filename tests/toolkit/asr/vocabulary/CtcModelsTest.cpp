#include "toolkit/asr/vocabulary/CtcModels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/ml/AsrModelsError.h"

namespace sonexa {
namespace {

using Vocabulary = std::map<std::int64_t, std::string>;

TEST(CtcModelsTest, ModelsExistOnlyWithAllThreeFilesInTheFolderItself) {
    testsupport::TempDir dir;
    const auto folder = dir / "parakeet-ctc-110m-coreml";
    std::filesystem::create_directories(folder / "MelSpectrogram.mlmodelc");
    std::filesystem::create_directories(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    testsupport::writeFile(dir / "vocab.json", "{}");  // the parent does not count
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    testsupport::writeFile(folder / "vocab.json", "{}");
    EXPECT_TRUE(CtcModels::modelsExist(folder));
    std::filesystem::remove_all(folder / "AudioEncoder.mlmodelc");
    EXPECT_FALSE(CtcModels::modelsExist(folder));
}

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
    testsupport::writeFile(dir / "vocab.json", "{ broken");
    EXPECT_THROW(CtcModels::loadVocabulary(dir.path()), nlohmann::json::parse_error);
}

TEST(CtcModelsTest, MissingVocabularyIsModelNotFound) {
    testsupport::TempDir dir;
    try {
        CtcModels::loadVocabulary(dir.path());
        FAIL() << "loaded a missing vocabulary";
    } catch (const AsrModelsError& e) {
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(e.message(), "vocab.json");
        EXPECT_EQ(e.location(), dir / "vocab.json");
    }
}

TEST(CtcModelsTest, DefaultFoldersFollowTheVariant) {
    testsupport::ScopedEnv data("XDG_DATA_HOME", "/tmp/parlora-data");
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m),
              std::filesystem::path("/tmp/parlora-data/Sonexa/Models/parakeet-ctc-110m-coreml"));
    EXPECT_EQ(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc06b),
              std::filesystem::path("/tmp/parlora-data/Sonexa/Models/parakeet-ctc-0.6b-coreml"));
}

} // namespace
} // namespace sonexa
