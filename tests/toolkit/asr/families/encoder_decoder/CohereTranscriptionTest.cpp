/*
 * Runs whole transcriptions on small generated models whose output is scripted by the pitch of the
 * input, so texts and token ids can be compared exactly. The suite serves a copy of the models
 * from a local server, downloads them once and shares the loaded set; each test gets its own
 * pipeline. Audio passes through the mel front end, is fitted to 3500 frames, encoded, decoded
 * step by step and turned into text. Further tests load other decoders, drive a decoder session by
 * hand, and check the errors for short audio, unusable decoders and cancellation.
 */
#include <cmath>
#include <filesystem>
#include <numbers>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "platform/dispatch/Cancellation.h"
#include "tests/support/NoProxy.h"
#include "testing/TempDir.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/families/encoder_decoder/CohereAsrError.h"
#include "toolkit/asr/families/encoder_decoder/CohereDecoderSession.h"
#include "toolkit/asr/families/encoder_decoder/CoherePipeline.h"
#include "toolkit/shared/download/DownloadUtils.h"
#include "toolkit/shared/download/ModelRegistry.h"

namespace fs = std::filesystem;
using namespace sonexa;
using CohereAsrConfig::Language;

namespace {

const fs::path kModels = testsupport::testModelsDir() / "asr-encdec";

CohereMelSpectrogram::Config frontEnd() {
    return {16000, 400, 160, 128, 0.0f, 8000.0f, 0.97f, 2.0f, 5.960464477539063e-08f, 1e-5f};
}

// A tone over the first half of the audio, silence over the second: what the generated encoder
// reads its script row from.
std::vector<float> toneThenSilence(double hz, double seconds) {
    // Two seconds give 32000 samples, of which the first 16000 carry the tone.
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
        samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0));
    return samples;
}

// The model set comes from the fake repository under its real id, once for the whole suite.
class CohereTranscriptionTest : public ::testing::Test {
protected:
    // The order matters: proxy settings go first so that requests to the local address are not
    // sent through a proxy, the server must listen before its address is known, and the address
    // must be set before the download starts.
    static void SetUpTestSuite() {
        testsupport::clearProxyEnvironment();
        ::unsetenv("HF_TOKEN");
        hub_ = new testsupport::TempDir;
        root_ = new testsupport::TempDir;
        // The server works on a copy, so the folder in the source tree is not the one being
        // served.
        fs::copy(kModels / "Tidewell", hub_->path() / "Tidewell", fs::copy_options::recursive);
        testsupport::FakeRepositoryServer::Options options;
        options.root = hub_->path();
        server_ = new testsupport::FakeRepositoryServer(options);
        if (!server_->start()) {
            ADD_FAILURE() << "the fake model repository cannot listen on 127.0.0.1";
            // Leaving here keeps models_ null, which SetUp turns into a failure of each test.
            return;
        }
        ModelRegistry::setBaseURL(server_->baseURL());
        DownloadUtils::downloadRepo(Repo::cohereTranscribeCoreml, root_->path());
        folder_ = root_->path() / Repo(Repo::cohereTranscribeCoreml).folderName();
        models_ = new CoherePipeline::LoadedModels(CoherePipeline::loadModels(
            folder_, folder_, folder_, CoherePipeline::DecoderVariant::v2, platform::MLComputeUnits::cpuOnly));
    }
    // Takes things down in reverse: models before the folder they were loaded from, and the server
    // before the folder it serves. Pointers still null after a failed set-up are fine to delete.
    // The base URL is reset because it would otherwise still point at the stopped server for later
    // suites.
    static void TearDownTestSuite() {
        delete models_;
        delete server_;
        delete root_;
        delete hub_;
        ModelRegistry::resetBaseURL();
    }
    // A fatal failure in SetUp makes the framework skip the test body, so no test dereferences a
    // null models_.
    void SetUp() override {
        if (!models_) FAIL() << "the suite's set-up loaded no models; its failure is reported with the suite";
    }

    // Static, because the framework creates a new fixture object for each test. Plain pointers
    // leave creation and deletion to the two suite functions.
    static inline testsupport::TempDir* hub_ = nullptr;
    static inline testsupport::TempDir* root_ = nullptr;
    static inline testsupport::FakeRepositoryServer* server_ = nullptr;
    static inline CoherePipeline::LoadedModels* models_ = nullptr;
    static inline fs::path folder_;
    // Not static, so each test starts with a new pipeline even though the models are shared.
    CoherePipeline pipeline_{CohereMelSpectrogram(frontEnd())};
};

} // namespace

