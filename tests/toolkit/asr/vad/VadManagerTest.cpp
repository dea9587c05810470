/*
 * Tests voice activity detection from fetching the model to the results per chunk. The repository
 * tests download generated models from a local server and check where they are stored and when
 * they are reused. The others pass a model in directly and follow the audio: it is converted to 16
 * kHz, cut into chunks of 4096 samples and run in order, with each result's state feeding the next
 * chunk. The generated models derive their outputs from the signal level and the incoming state,
 * so expected values can be worked out by hand.
 */
#include <cmath>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "VadTestModels.h"
#include "platform/audio/AVAudioFormat.h"
#include "platform/audio/AVAudioPCMBuffer.h"
#include "platform/audio/WavWriter.h"
#include "platform/dispatch/Cancellation.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/vad/VadManager.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;

namespace {

// A namespace-scope initialiser, so it runs before the first test starts; SetUp asserts the
// result.
const bool kProxiesCleared = testsupport::clearProxyEnvironment();

// Returns the caught error so that a test can check its kind and message. Other exception types
// pass through. If nothing is thrown the test is marked as failed, and the value returned after
// that only satisfies the signature.
VadError vadErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const VadError& error) {
        return error;
    }
    ADD_FAILURE() << "no VadError";
    return VadError::notInitialized();
}

// Each value is computed from its index rather than by repeated addition, so rounding errors do
// not build up along the ramp.
std::vector<float> ramp(std::size_t count, float from, float step) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = from + step * float(i);
    return values;
}

// The generated models served as the model repository.
class VadManagerRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kProxiesCleared);
        testsupport::FakeRepositoryServer::Options options;
        options.root = vadtest::kModels;
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // Reached only when the server is listening, since FAIL leaves SetUp at once.
        ModelRegistry::setBaseURL(server->baseURL());
    }
    void TearDown() override {
        ModelRegistry::resetBaseURL();
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so the server may not
        // exist yet.
        if (server) server->stop();
    }
    std::size_t fileRequests() const { return server->stats()["files"].get<std::size_t>(); }

    // Must be declared before dataHome, whose initialiser reads this folder's path; the reverse
    // order of destruction also ends the environment change before the folder is gone.
    testsupport::TempDir data;
    testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
    testsupport::ScopedEnv noToken{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
};

} // namespace

// The request counter is the evidence: it is above zero after the first load and must not move
// during the second, which uses the same base folder.
TEST_F(VadManagerRepositoryTest, DownloadsOnceIntoTheGivenFolderAndThenLoadsLocally) {
    testsupport::TempDir base;
    std::vector<double> fractions;
    const auto first = VadManager::initFromDirectory(VadConfig::defaultConfig(), base.path(),
                                                     [&](const DownloadUtils::DownloadProgress& progress) {
                                                         fractions.push_back(progress.fractionCompleted);
                                                     });
    ASSERT_TRUE(first->isAvailable());
    // Checks a file inside the model folder, since the folder alone could exist without its
    // contents.
    EXPECT_TRUE(fs::exists(base.path() / "Models" / "silero-vad" / vadtest::kModelFile / "coremldata.bin"));
    EXPECT_FALSE(fractions.empty());
    const std::size_t downloaded = fileRequests();
    EXPECT_GT(downloaded, 0u);

    const auto second = VadManager::initFromDirectory(VadConfig::defaultConfig(), base.path());
    EXPECT_TRUE(second->isAvailable());
    EXPECT_EQ(fileRequests(), downloaded);
    // The downloaded model answers like the generated one.
    const std::vector<float> loud(4096, vadtest::levelFor(0.9));
    // The chunk's level is chosen so that the model answers 0.9, which shows that the stored copy
    // really runs and not just that it loads.
    EXPECT_NEAR(second->processChunk(loud).probability, 0.9f, 1e-4f);
}

TEST_F(VadManagerRepositoryTest, DefaultFolderIsTheToolkitsFolderInTheUserDataFolder) {
    // Follows XDG_DATA_HOME, which the fixture points at its temporary folder.
    EXPECT_EQ(VadManager::defaultModelsDirectory(), data.path() / "Sonexa");
    testsupport::ScopedLogSink log;
    const auto manager = VadManager::initDownloadingModel();
    EXPECT_TRUE(log->contains("VAD model loaded successfully"));
    bool timed = false;
    // The duration varies from run to run, so only the category, the beginning of the message and
    // the closing "s" of the unit are compared.
    for (const auto& record : log->records())
        timed = timed || (record.category == "VadManager" && record.message.rfind("VAD system initialized in ", 0) == 0 &&
                          record.message.back() == 's');
    EXPECT_TRUE(timed);
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(data.path() / "Sonexa" / "Models" / "silero-vad" / vadtest::kModelFile));
    EXPECT_EQ(manager->config(), VadConfig::defaultConfig());
}

