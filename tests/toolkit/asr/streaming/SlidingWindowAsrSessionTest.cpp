// The session over the fake model repository: one model set for every source, one recogniser and one
// engine per source, cleanup.

#include <thread>

#include <gtest/gtest.h>

#include "StreamingModels.h"
#include "tests/toolkit/asr/offline/TranscriberModels.h"
#include "tests/toolkit/shared/TestHelpers.h"
#include "toolkit/asr/streaming/SlidingWindowAsrSession.h"

using namespace sonexa;

namespace {

class SlidingWindowAsrSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // FAIL in SetUp is fatal, so googletest skips the test body rather than letting it run
        // without a server.
        if (!repository.started) FAIL() << "the fake model repository cannot listen on 127.0.0.1";
    }
    streamingtest::RepositoryFixture repository;
    testsupport::ScopedLogSink log;
};

} // namespace

TEST_F(SlidingWindowAsrSessionTest, TwoSourcesShareOneDownloadedModelSet) {
    SlidingWindowAsrSession session;
    EXPECT_TRUE(log->contains("Created new SlidingWindowAsrSession"));
    const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::lowLatency());
    // Taken after the first recogniser exists, so any later rise would mean that the second source
    // fetched files too.
    const auto requests = repository.fileRequests();
    // Without this check the comparison below could pass as 0 == 0 with nothing ever downloaded.
    EXPECT_GT(requests, 0);
    const auto system = session.createStream(AudioSource::system, SlidingWindowAsrConfig::standard());
    EXPECT_EQ(repository.fileRequests(), requests) << "the second source downloaded again";
    EXPECT_NE(microphone, system);
    EXPECT_EQ(microphone->audioSource(), AudioSource::microphone);
    EXPECT_EQ(system->audioSource(), AudioSource::system);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    EXPECT_EQ(session.stream(AudioSource::system), system);
    session.initialize();
    EXPECT_TRUE(log->contains("Models already loaded, skipping initialization"));

    // A repeated request returns the first recogniser and ignores its configuration.
    const auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::standard());
    EXPECT_EQ(again, microphone);
    // 11.0 is the chunk length from the first, low-latency request; the standard configuration
    // just passed in left no trace.
    EXPECT_DOUBLE_EQ(again->config().chunkSeconds, 11.0);
    EXPECT_TRUE(log->contains("Stream already exists for source: microphone. Returning existing stream."));

    // A started recogniser transcribes.
    std::vector<float> samples(16000 * 3, 0.0f);
    // The three seconds are silent apart from tone 3, which the fake models read as "delta".
    asrtest::addTone(samples, 3, 16000, 10 * 1280);
    microphone->streamAudio(streamingtest::buffer(samples));
    EXPECT_EQ(microphone->finish(), "delta");
}

TEST_F(SlidingWindowAsrSessionTest, ConcurrentRequestsForOneSourceCreateOneRecogniser) {
    // A slow listing keeps the first request busy while the second arrives.
    repository.server->addRule({"/api/*", 0, "json", 1, 400});
    SlidingWindowAsrSession session;
    std::shared_ptr<SlidingWindowAsrManager> first, second;
    // Each thread writes only its own pointer, and both are read after join, so the test itself
    // has no data race. Either thread may win; the checks hold in both orders.
    std::thread other([&] { second = session.createStream(AudioSource::system, SlidingWindowAsrConfig::lowLatency()); });
    first = session.createStream(AudioSource::system, SlidingWindowAsrConfig::lowLatency());
    other.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(session.activeStreams().size(), 1u);
    // Equal pointers alone would not show a second recogniser that was built and then thrown away;
    // a second creation line in the log would.
    EXPECT_EQ(log->count("Creating new stream for source: system"), 1u);
}

