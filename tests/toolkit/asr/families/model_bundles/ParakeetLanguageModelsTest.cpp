/*
 * Tests how the files of a Mandarin CTC model bundle are named, found, downloaded and loaded. The
 * first group works without a server on name lists, folder checks and vocabulary parsing. The
 * second uses a fixture with its own model repository and an empty target folder for each test,
 * and reads the server's request counters to tell a real download from a reuse of files. Log lines
 * and the file names of the loaded models show which encoder was picked.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tests/toolkit/asr/families/ModelRepositoryFixture.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/families/mandarin_ctc/CtcZhCnConfig.h"
#include "toolkit/shared/ml/AsrModelsError.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

const std::string kRepository = "Tidewell/parakeet-ctc-0.6b-zh-cn-coreml";

// The stream closes at the end of the statement and truncates on opening, so one vocabulary file
// can be rewritten and read again within a test.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Repository and folder are ordinary members, so each test has its own server with its own
// counters. Tests that expect a count of exactly 0 depend on that.
class ParakeetLanguageModelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running without a server.
        if (!repository_.started()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    }
    // Not created in advance, so a test decides for itself whether the folder exists before the
    // download.
    fs::path bundleFolder() const { return root_.path() / "parakeet-ctc-zh-cn"; }

    testsupport::FamilyRepository repository_;
    testsupport::TempDir root_;
};

} // namespace

// The flag picks the encoder, and the second part of the pair is the label that later appears in
// the log. The two name lists differ in order: loading puts the encoder between preprocessor and
// decoder, while downloading lists the encoders after the decoder.
TEST(ParakeetBundleTest, EncoderChoiceAndRequestedFiles) {
    const auto bundle = CtcZhCnModels::description();
    EXPECT_EQ(parakeet_bundle::chosenEncoder(bundle, true),
              (std::pair<std::string, std::string>{"Encoder-v2-int8.mlmodelc", "int8"}));
    EXPECT_EQ(parakeet_bundle::chosenEncoder(bundle, false),
              (std::pair<std::string, std::string>{"Encoder-v1-fp32.mlmodelc", "fp32"}));
    EXPECT_EQ(parakeet_bundle::loadNames(bundle, true),
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc"}));
    EXPECT_EQ(parakeet_bundle::loadNames(bundle, false),
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc"}));
    EXPECT_EQ(parakeet_bundle::downloadNames(bundle, true, false),
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v2-int8.mlmodelc"}));
    // With the last flag set both encoders are requested, the chosen one first.
    EXPECT_EQ(parakeet_bundle::downloadNames(bundle, false, true),
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v1-fp32.mlmodelc",
                                        "Encoder-v2-int8.mlmodelc"}));

    // A bundle with one encoder and a joint.
    auto single = bundle;
    // Without int8 support and without an fp32 name, just one encoder file is left, and its label
    // is "default". Asking for both then lists that file once, not twice, and the joint comes
    // last.
    single.supportsInt8Encoder = false;
    single.fp32EncoderFileName.reset();
    single.jointFileName = "Joint.mlmodelc";
    EXPECT_EQ(parakeet_bundle::chosenEncoder(single, false).second, "default");
    EXPECT_EQ(parakeet_bundle::downloadNames(single, false, true),
              (std::vector<std::string>{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v2-int8.mlmodelc",
                                        "Joint.mlmodelc"}));

    // Fixes the defaults that load uses when the caller passes no configuration.
    const auto configuration = CtcZhCnModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

// Each case starts from the full set and leaves out up to two names; an empty string leaves out
// nothing. Either encoder may be missing but not both, and each of the other three files is
// required.
TEST(ParakeetBundleTest, ModelsExistNeedsOneEncoderAndTheVocabulary) {
    const std::vector<std::string> all{"Preprocessor.mlmodelc", "Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc",
                                       "Decoder.mlmodelc", "vocab.json"};
    struct Case {
        std::string without1, without2;
        bool exists;
    };
    for (const auto& c : std::vector<Case>{{"", "", true},
                                           {"vocab.json", "", false},
                                           {"Encoder-v2-int8.mlmodelc", "", true},
                                           {"Encoder-v1-fp32.mlmodelc", "", true},
                                           {"Encoder-v2-int8.mlmodelc", "Encoder-v1-fp32.mlmodelc", false},
                                           {"Decoder.mlmodelc", "", false},
                                           {"Preprocessor.mlmodelc", "", false}}) {
        testsupport::TempDir folder;
        // Even vocab.json is created as a folder here, so the check looks at existence and not at
        // content.
        for (const auto& name : all)
            if (name != c.without1 && name != c.without2) fs::create_directories(folder / name);
        EXPECT_EQ(CtcZhCnModels::modelsExist(folder.path()), c.exists) << c.without1 << " " << c.without2;
    }
}

TEST(ParakeetBundleTest, VocabularyForms) {
    testsupport::TempDir folder;
    // A missing file is a different kind of error from one that cannot be parsed, and it also
    // carries the full path.
    try {
        CtcZhCnModels::loadVocabulary(folder.path());
        FAIL() << "no error";
    } catch (const AsrModelsError& error) {
        EXPECT_EQ(error.kind(), AsrModelsError::Kind::modelNotFound);
        EXPECT_EQ(error.message(), "vocab.json");
        EXPECT_EQ(error.location(), folder / "vocab.json");
    }
    // In the array form the position is the id, so "▁b" gets 1.
    write(folder / "vocab.json", R"(["a", "▁b", "c"])");
    EXPECT_EQ(CtcZhCnModels::loadVocabulary(folder.path()), (ParakeetVocabulary{{0, "a"}, {1, "▁b"}, {2, "c"}}));
    // In the object form the key is the id. "-2" is accepted, and "five" is skipped because it is
    // not a number.
    write(folder / "vocab.json", R"({"5": "five", "five": "x", "-2": "m"})");
    EXPECT_EQ(CtcZhCnModels::loadVocabulary(folder.path()), (ParakeetVocabulary{{5, "five"}, {-2, "m"}}));
    // Four ways to fail with the same message: a bare number, text that is not JSON, and an array
    // and an object that each hold a value that is not a string. One such value rejects the whole
    // file instead of being skipped.
    for (const char* bad : {"42", "not json", R"(["a", 1])", R"({"1": 2})"}) {
        write(folder / "vocab.json", bad);
        try {
            CtcZhCnModels::loadVocabulary(folder.path());
            // Does not leave the function, so the remaining inputs are still tried.
            ADD_FAILURE() << bad << " was accepted";
        } catch (const AsrModelsError& error) {
            EXPECT_EQ(error.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_STREQ(error.what(), "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
        }
    }
}

TEST_F(ParakeetLanguageModelsTest, DownloadsOnceAndLoadsTheChosenEncoder) {
    testsupport::ScopedLogSink sink;
    EXPECT_EQ(CtcZhCnModels::download(bundleFolder(), true, false, false), bundleFolder());
    EXPECT_TRUE(sink->contains("Preparing CTC zh-CN models at: " + bundleFolder().string()));
    EXPECT_TRUE(sink->contains("Successfully downloaded CTC zh-CN models"));
    EXPECT_TRUE(CtcZhCnModels::modelsExist(bundleFolder()));
    // Keeps the count after the first download. The second call must leave it unchanged, which
    // shows that no file was fetched again.
    const int files = repository_.server().stats()["files"];
    EXPECT_GT(files, 0);

    EXPECT_EQ(CtcZhCnModels::download(bundleFolder(), true, false, false), bundleFolder());
    EXPECT_TRUE(sink->contains("CTC zh-CN models already present at: " + bundleFolder().string()));
    EXPECT_EQ(repository_.server().stats()["files"], files);

    // Called without a configuration, so the returned bundle must carry the default one with the
    // neural engine.
    const auto int8 = CtcZhCnModels::load(bundleFolder(), true);
    EXPECT_EQ(int8.encoder->modelURL().filename(), "Encoder-v2-int8.mlmodelc");
    EXPECT_EQ(int8.preprocessor->modelURL().filename(), "Preprocessor.mlmodelc");
    EXPECT_EQ(int8.decoder->modelURL().filename(), "Decoder.mlmodelc");
    // This bundle has no joint model, so the pointer stays empty.
    EXPECT_FALSE(int8.joint);
    // The blank follows the 7000 regular ids. The generated vocabulary names just 10 tokens, so
    // the blank id cannot be taken from its size.
    EXPECT_EQ(int8.blankId, 7000);
    EXPECT_EQ(int8.vocabulary.at(100), "▁你好");
    EXPECT_EQ(int8.configuration.computeUnits, platform::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(sink->contains("Loading CTC zh-CN models from: " + bundleFolder().string()));
    EXPECT_TRUE(sink->contains("Loaded preprocessor, encoder (int8), decoder"));
    EXPECT_TRUE(sink->contains("Successfully loaded CTC zh-CN models with 10 tokens"));
    EXPECT_TRUE(sink->contains("Loaded CTC zh-CN vocabulary with 10 tokens from " + (bundleFolder() / "vocab.json").string()));

    platform::MLModelConfiguration cpu;
    cpu.computeUnits = platform::MLComputeUnits::cpuOnly;
    // The download above asked for the int8 encoder alone; loading with false must still end up
    // with the fp32 one. The configuration passed in replaces the default and is returned with the
    // bundle.
    const auto fp32 = CtcZhCnModels::load(bundleFolder(), false, cpu);
    EXPECT_EQ(fp32.encoder->modelURL().filename(), "Encoder-v1-fp32.mlmodelc");
    EXPECT_EQ(fp32.configuration.computeUnits, platform::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(sink->contains("Loaded preprocessor, encoder (fp32), decoder"));
}

TEST_F(ParakeetLanguageModelsTest, ForcedDownloadReplacesTheFolderAndDefaultFolderIsUsed) {
    fs::create_directories(bundleFolder());
    // A leftover that no download would write, so its disappearance proves that the folder was
    // cleared and not merely filled up.
    write(bundleFolder() / "stale.txt", "old");
    // The flags choose fp32, ask for both encoders and force a new download.
    CtcZhCnModels::download(bundleFolder(), false, true, true);
    EXPECT_FALSE(fs::exists(bundleFolder() / "stale.txt"));
    EXPECT_TRUE(fs::exists(bundleFolder() / "Encoder-v1-fp32.mlmodelc"));
    EXPECT_TRUE(fs::exists(bundleFolder() / "Encoder-v2-int8.mlmodelc"));

    testsupport::TempDir data;
    // Points the default location into a temporary folder. Declared after data, it is destroyed
    // first, so the variable is restored before the folder is removed.
    testsupport::ScopedEnv home("XDG_DATA_HOME", data.path().string());
    const auto expected = data.path() / "Sonexa" / "Models" / "parakeet-ctc-zh-cn";
    EXPECT_EQ(CtcZhCnModels::defaultCacheDirectory(), expected);
    // With no folder given, download and load must agree on the default directory; the next two
    // checks look at the files and at the path of the loaded encoder.
    const auto bundle = CtcZhCnModels::downloadAndLoad(std::nullopt, true);
    EXPECT_TRUE(CtcZhCnModels::modelsExist(expected));
    EXPECT_EQ(bundle.encoder->modelURL().parent_path(), expected);
}

TEST_F(ParakeetLanguageModelsTest, OnlyTheFp32EncoderCountsAsPresentAndLoadingFetchesTheOther) {
    fs::create_directories(bundleFolder());
    // Copied straight from the repository's folder on disk, so filling the target makes no request
    // and the counter is still 0.
    const auto source = repository_.repository(kRepository);
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder-v1-fp32.mlmodelc", "Decoder.mlmodelc", "vocab.json"})
        fs::copy(source / name, bundleFolder() / name, fs::copy_options::recursive);
    EXPECT_TRUE(CtcZhCnModels::modelsExist(bundleFolder()));
    // One encoder counts as complete, so the call returns at once although int8 was asked for and
    // is absent. A finished download is therefore no proof that the wanted encoder is there.
    EXPECT_EQ(CtcZhCnModels::download(bundleFolder(), true, false, false), bundleFolder());
    EXPECT_EQ(repository_.server().stats()["total"], 0);
    // Loading closes that gap: it needs the int8 encoder by name and fetches it, which the file
    // counter then shows.
    const auto loaded = CtcZhCnModels::load(bundleFolder(), true);
    EXPECT_EQ(loaded.encoder->modelURL().filename(), "Encoder-v2-int8.mlmodelc");
    EXPECT_GT(repository_.server().stats()["files"], 0);
}