TEST_F(VadManagerRepositoryTest, DownloadFailureReachesTheCallerUnchanged) {
    // The rule's pattern and status make the server answer requests with 404; the download error
    // must come through with its own type instead of being turned into a VadError.
    server->addRule({"*", 404, "json", -1, 0});
    testsupport::TempDir base;
    EXPECT_THROW(VadManager::initFromDirectory(VadConfig::defaultConfig(), base.path()),
                 DownloadUtils::HuggingFaceDownloadError);
}

TEST(VadManagerTest, WithoutAModelNothingIsProcessedButEmptyAudioIsFine) {
    testsupport::ScopedLogSink log;
    VadManager manager(VadConfig::defaultConfig(), nullptr);
    EXPECT_TRUE(log->contains("VAD initialized with provided model"));
    EXPECT_FALSE(manager.isAvailable());
    // Empty audio has no chunks, so the missing model is never needed and the result is an empty
    // list.
    EXPECT_TRUE(manager.processAudio({}).empty());
    const VadError error = vadErrorOf([&] { manager.processChunk(std::vector<float>(4096, 0.1f)); });
    EXPECT_EQ(error.kind(), VadError::Kind::notInitialized);
    EXPECT_STREQ(error.what(), "VAD system not initialized");
    // Ten samples are less than a chunk but still form one, so the model is required.
    EXPECT_EQ(vadErrorOf([&] { manager.processAudio(std::vector<float>(10, 0.1f)); }).kind(),
              VadError::Kind::notInitialized);
}

// 10000 samples give 4096 + 4096 + 1808. The last chunk is filled up with 2288 copies of its final
// sample, so three results are expected.
TEST(VadManagerTest, ChunksAreCutIntoSlicesAndTheLastIsExtendedWithItsLastSample) {
    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    std::vector<float> samples(10000, 0.0f);
    // Chunk 0 silent, chunk 1 a ramp (its last 64 samples become the next context), chunk 2 holds
    // 1808 samples at a level whose repetition keeps the RMS, where zeros would lower it.
    const std::vector<float> rising = ramp(4096, 0.001f, 0.00001f);
    std::copy(rising.begin(), rising.end(), samples.begin() + 4096);
    std::fill(samples.begin() + 8192, samples.end(), 0.02f);

    const std::vector<VadResult> results = manager.processAudio(samples);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_NEAR(results[0].probability, 0.0f, 1e-6f);
    // The level stays 0.02 over the extended chunk. Filling with zeros would give a lower level
    // and so a different probability.
    EXPECT_NEAR(results[2].probability, vadtest::modelProbability(0.02), 1e-4f);
    // The context is the last 64 samples of the chunk as the model saw it, extension included.
    EXPECT_EQ(results[2].outputState.context, std::vector<float>(64, 0.02f));
    EXPECT_EQ(results[1].outputState.context, std::vector<float>(rising.end() - 64, rising.end()));

    // Each chunk starts from the previous one's state: the model counts chunks in the hidden state
    // and in the upper cell state, and echoes the context it was given in the lower cell state.
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        // The model adds one to the hidden state it receives, so results 0, 1 and 2 hold 1, 2 and
        // 3. A chunk that started from a fresh state would show 1 again.
        EXPECT_EQ(results[k].outputState.hiddenState, std::vector<float>(128, float(k + 1)));
        const std::vector<float>& cell = results[k].outputState.cellState;
        EXPECT_EQ(std::vector<float>(cell.begin() + 64, cell.end()), std::vector<float>(64, float(k + 1)));
        // The first chunk has no predecessor and gets 64 zeros; later ones must get the context
        // stored in the result before them.
        const std::vector<float> givenContext =
            k == 0 ? std::vector<float>(64, 0.0f) : results[k - 1].outputState.context;
        EXPECT_EQ(std::vector<float>(cell.begin(), cell.begin() + 64), givenContext);
        EXPECT_GE(results[k].processingTime, 0.0);
    }
}