// The third case covers byte tokens in a full run: 200, 201 and 202 join into one three-byte
// character, 101 adds " world", and 102 appears among the ids but adds no text.
TEST_F(CohereTranscriptionTest, EachToneGivesItsScriptedText) {
    struct Case {
        double hz;
        Language language;
        std::vector<int> ids;
        std::string text;
    };
    const std::vector<Case> cases{
        {440, Language::english, {100, 101}, "Hello world"},
        {440, Language::vietnamese, {100, 101}, "Hello world"},
        {2000, Language::german, {200, 201, 202, 101, 102}, "\xE4\xBD\xA0 world"},
    };
    for (const auto& c : cases) {
        const auto result = pipeline_.transcribe(toneThenSilence(c.hz, 2.0), *models_, c.language, 96, 1.0f, 0);
        EXPECT_EQ(result.tokenIds, c.ids) << c.hz;
        EXPECT_EQ(result.text, c.text) << c.hz;
        // The total is measured around both stages and may include other work, so it can be larger
        // than their sum but not smaller.
        EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
    }
}

TEST_F(CohereTranscriptionTest, ShortestAudioAndTheEndTokenFirst) {
    try {
        // 159 samples are one short of a hop, so there is no valid mel frame and the call is
        // refused before decoding.
        pipeline_.transcribe(std::vector<float>(159, 0.1f), *models_, Language::english, 96, 1.0f, 0);
        FAIL() << "159 samples were accepted";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::invalidInput);
        EXPECT_STREQ(error.what(), "Invalid input: Audio too short to extract mel features");
    }
    // 160 samples give one valid frame; silence makes the decoder end at once (s = 11).
    const auto one = pipeline_.transcribe(std::vector<float>(160, 0.0f), *models_, Language::english, 96, 1.0f, 0);
    EXPECT_TRUE(one.tokenIds.empty());
    EXPECT_EQ(one.text, "");
    // Two seconds of silence show that the empty result comes from the content and not from the
    // short length.
    const auto silent = pipeline_.transcribe(std::vector<float>(32000, 0.0f), *models_, Language::english, 96, 1.0f, 0);
    EXPECT_TRUE(silent.tokenIds.empty());
}

// The count of ids is the budget, limited to 0 to 96, plus one: 3 gives 4, -5 is treated as 0 and
// gives 1, and 200 is treated as 96 and gives 97. The tone is one for which the decoder does not
// stop by itself, so the budget alone ends the run.
TEST_F(CohereTranscriptionTest, TheStepBudgetCapsGeneration) {
    const auto endless = toneThenSilence(6000, 1.0);
    struct Case {
        int maxNewTokens;
        std::size_t ids;
    };
    for (const auto& c : std::vector<Case>{{0, 1}, {-5, 1}, {3, 4}, {96, 97}, {200, 97}}) {
        const auto result = pipeline_.transcribe(endless, *models_, Language::english, c.maxNewTokens, 1.0f, 0);
        ASSERT_EQ(result.tokenIds.size(), c.ids) << c.maxNewTokens;
        // The script alternates 100 and 101, so a skipped or repeated step shows up at its index.
        for (std::size_t i = 0; i < result.tokenIds.size(); ++i)
            ASSERT_EQ(result.tokenIds[i], i % 2 ? 101 : 100) << "id " << i << " of budget " << c.maxNewTokens;
    }
}

TEST_F(CohereTranscriptionTest, AudioPastThirtyFiveSecondsIsLeftOutWithAWarning) {
    // 35 seconds are 560000 samples, or 3500 frames at a hop of 160, exactly the encoder's window.
    auto samples = toneThenSilence(440, 35.0);
    samples.resize(40 * 16000, 0.3f); // a further five seconds the encoder must never see
    // The sink has to exist before the call whose log lines it should collect.
    testsupport::ScopedLogSink sink;
    const auto result = pipeline_.transcribe(samples, *models_, Language::english, 96, 1.0f, 0);
    EXPECT_EQ(result.text, "Hello world");
    EXPECT_TRUE(sink->contains("the last 5.00 s are not transcribed")) << testing::PrintToString(sink->messages());

    // Repeats the steps by hand to see the encoder's input: 40 seconds give 4000 valid frames,
    // which the fitting lowers to 3500.
    auto features = pipeline_.melExtractor().compute(samples);
    // Moving mel out leaves validFrames intact, so the order in which the arguments are evaluated
    // does not matter.
    const auto fitted = CohereMelSpectrogram::padOrTruncate(std::move(features.mel), features.validFrames, 3500);
    const auto encoded = pipeline_.encode(fitted.mel, fitted.validFrames, *models_->encoder);
    EXPECT_EQ(encoded.hiddenStates->value({0, 0, 1}), 3500.0); // the "feature_length" the encoder saw
    EXPECT_EQ(encoded.validLength, 438);
    // A matrix of one by one is refused with an error, since the encoder expects the full fitted
    // size.
    EXPECT_THROW(pipeline_.encode({{1.0f}}, 1, *models_->encoder), CohereAsrError);
}

