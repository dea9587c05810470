/*
 * Checks the constants, errors and cache folder of the speech code, and how TtsModels fetches,
 * loads and warms up its models. Some cases pass in a loader that records what it was asked for
 * and returns models from the test data. Others use the KokoroRepository fixture, which serves a
 * copy of those models from a local server and points HOME at a temporary folder. Log messages
 * caught by a sink show in which order the models were warmed up and whether that worked.
 */
#include <gtest/gtest.h>

#include <regex>

#include "FakeRepositoryServer.h"
#include "platform/ml/MLModel.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/KokoroModelShapes.h"
#include "toolkit/tts/common/TTSError.h"
#include "toolkit/tts/common/TtsBackend.h"
#include "toolkit/tts/common/TtsConstants.h"
#include "toolkit/tts/common/TtsModels.h"
#include "toolkit/tts/common/TtsResourceDownloader.h"
#include "tests/support/NoProxy.h"

namespace fs = std::filesystem;
using namespace sonexa;
using Variant = ModelNames::TTS::Variant;

namespace {

const fs::path kModels = testsupport::testModelsDir() / "tts-foundation";

// Initialising this constant clears the proxy variables before the tests start. A proxy could
// otherwise catch the requests meant for the local server; SetUp checks the result.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// The Kokoro repository as the hub holds it: both models and the grapheme-to-phoneme files.
void fillKokoroRepository(const fs::path& repository, const fs::path& fiveSecondModel) {
    // The target folder must exist before the copies, because copying a tree creates its last
    // folder but not the parents.
    fs::create_directories(repository);
    // The source of the five-second model is a parameter so that a case can put in one whose
    // prediction fails. The name in the repository stays the same, so the download cannot tell
    // them apart.
    fs::copy(fiveSecondModel, repository / "kokoro_21_5s.mlmodelc", fs::copy_options::recursive);
    for (const char* name : {"kokoro_21_15s.mlmodelc", "G2PEncoder.mlmodelc", "G2PDecoder.mlmodelc", "g2p_vocab.json",
                             "MultilingualG2PEncoder.mlmodelc", "MultilingualG2PDecoder.mlmodelc"})
        fs::copy(kModels / name, repository / name, fs::copy_options::recursive);
}

// Keeps the messages that start with "Warm-up", in the order they were logged. The prefix fits
// both the completion line and the failure warning, so callers that care must look at the rest of
// the text.
std::vector<std::string> warmUpLines(const testsupport::RecordingLogSink& sink) {
    std::vector<std::string> lines;
    for (const auto& message : sink.messages())
        if (message.rfind("Warm-up", 0) == 0) lines.push_back(message);
    return lines;
}

// Gives each case its own repository folder, home folder and server. SetUp fills the repository
// before the server starts and sets the registry's base URL last, once the server's address is
// known. Cases then call TtsModels::download as an application would and inspect the files, the
// log or the requests.
class KokoroRepository : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion here skips the case body, so nothing is requested while a proxy might
        // still be in force.
        ASSERT_TRUE(kProxiesCleared);
        fillKokoroRepository(hub_ / "Tidewell" / "kokoro-82m-coreml", kModels / "kokoro_21_5s.mlmodelc");
        testsupport::FakeRepositoryServer::Options options;
        // The server's root is the folder above the owner's name, so the path below it has the
        // form owner/repository.
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // The base URL is global to the process, so every later download goes to this server until
        // TearDown resets it.
        ModelRegistry::setBaseURL(server_->baseURL());
    }
    // GoogleTest calls this even when SetUp has failed, so the next test does not inherit the
    // address of a server that is gone.
    void TearDown() override { ModelRegistry::resetBaseURL(); }

    // Lists the paths of file downloads, which carry "/resolve/"; other requests the server has
    // counted are left out.
    std::vector<std::string> requestedFiles() const {
        std::vector<std::string> files;
        // Held in a local so that the loop runs over an object that outlives it.
        const auto stats = server_->stats();
        for (const auto& request : stats["requests"]) {
            const std::string path = request["path"];
            if (path.find("/resolve/") != std::string::npos) files.push_back(path);
        }
        return files;
    }

    // Members are built in this order and destroyed in reverse. The folders must come first:
    // homeVariable_ takes its value from home_, and the server, which reads from hub_, goes away
    // before the folder does.
    testsupport::TempDir hub_, home_;
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    // Clears any token set on the developer's machine, so that the requests do not depend on it.
    testsupport::ScopedEnv noToken_{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
};

} // namespace