// A single chunk never exceeds 4096 samples: of the 5000 given, the last 904 are ignored. State
// vectors shorter than the model's inputs are filled up with zeros.
TEST(VadManagerTest, ALongChunkIsCutAndShortStatesLeaveZeros) {
    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    const std::vector<float> samples = ramp(5000, 0.0f, 0.00002f);
    const VadResult result = manager.processChunk(samples);
    // The context ends at the cut and not at the end of the input: 4096 - 64 = 4032.
    EXPECT_EQ(result.outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
    const VadResult first4096 = manager.processChunk(std::span(samples).first(4096));
    // Exact equality is right here, because both calls give the model the same samples and the
    // same initial state.
    EXPECT_EQ(result.probability, first4096.probability);

    // A full state first, so that the pooled inputs hold values a short state must not inherit.
    VadState full{std::vector<float>(128, 7.0f), std::vector<float>(128, 7.0f), std::vector<float>(64, 0.5f)};
    manager.processChunk(samples, full);
    const VadState shortState{{1.0f, 2.0f}, {3.0f}, std::vector<float>(10, 0.25f)};
    const VadResult fromShort = manager.processChunk(samples, shortState);
    std::vector<float> hidden(128, 1.0f);
    // The model adds one: the given 1 and 2 become 2 and 3, and positions left at zero become 1. A
    // value left over from the full state would show as 8.
    hidden[0] = 2.0f;
    hidden[1] = 3.0f;
    EXPECT_EQ(fromShort.outputState.hiddenState, hidden);
    std::vector<float> cell(128, 1.0f);
    // The lower half echoes the context: ten values of 0.25, then zeros where a leftover would
    // show 0.5. The upper half is 1, a zero plus one, because the short cell state covers only
    // position 0.
    std::fill(cell.begin(), cell.begin() + 64, 0.0f);
    std::fill(cell.begin(), cell.begin() + 10, 0.25f);
    EXPECT_EQ(fromShort.outputState.cellState, cell);

    // An empty chunk is all zeros.
    EXPECT_NEAR(manager.processChunk({}).probability, 0.0f, 1e-6f);
    EXPECT_EQ(manager.processChunk({}).outputState.context, std::vector<float>(64, 0.0f));
}

// The same chunk at probability 0.6 is silent under the default threshold and active at 0.5.
// Together with the 0.85 case this places the default above 0.6 and no higher than 0.85.
TEST(VadManagerTest, VoiceActivityFollowsTheConfiguredThreshold) {
    const std::vector<float> chunk(4096, vadtest::levelFor(0.6));
    VadManager strict(VadConfig::defaultConfig(), vadtest::model());
    VadConfig lenient;
    lenient.defaultThreshold = 0.5f;
    VadManager relaxed(lenient, vadtest::model());
    EXPECT_FALSE(strict.processChunk(chunk).isVoiceActive);
    EXPECT_TRUE(relaxed.processChunk(chunk).isVoiceActive);
    EXPECT_TRUE(strict.processChunk(std::vector<float>(4096, vadtest::levelFor(0.85))).isVoiceActive);
}

// Output names are matched by a part of the name and without regard to case, so a model with
// longer upper-case names must give identical results.
TEST(VadManagerTest, OutputsAreFoundInsideLongerUpperCaseNames) {
    VadManager plain(VadConfig::defaultConfig(), vadtest::model());
    VadManager upper(VadConfig::defaultConfig(), vadtest::model("UpperCase"));
    std::vector<float> samples(9000);
    // The tone covers 4000 samples from 4096 on and so lies entirely in chunk 1, the one expected
    // to be active. The 9000 samples make two full chunks and one of 808.
    vadtest::addTone(samples, 4096, 4000);
    auto expected = plain.processAudio(samples);
    auto actual = upper.processAudio(samples);
    ASSERT_EQ(actual.size(), 3u);
    // Processing time differs between runs and takes part in the comparison of whole results, so
    // it is cleared on both sides first.
    for (auto* results : {&expected, &actual})
        for (VadResult& result : *results) result.processingTime = 0;
    EXPECT_EQ(actual, expected);
    EXPECT_TRUE(actual[1].isVoiceActive);
}

// Two paths lead to the same error kind: an output that cannot be found, and an exception from the
// model itself.
TEST(VadManagerTest, ModelFailuresBecomeProcessingErrorsWithTheirMessage) {
    testsupport::ScopedLogSink log;
    VadManager withoutCell(VadConfig::defaultConfig(), vadtest::model("NoCellState"));
    const VadError missing = vadErrorOf([&] { withoutCell.processChunk(std::vector<float>(4096, 0.1f)); });
    EXPECT_EQ(missing.kind(), VadError::Kind::modelProcessingFailed);
    EXPECT_EQ(missing.message(), "No new cell state output");
    EXPECT_STREQ(missing.what(), "Model processing failed: No new cell state output");
    EXPECT_TRUE(log->contains("No new cell state output found"));
    // An error that is already a VadError must not be wrapped again, which would repeat the prefix
    // in the message and in the log.
    EXPECT_FALSE(log->contains("failed: Model processing failed"));

    VadManager wrongInput(VadConfig::defaultConfig(), vadtest::model("WrongInput"));
    const VadError failed = vadErrorOf([&] { wrongInput.processChunk(std::vector<float>(4096, 0.1f)); });
    EXPECT_EQ(failed.kind(), VadError::Kind::modelProcessingFailed);
    // The model's own text has to survive the conversion, so the message still names the input
    // concerned.
    EXPECT_NE(failed.message().find("audio_input"), std::string::npos) << failed.message();
    EXPECT_TRUE(log->contains("Model processing failed: "));
}

TEST(VadManagerTest, FilesAndBuffersAreConvertedTo16kHzFirst) {
    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    std::vector<float> samples(16000, 0.0f);
    // The tone fills samples 8192 to 12287, which is exactly chunk 2. The 16000 samples end in a
    // fourth, partial chunk of 3712.
    vadtest::addTone(samples, 8192, 4096);
    const auto direct = manager.processAudio(samples);
    ASSERT_EQ(direct.size(), 4u);

    // The same signal at 48 kHz stereo, from a file and from a buffer.
    std::vector<float> stereo;
    for (std::size_t i = 0; i < 48000; ++i) {
        // At three times the rate the same moment lies at three times the index: 8192 becomes
        // 24576 and 12288 becomes 36864, so the tone still falls into chunk 2 after conversion.
        const float v = (i >= 3 * 8192 && i < 3 * 12288)
                            ? 0.5f * float(std::sin(2 * 3.14159265358979 * 440.0 * double(i - 3 * 8192) / 48000.0))
                            : 0.0f;
        // Pushed twice for the left and right channels, so the vector holds 48000 interleaved
        // frames, or 96000 floats.
        stereo.push_back(v);
        stereo.push_back(v);
    }
    testsupport::TempDir folder;
    const fs::path file = folder.path() / "tone.wav";
    platform::WavWriter::writeFile(file, stereo.data(), 48000, 48000, 2);
    const auto fromFile = manager.processFile(file);
    ASSERT_EQ(fromFile.size(), 4u);
    const auto format = platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 48000, 2, true);
    ASSERT_TRUE(format);
    platform::AVAudioPCMBuffer buffer(*format, 48000);
    // The format is interleaved, so the first channel pointer takes the samples of both channels
    // in one run.
    std::copy(stereo.begin(), stereo.end(), buffer.floatChannelData()[0]);
    buffer.setFrameLength(48000);
    const auto fromBuffer = manager.processBuffer(buffer);
    ASSERT_EQ(fromBuffer.size(), 4u);
    // Resampling changes the sample values slightly, so the converted inputs are compared by their
    // decision and not by exact probability.
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(fromFile[k].isVoiceActive, direct[k].isVoiceActive);
        EXPECT_EQ(fromBuffer[k].isVoiceActive, direct[k].isVoiceActive);
    }
    EXPECT_TRUE(direct[2].isVoiceActive);
    EXPECT_FALSE(direct[1].isVoiceActive);

    // A buffer already in the target format is taken as it is.
    const auto mono = platform::AVAudioFormat::make(platform::AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
    platform::AVAudioPCMBuffer same(*mono, 16000);
    std::copy(samples.begin(), samples.end(), same.floatChannelData()[0]);
    same.setFrameLength(16000);
    const auto fromSame = manager.processBuffer(same);
    ASSERT_EQ(fromSame.size(), 4u);
    // Without conversion the samples reach the model unchanged, and the probabilities must be
    // exactly those of the direct run.
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(fromSame[k].probability, direct[k].probability);

    EXPECT_ANY_THROW(manager.processFile(folder.path() / "missing.wav"));
}

TEST(VadManagerTest, AStopRequestEndsALongRun) {
    VadManager manager(VadConfig::defaultConfig(), vadtest::model());
    std::stop_source stop;
    // The stop is requested before the run starts, so the outcome does not depend on timing. The
    // run must end with a CancellationError rather than return a partial list of results.
    stop.request_stop();
    EXPECT_THROW(manager.processAudio(std::vector<float>(4096 * 8, 0.1f), stop.get_token()), platform::CancellationError);
}
