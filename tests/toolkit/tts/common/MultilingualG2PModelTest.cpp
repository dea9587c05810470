/*
 * Checks the path from a word to its phoneme characters: a language tag and the word become byte
 * ids, the models run on them, and the ids that come back are turned into UTF-8 characters. The
 * language table and the id conversions are tested without models. The fixture tests point HOME at
 * a temporary folder, copy models into the cache there when they need them, and check loading,
 * reloading and failures.
 */
#include <gtest/gtest.h>

#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/MultilingualG2PModel.h"

namespace fs = std::filesystem;
using namespace sonexa;
using Characters = std::vector<std::string>;
using L = MultilingualG2PLanguage;

namespace {

const fs::path kMultilingualModels = testsupport::testModelsDir() / "tts-foundation";

// Each test starts with an empty home. Nothing is installed by the fixture itself, so a test that
// needs models calls install() first, and the missing-model test can do without.
class MultilingualG2PModelTest : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / ".cache" / "sonexa" / "Models" / "kokoro"; }
    void install() {
        // The copies below need the parent folder to exist. Each model is itself a folder, hence
        // the recursive option.
        fs::create_directories(folder());
        for (const char* name : {"MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
            fs::copy(kMultilingualModels / name, folder() / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    // Must stay declared before homeVariable_, whose initializer reads home_.path(); members are
    // built in declaration order.
    testsupport::TempDir home_;
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    // With CI set, phonemize() answers nullopt for missing models instead of throwing, so the
    // variable is cleared to get the same result on a build server.
    testsupport::ScopedEnv noCi_{"CI", std::nullopt};
};

} // namespace

TEST(MultilingualG2PLanguageTest, CodesVoicesAndTags) {
    EXPECT_EQ(MultilingualG2PLanguages::allCases().size(), 9u);
    EXPECT_EQ(MultilingualG2PLanguages::allCases().front(), L::americanEnglish);
    EXPECT_EQ(MultilingualG2PLanguages::rawValue(L::brazilianPortuguese), "por-bz");
    EXPECT_EQ(MultilingualG2PLanguages::fromRawValue("eng-us"), L::americanEnglish);
    // The lookup is exact: neither upper case nor a shortened code is accepted.
    EXPECT_EQ(MultilingualG2PLanguages::fromRawValue("ENG-US"), std::nullopt);
    EXPECT_EQ(MultilingualG2PLanguages::fromRawValue("en"), std::nullopt);
    // The first letter alone does not decide: "ax" starts like "af_heart" yet has no language. An
    // unknown letter, an upper case one and names that are too short give nullopt too.
    const std::pair<const char*, std::optional<L>> voices[] = {
        {"af_heart", L::americanEnglish}, {"jf_alpha", L::japanese}, {"zm_yunxi", L::mandarinChinese},
        {"bm_lewis", L::britishEnglish},  {"xf_a", std::nullopt},    {"Af_heart", std::nullopt},
        {"ax", std::nullopt},             {"a", std::nullopt},       {"", std::nullopt}};
    for (const auto& [voice, language] : voices) EXPECT_EQ(MultilingualG2PLanguages::forVoice(voice), language) << voice;
    EXPECT_EQ(MultilingualG2PLanguages::promptPrefix(L::americanEnglish), "<eng-us>: ");
}

TEST(MultilingualG2PModelIdsTest, BytesAfterTheTagAndBack) {
    // An id is the byte value plus 3: '<' is 60 and becomes 63, the closing space is 32 and
    // becomes 35. An empty word leaves just the tag "<spa>: ", with no end id after it.
    EXPECT_EQ(MultilingualG2PModel::inputIds("", L::spanish), (std::vector<std::int32_t>{63, 118, 115, 100, 65, 61, 35}));
    const auto accented = MultilingualG2PModel::inputIds("\u00E9", L::french);
    // The accented letter is the two bytes 195 and 169, so the word adds two ids, not one.
    EXPECT_EQ(std::vector<std::int32_t>(accented.end() - 2, accented.end()), (std::vector<std::int32_t>{198, 172}));
    EXPECT_EQ(MultilingualG2PModel::charactersOf({35, 100, 35, 101}), (Characters{"a", "b"}));
    // A lone space gives an empty list, which differs from the nullopt for ids that hold no bytes
    // at all.
    EXPECT_EQ(MultilingualG2PModel::charactersOf({35}), Characters{});
    // Ids that stand for no byte are skipped: 0 and 2 lie below the offset of 3, and 259 would be
    // byte 256.
    EXPECT_EQ(MultilingualG2PModel::charactersOf({100, 259, 2, 0, 101}), (Characters{"a", "b"}));
    // This is byte 0x80, which cannot start a UTF-8 character, so the whole result is refused.
    EXPECT_EQ(MultilingualG2PModel::charactersOf({0x80 + 3}), std::nullopt);
    EXPECT_EQ(MultilingualG2PModel::charactersOf({0, 2}), std::nullopt);
    // Id 13 is byte 10, the line break. It is kept, unlike the space.
    EXPECT_EQ(MultilingualG2PModel::charactersOf({198, 172, 13}), (Characters{"\u00E9", "\n"}));
}

TEST_F(MultilingualG2PModelTest, DecodesTheEchoedBytes) {
    install();
    testsupport::ScopedLogSink sink;
    MultilingualG2PModel model;
    EXPECT_EQ(model.phonemize("bonjour", L::french), (Characters{"b", "o", "n", "j", "o", "u", "r"}));
    EXPECT_TRUE(sink->contains("Loaded multilingual G2P CoreML models from " + folder().string()));
    EXPECT_EQ(model.phonemize(" a b", L::spanish), (Characters{"a", "b"}));
    EXPECT_EQ(model.phonemize(" ", L::spanish), Characters{});
    EXPECT_EQ(model.phonemize("", L::spanish), std::nullopt);
    EXPECT_EQ(model.phonemize("a~b", L::italian), (Characters{"a", "b"}));      // id 259 is skipped
    EXPECT_EQ(model.phonemize("\x80", L::italian), std::nullopt);                // a lone continuation byte
    EXPECT_EQ(model.phonemize("\u00E9t\u00E9", L::french), (Characters{"\u00E9", "t", "\u00E9"}));
    EXPECT_EQ(model.phonemize("x|", L::hindi), Characters(128, "a"));            // never ends: 128 runs
}

// The models answer for the folder they were loaded from: with the synthesis cache in another home,
// that home's models are loaded (here there are none, so the use fails) instead of the first ones.
TEST_F(MultilingualG2PModelTest, LoadedModelsAreReplacedWhenTheCacheFolderChanges) {
    install();
    testsupport::ScopedLogSink sink;
    MultilingualG2PModel model;
    // The sink above must exist before this first load, or the count at the end would miss it.
    EXPECT_EQ(model.phonemize("si", L::spanish), (Characters{"s", "i"}));
    {
        testsupport::TempDir otherHome;
        testsupport::ScopedEnv elsewhere("HOME", otherHome.path().string());
        EXPECT_THROW(model.ensureModelsLoaded(), MultilingualG2PError);
        // A second use after the failed load must fail as well, which shows that the first home's
        // models are not used as a fallback.
        EXPECT_THROW(model.phonemize("si", L::spanish), MultilingualG2PError);
    }
    EXPECT_EQ(model.phonemize("si", L::spanish), (Characters{"s", "i"})) << "the first home's models load again";
    // One load at the start and one after the return; the failed attempts in the other home add
    // none for this folder.
    EXPECT_EQ(sink->count("Loaded multilingual G2P CoreML models from " + folder().string()), 2u);
}

TEST_F(MultilingualG2PModelTest, MissingModelsFailOrInCiGiveNothing) {
    // The same object goes through all the stages below, so an earlier failure must not block a
    // later attempt.
    MultilingualG2PModel model;
    try {
        model.phonemize("hola", L::spanish);
        ADD_FAILURE() << "no error";
    } catch (const MultilingualG2PError& error) {
        EXPECT_EQ(error.kind(), MultilingualG2PError::Kind::modelLoadFailed);
        EXPECT_EQ(std::string(error.what()), "Failed to load multilingual G2P CoreML model: MultilingualG2PEncoder.mlmodelc not found at " +
                                                 (folder() / "MultilingualG2PEncoder.mlmodelc").string());
    }
    {
        testsupport::ScopedEnv ci("CI", "1");
        testsupport::ScopedLogSink sink;
        EXPECT_EQ(model.phonemize("hola", L::spanish), std::nullopt);
        EXPECT_TRUE(sink->contains("Multilingual G2P unavailable in CI, returning nil for word: hola"));
    }
    fs::create_directories(folder());
    // Only the encoder is copied, so that loading gets past it and reports the decoder.
    fs::copy(kMultilingualModels / "MultilingualG2PEncoder.mlmodelc", folder() / "MultilingualG2PEncoder.mlmodelc", fs::copy_options::recursive);
    try {
        model.ensureModelsLoaded();
        ADD_FAILURE() << "no error";
    } catch (const MultilingualG2PError& error) {
        EXPECT_NE(std::string(error.what()).find("MultilingualG2PDecoder.mlmodelc not found at "), std::string::npos);
    }
    EXPECT_STREQ(MultilingualG2PError::encoderPredictionFailed().what(), "Multilingual G2P encoder prediction failed.");
    EXPECT_STREQ(MultilingualG2PError::decoderPredictionFailed().what(), "Multilingual G2P decoder prediction failed.");
}