TEST_F(SlidingWindowAsrSessionTest, EnginesPerSourceBesideTheRecognisers) {
    SlidingWindowAsrSession session;
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    ASSERT_TRUE(engine);
    EXPECT_TRUE(log->contains("Creating Parakeet EOU 120M (160ms) engine for source: microphone"));
    EXPECT_EQ(engine->displayName(), "Parakeet EOU 120M (160ms)");
    engine->appendAudio(streamingtest::buffer(streamingtest::tone(1000, 4000)));
    EXPECT_FALSE(engine->finish().empty()) << "the engine came loaded";

    // The source alone is the key: asking for another variant still returns the Parakeet engine.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_TRUE(log->contains("Engine already exists for source: microphone. Returning existing engine."));

    const auto stream = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::lowLatency());
    session.removeStream(AudioSource::microphone);
    EXPECT_TRUE(log->contains("Removed stream for source: microphone"));
    // The engine and the recogniser of one source are stored separately, so removing the stream
    // must leave the engine in place.
    EXPECT_EQ(session.engine(AudioSource::microphone), engine);
    EXPECT_EQ(session.stream(AudioSource::microphone), nullptr);
    // Nothing to remove for a source that has neither: nothing said about it. (The removed
    // microphone stream may still log from its own thread, so lines are not counted.)
    session.removeStream(AudioSource::system);
    session.removeEngine(AudioSource::system);
    EXPECT_EQ(log->count("for source: system"), 0u);
    session.removeEngine(AudioSource::microphone);
    EXPECT_EQ(session.engine(AudioSource::microphone), nullptr);
}

TEST_F(SlidingWindowAsrSessionTest, CleanupCancelsRecognisersResetsEnginesAndDropsTheModels) {
    SlidingWindowAsrSession session;
    const auto microphone = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::lowLatency());
    // Fetched before cleanup so that the test still holds the update queue when the recogniser is
    // cancelled.
    const auto updates = microphone->transcriptionUpdates();
    const auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
    engine->appendAudio(streamingtest::buffer(streamingtest::tone(1000, 4000)));
    engine->processBufferedAudio();
    // The text must exist now, or the empty text after cleanup would prove nothing about the
    // reset.
    ASSERT_FALSE(engine->getPartialTranscript().empty());

    session.cleanup();
    EXPECT_TRUE(updates->isFinished());
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.engine(AudioSource::system), nullptr);
    EXPECT_FALSE(session.loadedModels());
    // The local pointer keeps the engine alive after the session has let go of it, which makes the
    // reset visible here.
    EXPECT_EQ(engine->getPartialTranscript(), "") << "the engine was reset";
    EXPECT_TRUE(log->contains("Cancelled stream for source: microphone"));
    EXPECT_TRUE(log->contains("Reset engine for source: system"));
    EXPECT_TRUE(log->contains("SlidingWindowAsrSession cleanup complete"));
    // The cancelled recogniser takes no more audio.
    std::vector<float> samples(16000 * 3, 0.0f);
    asrtest::addTone(samples, 3, 16000, 10 * 1280);
    microphone->streamAudio(streamingtest::buffer(samples));
    EXPECT_EQ(microphone->finish(), "");

    // The session can be used again; the models are loaded anew.
    EXPECT_TRUE(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::lowLatency()));
    EXPECT_TRUE(session.loadedModels());
}

TEST_F(SlidingWindowAsrSessionTest, AFailedDownloadIsPassedOnAndNothingStored) {
    // The rule matches every path and is added before the session asks for anything, so the first
    // download already meets status 500.
    repository.server->addRule({"*", 500, "json", -1, 0});
    SlidingWindowAsrSession session;
    EXPECT_ANY_THROW(session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::lowLatency()));
    // A throw must leave no half-made entry, because a later request would be handed that entry as
    // an existing stream.
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_FALSE(session.loadedModels());
    // Engines load their own models, so their failure path is checked separately from that of the
    // recognisers.
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone));
    EXPECT_EQ(session.engine(AudioSource::microphone), nullptr);
}