TEST(TtsConstantsTest, VoicesErrorsAndBackends) {
    EXPECT_EQ(TtsConstants::availableVoices().size(), 54u);
    EXPECT_EQ(TtsConstants::availableVoices()[3], "af_heart");
    // The default voice is checked by its position as well as by name, so reordering the list
    // would show up here.
    EXPECT_EQ(TtsConstants::availableVoices()[3], TtsConstants::defaultVoice);
    EXPECT_EQ(TtsConstants::availableVoices().back(), "zm_yunyang");
    EXPECT_EQ(TtsConstants::bracketCharacters(), (std::set<char>{'(', ')', '[', ']', '{', '}'}));
    // A run of mixed whitespace counts as one match: space, tab, newline and space become a single
    // space.
    EXPECT_EQ(TtsConstants::whitespaceRegex().replaceAll("a \t\n b  c", " "), "a b c");
    // One frame is a fortieth of a second, 25 ms, whatever the sample rate is.
    EXPECT_EQ(TtsConstants::samplesPerFrame * 40, TtsConstants::audioSampleRate);
    EXPECT_STREQ(TTSError::processingFailed("Input text is empty").what(), "Processing failed: Input text is empty");
    EXPECT_STREQ(TTSError::modelNotFound("kokoro_21_5s.mlmodelc").what(), "Model kokoro_21_5s.mlmodelc not found");
    EXPECT_STREQ(TTSError::corruptedModel("x").what(), "Model x is corrupted");
    EXPECT_STREQ(TTSError::downloadFailed("offline").what(), "Download failed: offline");
    EXPECT_NE(TtsBackend::kokoro, TtsBackend::kokoroAne);
}

TEST(TtsConstantsTest, CacheDirectoryIsMadeInTheHomeFolder) {
    testsupport::TempDir home;
    // HOME is redirected first, so the call below creates its folders in the temporary home and
    // not in the user's own.
    testsupport::ScopedEnv variable("HOME", home.path().string());
    EXPECT_EQ(TtsResourceDownloader::cacheDirectory(), home.path() / ".cache" / "sonexa");
    // Asking for the path also creates the folders; the temporary home held none.
    EXPECT_TRUE(fs::is_directory(home.path() / ".cache" / "sonexa"));
    EXPECT_EQ(TtsModels::defaultCacheDirectory(), home.path() / ".cache" / "sonexa");
    testsupport::writeFile(home / "file", "x");
    // HOME now names a regular file. No folder can be created beneath it, so the call must throw
    // instead of returning a path that cannot be used.
    testsupport::ScopedEnv blocked("HOME", (home / "file").string());
    EXPECT_THROW(TtsResourceDownloader::cacheDirectory(), fs::filesystem_error);
}

TEST(TtsConstantsTest, KokoroInputSizesComeFromTheDescription) {
    const auto five = platform::MLModel::load(kModels / "kokoro_21_5s.mlmodelc");
    const auto fifteen = platform::MLModel::load(kModels / "kokoro_21_15s.mlmodelc");
    // This model lacks the Kokoro inputs, so the values expected for it below are the fallbacks,
    // 124 tokens and a style vector of 256.
    const auto other = platform::MLModel::load(kModels / "MultilingualG2PDecoder.mlmodelc");
    EXPECT_EQ(inputIdsLength(*five), 124);
    // 250 differs from the fallback, which proves that the length is read from the model. The
    // five-second model alone could not show this, as its 124 equals the fallback.
    EXPECT_EQ(inputIdsLength(*fifteen), 250);
    EXPECT_EQ(refStyleDimension(*fifteen), 256);
    EXPECT_EQ(inputIdsLength(*other), 124);
    EXPECT_EQ(refStyleDimension(*other), 256);
}

