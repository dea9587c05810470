// The offline recogniser from the model repository to transcribed files: the generated v3 set is
// fetched from the fake repository, then files of tones ("words") are transcribed.

#include <filesystem>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "TranscriberModels.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/WavWriter.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/offline/AsrManager.h"
#include "toolkit/shared/download/ModelRegistry.h"
#include "toolkit/shared/ml/ASRError.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// The initialiser runs before main, so the proxy variables are cleared before gtest starts a suite
// or anything contacts the loopback server. The result is kept in a constant because no gtest
// assertion can be made at this point; the set-up of the suite asserts it.
const bool kEndToEndProxiesCleared = testsupport::clearProxyEnvironment();

// Downloading and loading happen once for the suite, through the static members; each test then
// gets its own folder for input files and its own temporary folder. A failed set-up shows as a
// null models pointer, which SetUp turns into a failure of each test.
class AsrManagerEndToEndTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(kEndToEndProxiesCleared);
        data = new testsupport::TempDir();
        testsupport::FakeRepositoryServer::Options options;
        options.root = asrtest::kRepositories;
        server = new testsupport::FakeRepositoryServer(options);
        if (!server->start()) {
            ADD_FAILURE() << "the fake model repository cannot listen on 127.0.0.1";
            return;
        }
        // The base URL is shared state outside this fixture, so it must point at the fake server
        // before downloadAndLoad runs, and the suite's tear-down puts it back.
        ModelRegistry::setBaseURL(server->baseURL());
        // Removes the token for the rest of this function only, which covers the download.
        testsupport::ScopedEnv noToken("HF_TOKEN", std::nullopt);
        models = new AsrModels(AsrModels::downloadAndLoad(data->path() / "Models" / "parakeet-tdt-0.6b-v3", std::nullopt,
                                                          AsrModelVersion::v3));
    }
    // Also runs after a set-up that stopped early; deleting a null pointer does nothing. The
    // models go before the data folder they were loaded from.
    static void TearDownTestSuite() {
        ModelRegistry::resetBaseURL();
        delete models;
        delete server;
        delete data;
        models = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences the
        // null pointer.
        if (!models) FAIL() << "the suite's set-up loaded no models; its failure is reported with the suite";
    }

    fs::path writeWav(const std::string& name, const std::vector<float>& samples) {
        const fs::path path = files / name;
        platform::WavWriter::writeFile(path, samples.data(), samples.size(), 16000, 1);
        return path;
    }
    bool temporaryFolderIsEmpty() const { return fs::is_empty(temporary.path()); }
    // The log is the only trace of which path was taken. The search with position 0 is a
    // starts-with test, so the category and the beginning of this message must stay as they are in
    // the code that logs them.
    static bool readFromDisk(testsupport::RecordingLogSink& log) {
        for (const auto& record : log.records())
            if (record.category == "AudioSourceFactory" && record.message.rfind("Streaming audio total samples=", 0) == 0)
                return true;
        return false;
    }
    // The identifiers are compared as a whole and in order, so a word lost or doubled at a chunk
    // border fails here. Start times must then match to 1e-9 s, which leaves no room for a shift
    // of even one frame. The fatal assertions leave only this helper, not the calling test.
    static void expectEveryWordOnceOnItsFrame(const ASRResult& result, const asrtest::SpokenWords& spoken) {
        ASSERT_TRUE(result.tokenTimings);
        std::vector<std::int64_t> ids;
        for (const auto& timing : *result.tokenTimings) ids.push_back(timing.tokenId);
        ASSERT_EQ(ids, spoken.tokens);
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_NEAR(result.tokenTimings->at(i).startTime, spoken.starts[i], 1e-9) << "word " << i;
    }

    testsupport::TempDir files;
    testsupport::TempDir temporary;
    // Must be declared after the temporary folder whose path it uses, since members are
    // initialised in order of declaration. Destruction runs the other way, so TMPDIR is restored
    // before the folder goes. Input files live in a separate folder, as otherwise the emptiness
    // checks would find them.
    testsupport::ScopedEnv temporaryFolder{"TMPDIR", temporary.path().string()};
    static inline testsupport::TempDir* data = nullptr;
    static inline testsupport::FakeRepositoryServer* server = nullptr;
    static inline AsrModels* models = nullptr;
};

} // namespace

