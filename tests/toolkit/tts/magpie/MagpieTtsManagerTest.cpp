/*
 * Runs the Magpie manager and its downloader against a local server that stands in for the model
 * hub. The fixture lays out a repository in a temporary directory, starts the server on it, points
 * the model registry there and captures the log. Tests then let the code download into a second
 * directory and judge it by the files that arrive, the log lines and the number of requests. The
 * registry address and the log sink are process-wide, so they are put back after each fixture
 * test.
 */
#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/tts/common/MagpieError.h"
#include "toolkit/tts/magpie/MagpieResourceDownloader.h"
#include "toolkit/tts/magpie/MagpieTtsManager.h"
#include "tests/support/NoProxy.h"

using namespace sonexa;
namespace fs = std::filesystem;

namespace {

const fs::path generated = testsupport::testModelsDir() / "magpie" / "magpie-tts";

// Runs during static initialisation, before any test can open a connection. SetUp asserts the
// result, because a proxy left in place could divert requests meant for the local server.
const bool proxiesCleared = testsupport::clearProxyEnvironment();

// The hub's copy of the repository: the generated models without the optional prefill model, and
// tokenizer files for every language.
class MagpieRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(proxiesCleared);
        // The server's root is the hub directory, so owner and repository name have to appear as
        // folders below it.
        const auto repository = hub_.path() / "Tidewell" / "magpie-tts-multilingual-357m-coreml";
        fs::create_directories(repository);
        // decoder_prefill is left out deliberately, so that the manager has to take its
        // step-by-step fallback.
        for (const char* name : {"text_encoder.mlmodelc", "decoder_step.mlmodelc", "nanocodec_decoder.mlmodelc", "constants"})
            fs::copy(generated / name, repository / name, fs::copy_options::recursive);
        fs::create_directories(repository / "tokenizer");
        // Empty JSON is enough for files that only need to be downloaded: a list for heteronyms
        // and an object for the others.
        for (MagpieLanguage language : allMagpieLanguages)
            for (const auto& file : MagpieTokenizerFiles::files(language))
                testsupport::writeFile(repository / "tokenizer" / file, file.find("heteronyms") != std::string::npos ? "[]" : "{}");
        // Must follow the loop, which has just written an empty object under this name. With these
        // three entries "A." can be spelled as 5, 6, since the English dictionary stays empty.
        testsupport::writeFile(repository / "tokenizer" / "english_phoneme_token2id.json", R"({"A": 5, ".": 6, " ": 7})");
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_.path();
        server_ = std::make_unique<testsupport::FakeRepositoryServer>(options);
        // A fatal failure here skips the test body, so no test goes on to use the normal hub
        // address.
        if (!server_->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        ModelRegistry::setBaseURL(server_->baseURL());
        LogSink::setCurrent(sink_);
    }
    // Runs before the members are destroyed, so the sink and the server still exist while the
    // global settings stop referring to them.
    void TearDown() override {
        LogSink::setCurrent(nullptr);
        ModelRegistry::resetBaseURL();
    }

    int requests() const { return server_->stats()["total"].get<int>(); }

    // home_ has to be declared before homeVariable_, whose initialiser reads its path; members are
    // initialised in declaration order.
    testsupport::TempDir hub_, models_, home_;
    testsupport::ScopedEnv homeVariable_{"HOME", home_.path().string()};
    testsupport::ScopedEnv noToken_{"HF_TOKEN", std::nullopt};
    std::shared_ptr<testsupport::RecordingLogSink> sink_ = std::make_shared<testsupport::RecordingLogSink>();
    std::unique_ptr<testsupport::FakeRepositoryServer> server_;
};

} // namespace

TEST(MagpieTokenizerFilesTest, FileListsPerLanguage) {
    const std::pair<MagpieLanguage, std::size_t> counts[] = {
        {MagpieLanguage::mandarin, 7}, {MagpieLanguage::french, 1}, {MagpieLanguage::hindi, 1}, {MagpieLanguage::german, 3},
        {MagpieLanguage::english, 2},  {MagpieLanguage::spanish, 2}, {MagpieLanguage::italian, 2},
        {MagpieLanguage::vietnamese, 2}};
    for (const auto& [language, count] : counts) EXPECT_EQ(MagpieTokenizerFiles::files(language).size(), count);
    // The position matters as well as the count: heteronyms come last, after the two files the
    // other phoneme languages need.
    EXPECT_EQ(MagpieTokenizerFiles::files(MagpieLanguage::german)[2], "german_phoneme_heteronyms.json");
}

