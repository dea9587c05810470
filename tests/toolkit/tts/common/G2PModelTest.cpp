#include <gtest/gtest.h>

#include <fstream>

#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/tts/common/G2PModel.h"

namespace fs = std::filesystem;
using namespace sonexa;
using Phonemes = std::vector<std::string>;

namespace {

const fs::path kG2PModels = testsupport::testModelsDir() / "tts-foundation";

// A home folder whose synthesis cache holds the grapheme-to-phoneme files.
class G2PModelTest : public ::testing::Test {
protected:
    fs::path folder() const { return home_.path() / ".cache" / "sonexa" / "Models" / "kokoro"; }
    void install(const std::string& vocabulary = {}) {
        fs::create_directories(folder());
        for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
            fs::copy(kG2PModels / name, folder() / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        if (vocabulary.empty())
            fs::copy_file(kG2PModels / "g2p_vocab.json", folder() / "g2p_vocab.json", fs::copy_options::overwrite_existing);
        else
            testsupport::writeFile(folder() / "g2p_vocab.json", vocabulary);
    }
    std::string loadError(G2PModel& model) {
        try {
            model.ensureModelsLoaded();
        } catch (const G2PModel::G2PModelError& error) {
            return error.what();
        }
        return "no error";
    }

    testsupport::TempDir home_;
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnv noCi_{"CI", std::nullopt};
};

} // namespace

TEST_F(G2PModelTest, SpellsAWordThroughTheVocabulary) {
    install();
    testsupport::ScopedLogSink sink;
    G2PModel model;
    EXPECT_EQ(model.phonemize("cat"), (Phonemes{"C", "A", "T"}));
    EXPECT_TRUE(sink->contains("Loaded G2P vocab (26 graphemes, 27 phonemes)"));
    EXPECT_TRUE(sink->contains("Loaded G2P CoreML models"));
    EXPECT_EQ(model.inputIds("cat"), (std::vector<std::int32_t>{1, 6, 4, 23, 2}));
    // Upper case is not in the vocabulary: the unknown id goes in, and this decoder never ends.
    EXPECT_EQ(model.inputIds("Cat"), (std::vector<std::int32_t>{1, 3, 4, 23, 2}));
    EXPECT_EQ(model.phonemize("Cat"), Phonemes(64, "A"));
    // The empty word is [start, end]: the decoder ends at once and nothing is decoded.
    EXPECT_EQ(model.inputIds(""), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(model.phonemize(""), std::nullopt);
}

TEST_F(G2PModelTest, VocabularyEntriesAndTokenIds) {
    // Two-letter keys are dropped, a letter with a combining accent is one character, "007" is id 7,
    // and the end id moves to 5: "b" (id 5) ends decoding before anything is kept.
    install(R"({"grapheme_to_id": {"a": 4, "b": 5, "ab": 9, "e\u0301": 6, "": 8},
                "id_to_phoneme": {"4": "x", "007": "y", "x1": "z", "6": "\u00E9"},
                "eos_token_id": 5, "bos_token_id": "not a number"})");
    G2PModel model;
    model.ensureModelsLoaded();
    EXPECT_EQ(model.inputIds("ae\u0301"), (std::vector<std::int32_t>{1, 4, 6, 5}));
    EXPECT_EQ(model.phonemize("ae\u0301"), (Phonemes{"x", "\u00E9"}));
    EXPECT_EQ(model.phonemize("ba"), std::nullopt);
}

// The model answers for the folder it was loaded from: with the synthesis cache in another home, the
// next use loads that home's files (and a home without them fails) instead of keeping the first.
TEST_F(G2PModelTest, ALoadedModelIsReplacedWhenTheCacheFolderChanges) {
    install();
    G2PModel model;
    model.ensureModelsLoaded();
    EXPECT_EQ(model.inputIds("cat"), (std::vector<std::int32_t>{1, 6, 4, 23, 2}));
    {
        testsupport::TempDir otherHome;
        testsupport::ScopedEnv elsewhere("HOME", otherHome.path().string());
        EXPECT_NE(loadError(model), "no error") << "a home without the files has no model";
        EXPECT_EQ(model.inputIds("cat"), (std::vector<std::int32_t>{1, 3, 3, 3, 2})) << "no vocabulary of the first home is kept";
        const fs::path otherFolder = otherHome.path() / ".cache" / "sonexa" / "Models" / "kokoro";
        fs::create_directories(otherFolder);
        for (const char* name : {"G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc"})
            fs::copy(kG2PModels / name, otherFolder / name, fs::copy_options::recursive);
        testsupport::writeFile(otherFolder / "g2p_vocab.json",
                               R"({"grapheme_to_id": {"c": 11, "a": 12, "t": 13}, "id_to_phoneme": {"11": "K"}})");
        model.ensureModelsLoaded();
        EXPECT_EQ(model.inputIds("cat"), (std::vector<std::int32_t>{1, 11, 12, 13, 2}));
    }
    model.ensureModelsLoaded();
    EXPECT_EQ(model.inputIds("cat"), (std::vector<std::int32_t>{1, 6, 4, 23, 2})) << "back in the first home";
}

TEST_F(G2PModelTest, LoadFailuresSayWhatIsMissing) {
    {
        G2PModel model;
        EXPECT_EQ(loadError(model), "Failed to load G2P g2p_vocab.json: g2p_vocab.json not found at " +
                                        (folder() / "g2p_vocab.json").string());
        EXPECT_THROW(model.phonemize("cat"), G2PModel::G2PModelError);
    }
    for (const char* shape : {"[1]", R"({"grapheme_to_id": {"a": "4"}, "id_to_phoneme": {}})",
                              R"({"grapheme_to_id": {}, "id_to_phoneme": {"4": 4}})", R"({"id_to_phoneme": {}})"}) {
        fs::create_directories(folder());
        testsupport::writeFile(folder() / "g2p_vocab.json", shape);
        G2PModel model;
        EXPECT_EQ(loadError(model), "Failed to load G2P g2p_vocab.json: invalid JSON structure") << shape;
    }
    testsupport::writeFile(folder() / "g2p_vocab.json", "{not json");
    G2PModel broken;
    EXPECT_THROW(broken.ensureModelsLoaded(), std::exception);

    fs::copy_file(kG2PModels / "g2p_vocab.json", folder() / "g2p_vocab.json", fs::copy_options::overwrite_existing);
    G2PModel model;
    EXPECT_EQ(loadError(model), "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at " +
                                    (folder() / "G2PEncoder.mlmodelc").string());
    install();
    EXPECT_EQ(model.phonemize("ab"), (Phonemes{"A", "B"})); // the next call loads everything
}

TEST_F(G2PModelTest, InCiAMissingModelGivesNoPronunciation) {
    testsupport::ScopedEnv ci("CI", "");
    testsupport::ScopedLogSink sink;
    G2PModel model;
    EXPECT_EQ(model.phonemize("cat"), std::nullopt);
    EXPECT_TRUE(sink->contains("G2P unavailable in CI, returning nil for word: cat"));
    // Explicit loading still reports the error.
    EXPECT_THROW(model.ensureModelsLoaded(), G2PModel::G2PModelError);
}

TEST_F(G2PModelTest, DecoderInputsAreWhatTheModelExpects) {
    // The decoder answers with a marker when positions, mask or start id are off; a long word shows
    // the inputs stay right at every length.
    install();
    G2PModel model;
    const std::string word = "thequickbrownfoxjumpsoverthelazydog";
    Phonemes expected;
    for (const char c : word) expected.push_back(std::string(1, static_cast<char>(c - 'a' + 'A')));
    EXPECT_EQ(model.phonemize(word), expected);
}

TEST(G2PModelErrorTest, Descriptions) {
    EXPECT_STREQ(G2PModel::G2PModelError::encoderPredictionFailed().what(), "G2P encoder prediction failed.");
    EXPECT_STREQ(G2PModel::G2PModelError::decoderPredictionFailed().what(), "G2P decoder prediction failed.");
    EXPECT_STREQ(G2PModel::G2PModelError::modelLoadFailed("x").what(), "Failed to load G2P CoreML model: x");
    EXPECT_EQ(&G2PModel::shared(), &G2PModel::shared());
}