TEST(TtsModelsTest, AskTheLoaderForTheVariantsInFileNameOrder) {
    // One request with everything the loader should be asked for: the names in order, the optional
    // single-file filter, and the variant labels expected in the warm-up lines.
    struct Case {
        std::optional<std::set<Variant>> variants;
        std::vector<std::string> names;
        std::optional<std::string> filter;
        std::vector<std::string> lines;
    };
    // No set and an empty set both mean both models, five seconds first. An explicit set is
    // ordered by file name, where "15s" sorts before "5s" because the character 1 comes before 5.
    // The filter is given only when a single variant is wanted.
    const Case cases[] = {
        {std::nullopt, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}, std::nullopt, {"5s", "15s"}},
        {std::set<Variant>{}, {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"}, std::nullopt, {"5s", "15s"}},
        {std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond},
         {"kokoro_21_15s.mlmodelc", "kokoro_21_5s.mlmodelc"}, std::nullopt, {"15s", "5s"}},
        {std::set<Variant>{Variant::fifteenSecond}, {"kokoro_21_15s.mlmodelc"}, "kokoro_21_15s.mlmodelc", {"15s"}},
    };
    // Loaded once and shared by all cases; the loader below hands out these pointers instead of
    // reading the disk each time.
    const auto five = platform::MLModel::load(kModels / "kokoro_21_5s.mlmodelc");
    const auto fifteen = platform::MLModel::load(kModels / "kokoro_21_15s.mlmodelc");
    for (const Case& c : cases) {
        std::vector<std::string> askedNames;
        std::optional<std::string> askedFilter;
        fs::path askedFolder;
        // Stands in for the real download. It notes its arguments in the locals above, which it
        // captures by reference, and returns a model for each name asked for.
        const TtsModels::Loader loader = [&](Repo repo, const std::vector<std::string>& names, const fs::path& folder,
                                             platform::MLComputeUnits units, const std::optional<std::string>& filter,
                                             const DownloadUtils::ProgressHandler&) {
            EXPECT_EQ(repo, Repo::kokoro);
            EXPECT_EQ(units, platform::MLComputeUnits::cpuAndNeuralEngine);
            askedNames = names;
            askedFilter = filter;
            askedFolder = folder;
            std::map<std::string, std::shared_ptr<platform::MLModel>> models;
            for (const auto& name : names) models[name] = name == "kokoro_21_5s.mlmodelc" ? five : fifteen;
            return models;
        };
        // A new sink for each case, so the number of lines below counts this download alone.
        testsupport::ScopedLogSink sink;
        const TtsModels models =
            TtsModels::download(loader, c.variants, fs::path("/base"), platform::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(askedNames, c.names);
        EXPECT_EQ(askedFilter, c.filter);
        // "Models" is added to the given base. The folder need not exist, since this loader never
        // touches it.
        EXPECT_EQ(askedFolder, fs::path("/base/Models"));
        const auto lines = warmUpLines(*sink);
        // Fatal on purpose: the loop below indexes the expected labels by the number of lines
        // found, and a surplus line would run past their end.
        ASSERT_EQ(lines.size(), c.lines.size());
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(std::regex_match(lines[i], std::regex("Warm-up completed for " + c.lines[i] + " in [0-9]+\\.[0-9]{2}s")))
                << lines[i];
        EXPECT_EQ(models.availableVariants().size(), c.names.size());
    }
}

TEST(TtsModelsTest, AModelTheLoaderDidNotReturnIsNotFound) {
    // Returns the fifteen-second model whatever is asked for, so the request for both variants
    // comes back incomplete.
    const TtsModels::Loader loader = [](Repo, const std::vector<std::string>&, const fs::path&, platform::MLComputeUnits,
                                        const std::optional<std::string>&, const DownloadUtils::ProgressHandler&) {
        return std::map<std::string, std::shared_ptr<platform::MLModel>>{
            {"kokoro_21_15s.mlmodelc", platform::MLModel::load(kModels / "kokoro_21_15s.mlmodelc")}};
    };
    try {
        TtsModels::download(loader, std::nullopt, fs::path("/base"), platform::MLComputeUnits::all);
        // Reached only if download accepts the incomplete result. Without it the case would pass
        // when nothing is thrown.
        ADD_FAILURE() << "no error";
    } catch (const TTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::modelNotFound);
        EXPECT_STREQ(error.what(), "Model kokoro_21_5s.mlmodelc not found");
    }
}

