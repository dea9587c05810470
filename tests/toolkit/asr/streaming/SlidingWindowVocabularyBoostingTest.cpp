// Vocabulary boosting of confirmed sliding windows: the v3 transducer hears "kuber netties" while the
// CTC pair (fetched from the fake repository) hears the term's spelling in the same window.

#include <cmath>
#include <map>

#include <gtest/gtest.h>

#include "FakeRepositoryServer.h"
#include "StreamingModels.h"
#include "testing/TestPaths.h"
#include "tests/toolkit/asr/offline/TranscriberModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/streaming/SlidingWindowAsrManager.h"
#include "tests/support/NoProxy.h"

using namespace sonexa;

namespace {

// Synthesises audio that two model families hear differently and checks when the CTC reading
// replaces the transducer's text. The transducer is loaded once for the suite, while each test
// starts its own repository server and downloads the CTC pair through a terms file. A test
// configures a manager with terms and pair, feeds it one 13 s window and reads the queued updates.
// Positions are counted in frames of 1280 samples, which is 80 ms at 16 kHz.
constexpr std::int64_t kFrame = 1280;
// Tones of the CTC pair: token 3 + 16 k sounds at 250 + 62.5 k Hz. The spelled pieces lie above
// 1250 Hz, where the transducer's eight probe tones do not hear them.
double ctcFrequency(std::int64_t token) { return 250.0 + 62.5 * double((token - 3) / 16); }

// Adds to what is already there instead of overwriting it, so the tones of both model families can
// sound in the same frames. The vector must already reach (startFrame + frames) * 1280 samples, as
// nothing is resized here. Start frame 50, for example, is sample 64000, or 4 s.
void addSine(std::vector<float>& samples, double hz, std::int64_t startFrame, std::int64_t frames, float amplitude) {
    for (std::int64_t i = 0; i < frames * kFrame; ++i)
        samples[static_cast<std::size_t>(startFrame * kFrame + i)] +=
            amplitude * static_cast<float>(std::sin(2 * 3.14159265358979323846 * hz * double(i) / 16000.0));
}

// Keeps the costly transducer static and everything that touches the environment, the disk or the
// network per test.
class SlidingWindowVocabularyBoostingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The transducer's first two tone words read as the words a recogniser would mishear.
        transducer = new AsrModels(sets().load(AsrModelVersion::v3));
        transducer->vocabulary[asrtest::toneToken(0)] = "\u2581kuber";
        transducer->vocabulary[asrtest::toneToken(1)] = "\u2581netties";
    }
    static void TearDownTestSuite() {
        delete transducer;
        transducer = nullptr;
    }
    static asrtest::LocalModelSets& sets() {
        // Built on the first call and kept until the process ends, so the model sets outlive the
        // transducer loaded from them.
        static asrtest::LocalModelSets instance;
        return instance;
    }

    void SetUp() override {
        // Done before any request, since a proxy set in the environment could catch the traffic
        // meant for 127.0.0.1.
        testsupport::clearProxyEnvironment();
        testsupport::FakeRepositoryServer::Options options;
        options.root = testsupport::testModelsDir() / "ctc";
        server = std::make_unique<testsupport::FakeRepositoryServer>(options);
        if (!server->start()) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
        // The base URL is global to the process; TearDown resets it so that later tests do not ask
        // a server that is gone.
        ModelRegistry::setBaseURL(server->baseURL());
    }
    void TearDown() override { ModelRegistry::resetBaseURL(); }

    // Takes one term per line and returns the tokenised terms with the CTC pair they were
    // tokenised for. The pair is shared because the manager and the test's own audio synthesis
    // both use it. A second call in the same test overwrites the terms file.
    std::pair<CustomVocabularyContext, std::shared_ptr<const CtcModels>> vocabulary(const std::string& terms) {
        testsupport::writeFile(data / "terms.txt", terms);
        auto [loaded, pair] = CustomVocabularyContext::loadWithCtcTokens((data / "terms.txt").string(), CtcModelVariant::ctc110m);
        return {std::move(loaded), std::make_shared<const CtcModels>(std::move(pair))};
    }

    // 13 s: from 4 s the transducer hears "kuber" then "netties" (its tones 0 and 1, four frames each)
    // while the CTC pair hears the pieces of "Kubernetes" spelled two frames each over the same frames.
    std::vector<float> window(const CtcModels& pair) const {
        // Turns the id-to-piece table round, so the tones follow the ids of the loaded vocabulary
        // instead of fixed numbers.
        std::map<std::string, std::int64_t> ids;
        for (const auto& [id, piece] : pair.vocabulary) ids[piece] = id;
        std::vector<float> samples(static_cast<std::size_t>(13 * 16000), 0.0f);
        addSine(samples, 250.0, 50, 4, 0.3f);
        addSine(samples, 375.0, 54, 4, 0.3f);
        std::int64_t frame = 50;
        // Four pieces of two frames each fill frames 50 to 57, exactly the span of the two
        // transducer words. A piece missing from the vocabulary makes at() throw instead of
        // leaving a silent gap.
        for (const char* piece : {"\u2581ku", "ber", "net", "es"}) {
            addSine(samples, ctcFrequency(ids.at(piece)), frame, 2, 0.5f);
            frame += 2;
        }
        return samples;
    }

    // Only the fifth value differs from the configuration in the unconfirmed test: 0.0 here lets
    // the first window be confirmed, while 60.0 there exceeds the 13 s of audio.
    static SlidingWindowAsrConfig confirmingAtOnce() { return {11.0, 1.0, 2.0, 2.0, 0.0, 0.5}; }

    testsupport::TempDir data;
    // Must stay below data, whose path it reads while being constructed. Destruction runs the
    // other way, so the variable is restored before the folder goes.
    testsupport::ScopedEnv dataHome{"XDG_DATA_HOME", data.path().string()};
    testsupport::ScopedEnv noToken{"HF_TOKEN", std::nullopt};
    std::unique_ptr<testsupport::FakeRepositoryServer> server;
    static inline AsrModels* transducer = nullptr;
};

} // namespace