TEST_F(MagpieRepositoryTest, ManagerDownloadsLoadsAndSynthesizes) {
    MagpieTtsManager manager(models_.path(), platform::MLComputeUnits::cpuOnly,
                             {MagpieLanguage::mandarin, MagpieLanguage::english});
    EXPECT_FALSE(manager.isAvailable());
    // Before initialize() a request has to be refused with an error, not answered with an empty
    // stream.
    EXPECT_THROW(manager.synthesizeStream("A.", MagpieSpeaker::john, MagpieLanguage::english, {},
                                          [](const MagpieAudioChunk&) { return true; }),
                 MagpieError);
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    // A missing prefill model is reported and worked around; it must not make initialize() fail.
    EXPECT_TRUE(sink_->contains("(prefill absent)"));
    EXPECT_TRUE(sink_->contains("decoder_prefill unavailable; falling back to step-by-step prefill: "));
    // Mandarin was passed first, yet en is listed before zh, so the log does not follow the
    // argument order.
    EXPECT_TRUE(sink_->contains("Magpie TTS ready (languages: [\"en\", \"zh\"])"));
    EXPECT_TRUE(fs::exists(models_ / "magpie-tts" / "tokenizer" / "mandarin_jieba_dict.json"));

    const int before = requests();
    manager.initialize();
    EXPECT_EQ(requests(), before) << "a ready manager does nothing";

    MagpieSynthesisOptions options;
    // With topK 1 a single candidate remains at each step, and the seed is fixed too, so the code
    // count below is repeatable.
    options.topK = 1;
    options.seed = 3;
    // 255 ids plus the end id reach the limit of 256 exactly. The push_back further down makes it
    // 257, which is refused.
    MagpiePhonemeTokens phonemes{std::vector<std::int32_t>(255, 5), MagpieLanguage::english};
    const auto result = manager.synthesizePhonemes(phonemes, MagpieSpeaker::aria, options);
    EXPECT_EQ(result.codeCount, 16);
    phonemes.tokenIds.push_back(5);
    try {
        (void)manager.synthesizePhonemes(phonemes, MagpieSpeaker::aria, options);
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Text produced 257 tokens; Magpie accepts at most 256.");
    }
    EXPECT_GT(manager.synthesize("A.", MagpieSpeaker::john, MagpieLanguage::english, options).samples.size(), 0u);

    // Cleanup returns the manager to its uninitialised state, so even fetching tokenizer files is
    // refused afterwards.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_THROW((void)manager.synthesize("A.", MagpieSpeaker::john, MagpieLanguage::english, options), MagpieError);
    EXPECT_THROW(manager.ensureTokenizerFiles(MagpieLanguage::german), MagpieError);
}

TEST_F(MagpieRepositoryTest, CachedFilesAreNeverFetchedAgain) {
    const auto repository = MagpieResourceDownloader::downloadModels({MagpieLanguage::german}, models_.path(), false);
    EXPECT_EQ(repository, models_.path() / "magpie-tts");
    EXPECT_TRUE(fs::exists(repository / "tokenizer" / "german_phoneme_heteronyms.json"));
    // Count and log are renewed after the first download, so the checks below see the second call
    // alone.
    server_->reset();
    sink_ = std::make_shared<testsupport::RecordingLogSink>();
    LogSink::setCurrent(sink_);
    // An empty directory is enough to count as a cached model. Without it the second call, which
    // passes true where the first passed false, could not be expected to send no request.
    fs::create_directories(repository / "decoder_prefill.mlmodelc");
    testsupport::writeFile(repository / "tokenizer" / "german_phoneme_phoneme_dict.json", ""); // empty counts as present
    (void)MagpieResourceDownloader::downloadModels({MagpieLanguage::german}, models_.path(), true);
    EXPECT_EQ(requests(), 0);
    EXPECT_TRUE(sink_->contains("Magpie TTS models found in cache"));
}

TEST_F(MagpieRepositoryTest, AFailedTokenizerFetchNamesLanguageAndFile) {
    // The server answers this one file with status 500. The caller must see a tokenizer error
    // naming the language code and the file, not a bare HTTP failure.
    server_->addRule({"*hindi_chartokenizer_token2id.json", 500, "text", -1, 0});
    try {
        MagpieResourceDownloader::downloadTokenizerFiles(MagpieLanguage::hindi, models_.path() / "magpie-tts");
        FAIL();
    } catch (const MagpieError& error) {
        EXPECT_STREQ(error.what(), "Tokenizer data missing for hi: hindi_chartokenizer_token2id.json");
    }
}

// Needs no fixture: a default-constructed manager has loaded nothing, so cleanup has nothing to
// release and the other calls are refused.
TEST(MagpieTtsManagerTest, CleanupBeforeInitializeIsHarmless) {
    MagpieTtsManager manager;
    EXPECT_NO_THROW(manager.cleanup());
    EXPECT_THROW(manager.ensureTokenizerFiles(MagpieLanguage::english), MagpieError);
    EXPECT_THROW((void)manager.synthesizePhonemes({}, MagpieSpeaker::john), MagpieError);
}