TEST_F(KokoroRepository, DownloadsBothModelsWithTheGraphemeFilesIntoTheCache) {
    testsupport::ScopedLogSink sink;
    std::vector<DownloadUtils::DownloadProgress> reports;
    // With no variants and no folder given, both models are fetched into the default cache, which
    // lies under the temporary HOME.
    const TtsModels models = TtsModels::download(std::nullopt, std::nullopt, platform::MLComputeUnits::all,
                                                 [&](const DownloadUtils::DownloadProgress& p) { reports.push_back(p); });
    const fs::path local = home_.path() / ".cache" / "sonexa" / "Models" / "kokoro";
    // The grapheme-to-phoneme files arrive too, although they are not among the requested
    // variants. One of the names is a plain JSON file, the others are model folders.
    for (const char* name : {"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc", "G2PEncoder.mlmodelc", "g2p_vocab.json",
                             "MultilingualG2PDecoder.mlmodelc"})
        EXPECT_TRUE(fs::exists(local / name)) << name;
    EXPECT_EQ(models.availableVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
    EXPECT_EQ(models.model(Variant::fiveSecond)->modelURL().filename(), "kokoro_21_5s.mlmodelc");
    const auto lines = warmUpLines(*sink);
    ASSERT_EQ(lines.size(), 2u);
    // With the default request the five-second model is warmed up first, as in the case with the
    // recording loader.
    EXPECT_EQ(lines[0].rfind("Warm-up completed for 5s in ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("Warm-up completed for 15s in ", 0), 0u);
    // Checks only that progress was reported; the number of reports is left open.
    EXPECT_FALSE(reports.empty());
    for (const auto& record : sink->records()) {
        if (record.message.rfind("Warm-up", 0) == 0) {
            EXPECT_EQ(record.subsystem + "/" + record.category, "com.sonexa.tts/TtsModels");
        }
    }
}

TEST_F(KokoroRepository, TheFifteenSecondModelAloneFetchesNoFiveSecondFile) {
    const TtsModels models = TtsModels::download(std::set<Variant>{Variant::fifteenSecond}, home_.path() / "base");
    EXPECT_EQ(models.availableVariants(), std::set<Variant>{Variant::fifteenSecond});
    // Asking for a variant that was not loaded gives a null pointer, not an exception.
    EXPECT_EQ(models.model(Variant::fiveSecond), nullptr);
    const fs::path local = home_.path() / "base" / "Models" / "kokoro";
    EXPECT_TRUE(fs::exists(local / "kokoro_21_15s.mlmodelc"));
    EXPECT_FALSE(fs::exists(local / "kokoro_21_5s.mlmodelc"));
    // Looks at the requests as well as the disk, since a file could be downloaded and then deleted
    // again.
    for (const auto& file : requestedFiles()) EXPECT_EQ(file.find("kokoro_21_5s"), std::string::npos) << file;
    // Without this the loop above would also pass if no download had been recorded at all.
    EXPECT_FALSE(requestedFiles().empty());
}

TEST_F(KokoroRepository, AFailedWarmUpIsAWarningAndTheModelStays) {
    // The hub's 5-second model breaks its own output shape, so its one prediction fails.
    fs::remove_all(hub_ / "Tidewell");
    // The whole repository is rebuilt after the removal, because a recursive copy onto files that
    // already exist would fail. The server can keep running, as its root folder is still there.
    fillKokoroRepository(hub_ / "Tidewell" / "kokoro-82m-coreml", kModels / "warmup-fails" / "kokoro_21_5s.mlmodelc");
    testsupport::ScopedLogSink sink;
    const TtsModels models = TtsModels::download();
    // The model is still returned: a failed warm-up costs the first real prediction some time but
    // does not make the download fail.
    EXPECT_NE(models.model(Variant::fiveSecond), nullptr);
    EXPECT_NE(models.model(Variant::fifteenSecond), nullptr);
    bool warned = false;
    for (const auto& record : sink->records())
        if (record.message.rfind("Warm-up prediction failed for variant 5s: ", 0) == 0) {
            // The flag proves that the warning was seen. The type check inside the loop would
            // otherwise be skipped silently if no record matched.
            warned = true;
            EXPECT_EQ(record.type, AppLogger::logType(AppLogger::Level::warning));
        }
    EXPECT_TRUE(warned);
    const auto lines = warmUpLines(*sink);
    // The failure must not stop the loop over the variants, so the fifteen-second model still
    // reports completion. The search is needed because these lines also contain the failure of the
    // other model.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Warm-up completed for 15s", 0) == 0; }),
              lines.end());
}

TEST(TtsModelsTest, WarmUpFeedsNoiseOnlyToModelsThatDeclareIt) {
    testsupport::ScopedLogSink sink;
    // A fixed seed gives the same noise on every run, so a failure here can be repeated.
    std::mt19937 random(7);
    // Both models must complete with the same generator passed in. Feeding noise to one that does
    // not declare such an input, or leaving it out where it is declared, would show up in the
    // counts below.
    TtsModels::warmUp(*platform::MLModel::load(kModels / "kokoro_21_15s.mlmodelc"), Variant::fifteenSecond, &random);
    TtsModels::warmUp(*platform::MLModel::load(kModels / "kokoro_21_5s.mlmodelc"), Variant::fiveSecond, &random);
    // A model without the Kokoro inputs fails its prediction: a warning, never an exception.
    EXPECT_NO_THROW(TtsModels::warmUp(*platform::MLModel::load(kModels / "MultilingualG2PDecoder.mlmodelc"), Variant::fiveSecond));
    // The single failure comes from the model without the Kokoro inputs, which was labelled as the
    // five-second variant. A second one would mean that the real five-second model had failed too.
    EXPECT_EQ(sink->count("Warm-up prediction failed for variant 5s"), 1u);
    EXPECT_EQ(sink->count("Warm-up prediction failed for variant 15s"), 0u);
}