TEST_F(AsrManagerEndToEndTest, ShortFilesAreRefusedWithoutLeavingTemporaryFiles) {
    AsrManager manager(ASRConfig::defaultConfig(), *models);
    TdtDecoderState state;
    // 3200 samples are 0.2 s at 16000 Hz, too short to transcribe, although the file itself is
    // readable.
    const fs::path file = writeWav("short.wav", std::vector<float>(3200, 0.1f));
    try {
        manager.transcribeLongFile(file, state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::invalidAudioData);
    }
    EXPECT_TRUE(temporaryFolderIsEmpty());
    // A file that is absent fails in the audio layer, so the type is AudioError and not ASRError.
    EXPECT_THROW(manager.transcribeFile(files / "absent.wav", state), platform::AudioError);

    AsrManager withoutModels;
    try {
        // 640000 samples are beyond the default threshold of 480000, so this is a long file given
        // to a manager without models. It must fail with notInitialized and leave nothing in the
        // temporary folder.
        withoutModels.transcribeFile(writeWav("long.wav", std::vector<float>(16000 * 40)), state);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
    }
    EXPECT_TRUE(temporaryFolderIsEmpty());
}

TEST_F(AsrManagerEndToEndTest, FourteenSecondsInOnePass) {
    // 14 s are 224000 samples, which fits in the 240000 of a single pass.
    const asrtest::SpokenWords spoken = asrtest::spokenWords(14);
    AsrManager manager(ASRConfig::defaultConfig(), *models);
    TdtDecoderState state;
    testsupport::ScopedLogSink log;
    const ASRResult result = manager.transcribeFile(writeWav("fourteen.wav", spoken.samples), state);
    expectEveryWordOnceOnItsFrame(result, spoken);
    EXPECT_EQ(result.text, "alpha bravo charlie delta echo foxtrot alpha bravo charlie delta echo");
    EXPECT_FALSE(readFromDisk(*log));
    EXPECT_DOUBLE_EQ(result.duration, 14.0);
    EXPECT_TRUE(state.lastToken); // the single pass decoded on the caller's state
}

TEST_F(AsrManagerEndToEndTest, FortySecondsThroughTheDiskBackedPathWithOneAndFourWorkers) {
    const asrtest::SpokenWords spoken = asrtest::spokenWords(40);
    const fs::path file = writeWav("forty.wav", spoken.samples);
    // The worker count may change the order in which chunks finish but not the result, so both
    // runs must meet the same expectations.
    for (std::int64_t workers : {1, 4}) {
        AsrManager manager(ASRConfig(16000, TdtConfig(), 1024, workers), *models);
        // The stream has to be taken before the transcription starts, because a stream asked for
        // after a long transcription belongs to the next one.
        auto progress = manager.transcriptionProgress();
        TdtDecoderState state;
        testsupport::ScopedLogSink log;
        const ASRResult result = manager.transcribeFile(file, state);
        SCOPED_TRACE(std::to_string(workers) + " workers");
        expectEveryWordOnceOnItsFrame(result, spoken);
        EXPECT_DOUBLE_EQ(result.duration, 40.0);
        EXPECT_TRUE(readFromDisk(*log));
        EXPECT_TRUE(temporaryFolderIsEmpty());
        EXPECT_FALSE(state.lastToken); // chunks decode on states of their own
        std::vector<double> values;
        while (auto value = progress->next()) values.push_back(*value);
        // Besides the opening 0.0 and the closing 1.0 there must be at least one report from the
        // work between them, and no report may go backwards, even with four workers.
        ASSERT_GE(values.size(), 3u);
        EXPECT_EQ(values.front(), 0.0);
        EXPECT_EQ(values.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    }
}

TEST_F(AsrManagerEndToEndTest, FilesUpToTheThresholdAreLoadedWhole) {
    // 30 s at 16000 Hz are 480000 samples, exactly the default threshold, so this pins the
    // boundary: a file of that length is still loaded whole.
    const asrtest::SpokenWords thirty = asrtest::spokenWords(30);
    AsrManager manager(ASRConfig::defaultConfig(), *models);
    TdtDecoderState state;
    {
        testsupport::ScopedLogSink log;
        expectEveryWordOnceOnItsFrame(manager.transcribeFile(writeWav("thirty.wav", thirty.samples), state), thirty);
        EXPECT_FALSE(readFromDisk(*log));
    }
    const asrtest::SpokenWords forty = asrtest::spokenWords(40);
    // The last argument turns the disk-backed path off, so 40 s that would otherwise exceed the
    // threshold are held in memory and still cut into chunks for four workers.
    AsrManager inMemory(ASRConfig(16000, TdtConfig(), 1024, 4, false), *models);
    testsupport::ScopedLogSink log;
    expectEveryWordOnceOnItsFrame(inMemory.transcribeFile(writeWav("forty.wav", forty.samples), state), forty);
    EXPECT_FALSE(readFromDisk(*log));
}
