/*
 * Checks how a model family is described, found on disk, downloaded and loaded. The plain tests
 * compare fixed facts or work on small folders they build themselves, with no network. The
 * repository tests start a server on the loopback address for each test and send both downloads
 * and the default cache into a fresh data folder. The server counts its requests, and that count
 * is how they tell a real download from one answered by files already present.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "TranscriberModels.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/offline/AsrModels.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/ml/AsrModelsError.h"

namespace fs = std::filesystem;
using namespace sonexa;
using platform::MLComputeUnits;

namespace {

// Evaluated before main, so it takes effect ahead of the first download; SetUp asserts the result,
// which cannot be done here.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

AsrModelsError modelsErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AsrModelsError& error) {
        return error;
    }
    ADD_FAILURE() << "no AsrModelsError";
    return AsrModelsError::loadingFailed("none");
}

// The generated sets served as the model repository, with the models root in a fresh data folder.
class AsrModelsRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        testsupport::FakeRepositoryServer::Options options;
        options.root = asrtest::kRepositories;
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // Comes after a successful start, so that later downloads go to a server that is
        // listening.
        ModelRegistry::setBaseURL(server->baseURL());
    }
    void TearDown() override {
        ModelRegistry::resetBaseURL();
        // gtest calls TearDown even when SetUp stopped at its first assertion, and then no server
        // has been created.
        if (server) server->stop();
    }
    // The count only grows while the server runs, so tests note it and compare it later instead of
    // resetting it.
    std::size_t requests() const { return server->stats()["requests"].size(); }

    testsupport::TempDir data;
    // Declared after the folder whose path it uses. Being a member, it is in force before SetUp
    // and until the fixture is destroyed, so the default cache directory cannot fall into the
    // user's own data folder.
    testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
    testsupport::ScopedEnv noToken{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};

} // namespace

TEST(AsrModelsTest, FamilyFacts) {
    struct Case {
        AsrModelVersion version;
        const char* name;
        const char* repository;
        const char* folder;
        std::int64_t layers, blank, hidden;
        const char *decoder, *joint, *vocabulary;
    };
    const Case cases[] = {
        {AsrModelVersion::v2, "v2", "Tidewell/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2", 2, 1024, 1024,
         "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::v3, "v3", "Tidewell/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3", 2, 8192, 1024,
         "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::tdtCtc110m, "tdtCtc110m", "Tidewell/parakeet-tdt-ctc-110m-coreml", "parakeet-tdt-ctc-110m", 1,
         1024, 512, "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::ctcZhCn, "ctcZhCn", "Tidewell/parakeet-ctc-0.6b-zh-cn-coreml", "parakeet-ctc-zh-cn", 2, 7000,
         1024, "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
        {AsrModelVersion::tdtJa, "tdtJa", "Tidewell/parakeet-0.6b-ja-coreml", "parakeet-ja", 2, 3072, 1024,
         "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toString(c.version), c.name);
        EXPECT_EQ(AsrModelVersions::repo(c.version).rawValue(), c.repository);
        EXPECT_EQ(AsrModelVersions::repo(c.version).folderName(), c.folder);
        EXPECT_EQ(AsrModelVersions::decoderLayers(c.version), c.layers);
        EXPECT_EQ(AsrModelVersions::blankId(c.version), c.blank);
        EXPECT_EQ(AsrModelVersions::encoderHiddenSize(c.version), c.hidden);
        EXPECT_EQ(AsrModelVersions::hasFusedEncoder(c.version), c.version == AsrModelVersion::tdtCtc110m);
        EXPECT_EQ(AsrModelVersions::isCtcOnly(c.version), c.version == AsrModelVersion::ctcZhCn);
        // The decoder and joint file names are not compared for the CTC-only family, so those two
        // entries in its row have no effect.
        if (c.version != AsrModelVersion::ctcZhCn) {
            EXPECT_EQ(AsrModelVersions::decoderFile(c.version), c.decoder);
            EXPECT_EQ(AsrModelVersions::jointFile(c.version), c.joint);
        }
        EXPECT_EQ(AsrModelVersions::vocabularyFile(c.version), c.vocabulary);
    }
    EXPECT_EQ(AsrModels::requiredModelNames(), (std::set<std::string>{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                                                      "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    platform::MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::all;
    // The fused family has its encoder inside the preprocessor, so there is one entry and it gets
    // the compute units that were asked for. With a separate encoder, as for tdtJa, the
    // preprocessor is held to the CPU and the encoder gets those units instead.
    EXPECT_EQ(AsrModels::modelSpecs(configuration, AsrModelVersion::tdtCtc110m),
              (std::vector<AsrModels::ModelSpec>{{"Preprocessor.mlmodelc", MLComputeUnits::all}}));
    EXPECT_EQ(AsrModels::modelSpecs(configuration, AsrModelVersion::tdtJa),
              (std::vector<AsrModels::ModelSpec>{{"Preprocessor.mlmodelc", MLComputeUnits::cpuOnly},
                                                 {"Encoder.mlmodelc", MLComputeUnits::all}}));
    EXPECT_EQ(computeUnitsName(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // 7 stands for a value without a name of its own; it must give readable text with the number
    // in it and not fail.
    EXPECT_EQ(computeUnitsName(static_cast<MLComputeUnits>(7)), "unknown(7)");
}

TEST(AsrModelsTest, ComputeUnitsFollowTheCiVariable) {
    {
        // The block ends the life of this setting before the next one begins, so the second half
        // really runs with the variable absent.
        testsupport::ScopedEnv ci("CI", "");
        EXPECT_EQ(AsrModels::defaultConfiguration(false).computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_FALSE(AsrModels::defaultConfiguration(false).allowLowPrecisionAccumulationOnGPU);
    }
    testsupport::ScopedEnv noCi("CI", std::nullopt);
    EXPECT_EQ(AsrModels::defaultConfiguration(true).computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(AsrModels::defaultConfiguration(true).allowLowPrecisionAccumulationOnGPU);
}

TEST(AsrModelsTest, VersionDetectionAndExistence) {
    struct Case {
        const char* path;
        AsrModelVersion version;
    };
    // A path that names no family falls back to v3, and letter case is ignored. Where the path
    // holds two family names, v2 in the parent and tdtCtc110m in the last folder, the answer is
    // tdtCtc110m.
    for (const Case& c : {Case{"/models/whatever", AsrModelVersion::v3}, Case{"/m/PARAKEET-JA", AsrModelVersion::tdtJa},
                          Case{"/m/parakeet-tdt-0.6b-v2/parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m},
                          Case{"/m/Parakeet-TDT-0.6b-v2", AsrModelVersion::v2}})
        EXPECT_EQ(AsrModels::detectVersion(c.path), c.version) << c.path;

    testsupport::TempDir base;
    const fs::path ja = base / "parakeet-ja";
    // Empty directories are enough, because the check looks only at whether the names exist and
    // does not open the models.
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc"})
        fs::create_directories(ja / name);
    // This is the vocabulary name of the other families; for tdtJa it does not count, and the set
    // stays incomplete until vocab.json is there.
    testsupport::writeFile(ja / "parakeet_vocab.json", "[]");
    EXPECT_FALSE(AsrModels::modelsExist(ja, AsrModelVersion::tdtJa));
    testsupport::writeFile(ja / "vocab.json", "{}");
    EXPECT_TRUE(AsrModels::modelsExist(ja, AsrModelVersion::tdtJa));
    // Without a version the family is taken from the path, and the trailing slash must not hide
    // the folder name.
    EXPECT_TRUE(AsrModels::modelsExist(base / "parakeet-ja/"));
    // Any directory inside the base names the same family folder.
    EXPECT_TRUE(AsrModels::modelsExist(base / "custom", AsrModelVersion::tdtJa));
    fs::remove(ja / "vocab.json");
    EXPECT_FALSE(AsrModels::modelsExist(ja, AsrModelVersion::tdtJa));
}

TEST(AsrModelsTest, VocabularyForms) {
    testsupport::TempDir base;
    const fs::path folder = base / "parakeet-tdt-0.6b-v3";
    fs::create_directories(folder);
    const fs::path file = folder / "parakeet_vocab.json";
    // In the array form the position is the token identifier, so "c" becomes 2.
    testsupport::writeFile(file, R"(["a", "▁b", "c"])");
    EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v3), (AsrVocabulary{{0, "a"}, {1, "▁b"}, {2, "c"}}));
    // In the object form the key is the identifier and must be an integer as a whole: "x" and "5 "
    // with its trailing space are skipped, while "-4" is accepted.
    testsupport::writeFile(file, R"({"0": "a", "x": "skip", "2": "c", "-4": "d", "5 ": "e"})");
    EXPECT_EQ(AsrModels::loadVocabulary(folder, AsrModelVersion::v3), (AsrVocabulary{{0, "a"}, {2, "c"}, {-4, "d"}}));
    struct Failure {
        const char* contents;
        const char* message;
    };
    // A value that is not a string rejects the entire file, unlike a bad key, which costs only its
    // entry. Valid JSON of the wrong shape and text that is not JSON give different messages.
    for (const Failure& f : {Failure{"[1, 2]", "Failed to load ASR models: Vocabulary file has unexpected format"},
                             Failure{R"({"0": 1})", "Failed to load ASR models: Vocabulary file has unexpected format"},
                             Failure{"\"text\"", "Failed to load ASR models: Vocabulary file has unexpected format"},
                             Failure{"not json", "Failed to load ASR models: Vocabulary parsing failed"}}) {
        testsupport::writeFile(file, f.contents);
        EXPECT_STREQ(modelsErrorOf([&] { AsrModels::loadVocabulary(folder, AsrModelVersion::v3); }).what(), f.message);
    }
    fs::remove(file);
    // An absent file has an error kind of its own, which carries the full path that was looked
    // for.
    const AsrModelsError missing = modelsErrorOf([&] { AsrModels::loadVocabulary(folder, AsrModelVersion::v3); });
    EXPECT_EQ(missing.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(missing.location(), file);
}

TEST_F(AsrModelsRepositoryTest, DownloadsOnceAndLoadsWarm) {
    const fs::path folder = AsrModels::defaultCacheDirectory(AsrModelVersion::v3);
    EXPECT_EQ(folder, data.path() / "Sonexa" / "Models" / "parakeet-tdt-0.6b-v3");
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::v3));

    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3), folder);
    for (const char* name : {"Preprocessor.mlmodelc/coremldata.bin", "Encoder.mlmodelc/weights/weight.bin",
                             "Decoder.mlmodelc/coremldata.bin", "JointDecisionv3.mlmodelc/coremldata.bin",
                             "parakeet_vocab.json"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::v3));
    // The baseline for all later comparisons. It is taken after the validity check, so the
    // following calls have to manage with no further request.
    const std::size_t fetched = requests();
    EXPECT_GT(fetched, 0u);

    testsupport::ScopedLogSink log;
    EXPECT_EQ(AsrModels::download(std::nullopt, false, AsrModelVersion::v3), folder);
    EXPECT_TRUE(log->contains("ASR models already present at: " + folder.string()));
    const AsrModels models = AsrModels::loadFromCache(std::nullopt, AsrModelVersion::v3);
    // Covers both calls above: neither the repeated download nor loading from the cache may
    // contact the server once the files are there.
    EXPECT_EQ(requests(), fetched);
    EXPECT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);
    // A CTC head is not part of the v3 set, so its absence is normal here.
    EXPECT_FALSE(models.ctcHead);
    EXPECT_EQ(models.configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(models.vocabulary.at(asrtest::toneToken(5)), "▁привет");
    EXPECT_TRUE(log->contains("Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"));
    EXPECT_TRUE(log->contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));

    // Forcing removes the folder and fetches every file again.
    fs::remove_all(folder / "Encoder.mlmodelc");
    testsupport::writeFile(folder / "stale.txt", "old");
    AsrModels::download(std::nullopt, true, AsrModelVersion::v3);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_TRUE(fs::exists(folder / "Encoder.mlmodelc" / "coremldata.bin"));
    // A lower bound: the forced download has to make at least as many requests as everything
    // before the baseline.
    EXPECT_GE(requests(), 2 * fetched);
}

TEST_F(AsrModelsRepositoryTest, ChineseCtcSetIsRefusedBeforeAnyRequest) {
    EXPECT_STREQ(modelsErrorOf([] { AsrModels::download(std::nullopt, false, AsrModelVersion::ctcZhCn); }).what(),
                 "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its dedicated model "
                 "class (e.g., CtcZhCnModels)");
    // This folder was never created, yet the message is about the CTC-only family, so the version
    // is tested before the disk is looked at.
    EXPECT_STREQ(modelsErrorOf([&] { AsrModels::load(data / "parakeet-ctc-zh-cn", std::nullopt, AsrModelVersion::ctcZhCn); })
                     .what(),
                 "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated manager class "
                 "(e.g., CtcZhCnManager)");
    // The refusal must come early enough that nothing was requested and no models folder was
    // created.
    EXPECT_EQ(requests(), 0u);
    EXPECT_FALSE(fs::exists(data / "Sonexa"));
}

TEST_F(AsrModelsRepositoryTest, CustomFolderAndTheFusedFamily) {
    const fs::path custom = data / "mine" / "custom";
    // The given path is returned unchanged, but only its parent matters for storage: the files go
    // to the family's own folder beside it. The same rule lets modelsExist and load below find
    // them through the custom path.
    EXPECT_EQ(AsrModels::download(custom, false, AsrModelVersion::tdtCtc110m), custom);
    const fs::path family = data / "mine" / "parakeet-tdt-ctc-110m";
    EXPECT_TRUE(fs::exists(family / "Preprocessor.mlmodelc"));
    EXPECT_FALSE(fs::exists(family / "Encoder.mlmodelc"));
    EXPECT_TRUE(AsrModels::modelsExist(custom, AsrModelVersion::tdtCtc110m));

    testsupport::ScopedLogSink log;
    // The CTC head is optional, so failing to get it is written to the log and loading goes on
    // with the field left empty.
    const AsrModels models = AsrModels::load(custom, std::nullopt, AsrModelVersion::tdtCtc110m);
    EXPECT_FALSE(models.encoder);
    EXPECT_FALSE(models.ctcHead); // the repository of the CTC head does not exist here
    EXPECT_TRUE(models.preprocessor && models.decoder && models.joint);
    EXPECT_FALSE(models.usesSplitFrontend());
    EXPECT_TRUE(log->contains("CTC head model not available: "));

    // Validation of the fused family loads no encoder (it has none).
    EXPECT_FALSE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
    AsrModels::download(std::nullopt, false, AsrModelVersion::tdtCtc110m);
    EXPECT_TRUE(AsrModels::isModelValid(AsrModelVersion::tdtCtc110m));
}