TEST_F(SlidingWindowVocabularyBoostingTest, AConfirmedWindowIsRescoredTowardTheVocabulary) {
    testsupport::ScopedLogSink log;
    auto [terms, pair] = vocabulary("Kubernetes\n");
    SlidingWindowAsrManager manager(confirmingAtOnce());
    manager.loadModels(*transducer);
    manager.configureVocabularyBoosting(terms, pair);
    ASSERT_TRUE(manager.vocabularyBoostingConfigured());
    manager.start(AudioSource::microphone);
    // Taken before the audio goes in, so the window's update is waiting when drain is called.
    const auto updates = manager.transcriptionUpdates();
    const auto samples = window(*pair);
    manager.appendSamplesAndProcess(samples);
    const auto windows = updates->drain();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].isConfirmed);
    EXPECT_EQ(windows[0].text, "Kubernetes");
    // Rescoring replaces the text only; the token ids are still the two that the transducer
    // emitted.
    EXPECT_EQ(windows[0].tokenIds, (std::vector<std::int64_t>{asrtest::toneToken(0), asrtest::toneToken(1)}));
    // Frame 50 x 1280 / 16000 gives 4.0 s, and the tolerance is just over one 80 ms frame.
    EXPECT_NEAR(windows[0].tokenTimings.at(0).startTime, 4.0, 0.081) << "stream time, not rescored";
    EXPECT_TRUE(log->contains("Vocabulary rescoring applied 1 replacement(s) in streaming chunk"));
    EXPECT_TRUE(log->contains("  'kuber netties' \u2192 'Kubernetes'"));
    EXPECT_EQ(manager.finish(), "Kubernetes") << "with boosting, finish returns the rescored texts";

    // The window's result carries the applied term.
    AsrManager offline;
    offline.loadModels(*transducer);
    TdtDecoderState state;
    // Decodes the same samples without boosting, to get a plain result that can be passed to the
    // rescoring step directly.
    const auto decoded = offline.transcribeStreamingChunk(samples, state, {}, false);
    const ASRResult heard = offline.processTranscriptionResult(decoded.tokenIds, decoded.timestamps, decoded.confidences,
                                                               {}, static_cast<std::int64_t>(samples.size()), 0.1);
    // Fixes the starting text, so the change below can only come from rescoring.
    ASSERT_EQ(heard.text, "kuber netties");
    const ASRResult rescored = manager.rescoreConfirmedWindow(heard, decoded, samples, 0.1);
    EXPECT_EQ(rescored.text, "Kubernetes");
    EXPECT_EQ(rescored.ctcAppliedTerms, std::vector<std::string>{"Kubernetes"});
    EXPECT_EQ(rescored.ctcDetectedTerms, std::vector<std::string>{"Kubernetes"});
    // Timings and confidence must pass through unchanged even though two heard words became one
    // term.
    EXPECT_EQ(rescored.tokenTimings, heard.tokenTimings);
    EXPECT_FLOAT_EQ(rescored.confidence, heard.confidence);
}