TEST_F(CohereTranscriptionTest, FirstGenerationDecoderWithGrowingMask) {
    testsupport::ScopedLogSink sink;
    // Encoder, decoder and vocabulary folders are separate arguments. The encoder here comes from
    // the source tree and the other two from the downloaded folder, and the logged paths prove
    // that each was respected.
    const auto v1 = CoherePipeline::loadModels(kModels / "Tidewell/cohere-transcribe-03-2026-coreml/q8", folder_, folder_,
                                               CoherePipeline::DecoderVariant::v1, platform::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(sink->contains("Loading encoder from " + (kModels / "Tidewell/cohere-transcribe-03-2026-coreml/q8/cohere_encoder.mlmodelc").string()));
    EXPECT_TRUE(sink->contains("Loading decoder from " + (folder_ / "cohere_decoder_cache_external.mlmodelc").string()));
    EXPECT_TRUE(sink->contains("Loaded vocabulary with 12 tokens"));
    const auto result = pipeline_.transcribe(toneThenSilence(440, 2.0), v1, Language::french, 96, 1.0f, 0);
    EXPECT_EQ(result.text, "Hello world");
}

// The element type of the masks and caches follows what the decoder declares. The downloaded
// decoder uses float16 and this one float32, so a fixed type would fail for one of them.
TEST_F(CohereTranscriptionTest, Float32CachesMakeFloat32Masks) {
    auto wide = CoherePipeline::loadModels(folder_, kModels / "cohere-float32-cache", folder_,
                                           CoherePipeline::DecoderVariant::v2, platform::MLComputeUnits::cpuOnly);
    EXPECT_EQ(CoherePipeline::cacheDataType(*wide.decoder), platform::MLMultiArrayDataType::float32);
    EXPECT_EQ(CoherePipeline::cacheDataType(*models_->decoder), platform::MLMultiArrayDataType::float16);
    const auto encoded = pipeline_.encode(std::vector<std::vector<float>>(128, std::vector<float>(3500, 0.0f)), 100,
                                          *wide.encoder);
    // Drives the session without the pipeline, to look at its caches between steps.
    CohereDecoderSession session(*wide.decoder, encoded.hiddenStates, encoded.validLength, true);
    EXPECT_EQ(session.crossAttentionMask().dataType(), platform::MLMultiArrayDataType::float32);
    for (const auto& cache : session.keyCaches()) EXPECT_EQ(cache->dataType(), platform::MLMultiArrayDataType::float32);
    session.step(10, 0);
    // Has to come after step: it makes the caches that the step produced the current ones, which
    // the next checks read.
    session.handOnCaches();
    // The generated decoder marks its caches by index, so number 3 must hold 1 + 200 * 3 = 601.
    // Caches handed on in the wrong order would show another number.
    EXPECT_EQ(session.keyCaches()[3]->value({0, 0, 0, 0}), 1.0 + 200 * 3);
    EXPECT_EQ(session.valueCaches()[0]->dataType(), platform::MLMultiArrayDataType::float32);

    // A full run gives the same ids as the float16 decoder does for this tone.
    const auto result = pipeline_.transcribe(toneThenSilence(2000, 2.0), wide, Language::korean, 96, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, (std::vector<int>{200, 201, 202, 101, 102}));
}

TEST_F(CohereTranscriptionTest, LoadingRefusesMissingAndNonCacheExternalDecoders) {
    // An existing but empty folder, so the error concerns the decoder file and not the folder.
    testsupport::TempDir empty;
    try {
        CoherePipeline::loadModels(folder_, empty.path(), folder_, CoherePipeline::DecoderVariant::v2,
                                   platform::MLComputeUnits::cpuOnly);
        FAIL() << "no error";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::modelNotFound);
        const auto path = (empty.path() / "cohere_decoder_cache_external_v2.mlmodelc").string();
        // errorDescription() carries the prefix for the kind of error, while message(), used
        // further down, is the bare text.
        EXPECT_EQ(error.errorDescription(), "Model not found: Decoder not found at " + path + " (variant: v2).");
    }
    try {
        // This decoder exists and loads but has no k_cache_0, so the failure is of another kind
        // than a missing file.
        CoherePipeline::loadModels(folder_, kModels / "cohere-no-cache", folder_, CoherePipeline::DecoderVariant::v2,
                                   platform::MLComputeUnits::cpuOnly);
        FAIL() << "no error";
    } catch (const CohereAsrError& error) {
        EXPECT_EQ(error.kind(), CohereAsrError::Kind::decodingFailed);
        const auto path = (kModels / "cohere-no-cache" / "cohere_decoder_cache_external_v2.mlmodelc").string();
        EXPECT_EQ(error.message(), "Decoder at " + path + " is not cache-external (missing k_cache_0).");
    }
}

// The stop is requested before the call, so the outcome does not depend on timing. It must surface
// as a cancellation and not as a transcription error.
TEST_F(CohereTranscriptionTest, AStopRequestEndsDecodingAsCancellation) {
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(pipeline_.transcribe(toneThenSilence(440, 1.0), *models_, Language::english, 96, 1.0f, 0,
                                      source.get_token()),
                 platform::CancellationError);
    // The pipeline stays usable.
    EXPECT_EQ(pipeline_.transcribe(toneThenSilence(440, 1.0), *models_, Language::english, 96, 1.0f, 0).text,
              "Hello world");
}