TEST_F(SlidingWindowVocabularyBoostingTest, UnconfirmedWindowsAndEmptyTimingsAreNotRescored) {
    auto [terms, pair] = vocabulary("Kubernetes\n");
    SlidingWindowAsrManager manager({11.0, 1.0, 2.0, 2.0, 60.0, 0.5});
    manager.loadModels(*transducer);
    manager.configureVocabularyBoosting(terms, pair);
    manager.start(AudioSource::microphone);
    const auto updates = manager.transcriptionUpdates();
    manager.appendSamplesAndProcess(window(*pair));
    const auto windows = updates->drain();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_FALSE(windows[0].isConfirmed);
    EXPECT_EQ(windows[0].text, "kuber netties");
    // Without token timings there is nothing to place the words in the audio, so the answer is
    // nullopt rather than the unchanged text.
    EXPECT_EQ(manager.applyVocabularyRescoring("kuber netties", {}, window(*pair)), std::nullopt);
}

TEST_F(SlidingWindowVocabularyBoostingTest, LargerVocabulariesNeedCloserMatchesAndAFailedReconfigurationChangesNothing) {
    testsupport::ScopedLogSink log;
    std::string ten, eleven;
    // Yields "terma" to "termj". Ten terms still count as a small vocabulary, and the eleventh
    // tips it over.
    for (int i = 0; i < 10; ++i) ten += "term" + std::string(1, char('a' + i)) + "\n";
    eleven = ten + "termk\n";
    SlidingWindowAsrManager manager(SlidingWindowAsrConfig::lowLatency());
    {
        auto [terms, pair] = vocabulary(ten);
        ASSERT_EQ(terms.terms.size(), 10u);
        manager.configureVocabularyBoosting(terms, pair);
        EXPECT_TRUE(log->contains("Vocabulary boosting configured with 10 terms (isLargeVocab: false)"));
        EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->cbw, 3.0f);
        EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->minSimilarity, 0.5f);
    }
    auto [terms, pair] = vocabulary(eleven);
    // A pair whose tokenizer folder does not exist: the rescorer cannot be made.
    auto elsewhere = std::make_shared<CtcModels>(*pair);
    // Only the copy is changed; pair itself stays usable for the successful call further down.
    elsewhere->variant = CtcModelVariant::ctc06b;
    EXPECT_ANY_THROW(manager.configureVocabularyBoosting(terms, elsewhere));
    // Still the ten-term value. Had the settings been stored before the rescorer was made, this
    // would already read 2.5.
    EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->cbw, 3.0f) << "the failed call half-applied its settings";

    manager.configureVocabularyBoosting(terms, pair);
    EXPECT_TRUE(log->contains("Vocabulary boosting configured with 11 terms (isLargeVocab: true)"));
    // The larger vocabulary gets less weight (2.5 after 3.0) and a stricter similarity limit (0.6
    // after 0.5).
    EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->cbw, 2.5f);
    EXPECT_FLOAT_EQ(manager.vocabSizeConfig()->minSimilarity, 0.6f);
}
