#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>

#include <QSignalSpy>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "app/services/speech/StreamingTranscriber.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/speech/SpeechTestSupport.h"

using namespace parlora;
using testsupport::Piece;
using testsupport::waitForEvents;

namespace {

// A backend whose chunks wait at a gate until the test lets them through, one by one or all.
class GatedBackend {
public:
    struct Call {
        std::size_t samples;
        float first, last;
        std::optional<std::string> language;
        QThread* thread;
    };

    StreamingTranscriber::Backend backend(QThreadPool& workers) {
        StreamingTranscriber::Backend b;
        b.workers = &workers;
        b.transcribe = [this](const std::vector<float>& chunk, const auralex::DecodingOptions& options)
            -> std::optional<std::vector<auralex::TranscriptionResult>> {
            std::unique_lock lock(mutex);
            const std::size_t index = calls.size();
            calls.push_back({chunk.size(), chunk.front(), chunk.back(), options.language, QThread::currentThread()});
            changed.notify_all();
            changed.wait(lock, [&] { return open || passes > 0 || released.contains(index); });
            if (!open && !released.contains(index)) --passes;
            if (failNext) {
                failNext = false;
                throw std::runtime_error("decoder broke");
            }
            if (noEngine) return std::nullopt;
            if (!scripted.empty()) {
                std::vector<auralex::TranscriptionResult> next{scripted.front()};
                scripted.pop_front();
                return next;
            }
            return std::vector<auralex::TranscriptionResult>{testsupport::result(pieces)};
        };
        b.embed = [this](const std::vector<float>& chunk) -> std::optional<std::vector<float>> {
            std::lock_guard lock(mutex);
            ++embeddings;
            // The voice is told by the level of the chunk's last sample.
            return chunk.back() > 0.4f ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
        };
        return b;
    }

    void pass(int count = 1) {
        std::lock_guard lock(mutex);
        passes += count;
        changed.notify_all();
    }
    // Lets exactly these calls (by their order of arrival) through: a pass goes to whichever waiting
    // call wakes first, which may be one that came after the call meant.
    void release(std::initializer_list<std::size_t> indices) {
        std::lock_guard lock(mutex);
        released.insert(indices.begin(), indices.end());
        changed.notify_all();
    }
    void openGate() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    std::size_t callCount() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    Call call(std::size_t i) {
        std::lock_guard lock(mutex);
        return calls.at(i);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::vector<Piece> pieces{{0.5f, 1.5f, " Hallo zusammen"}};
    // What the next chunks hear, one result each, before `pieces`.
    std::deque<auralex::TranscriptionResult> scripted;
    int passes = 0;
    std::set<std::size_t> released;
    int embeddings = 0;
    bool open = false;
    bool failNext = false;
    bool noEngine = false;
};

std::vector<float> samples(std::size_t count, float value) { return std::vector<float>(count, value); }

class StreamingTranscriberTest : public ::testing::Test {
protected:
    ~StreamingTranscriberTest() override {
        gate.openGate(); // no chunk may stay blocked behind a finished test
        transcriber.reset();
        workers.waitForDone();
    }
    void make(std::optional<std::string> language = "de") {
        transcriber = std::make_unique<StreamingTranscriber>(language, gate.backend(workers));
    }
    void append(std::size_t count, float value, AudioSource source = AudioSource::microphone) {
        const auto block = samples(count, value);
        transcriber->appendSamples(block, source);
    }
    bool waitForCalls(std::size_t count) { return waitForEvents([&] { return gate.callCount() >= count; }); }
    std::size_t segmentCount() const { return transcriber->partialSegments().size(); }

    GatedBackend gate;
    QThreadPool workers;
    std::unique_ptr<StreamingTranscriber> transcriber;
};

TEST_F(StreamingTranscriberTest, ChunksEveryThreeSecondsWithTwoSecondsOverlap) {
    make();
    transcriber->startStreaming();
    append(79'999, 0.001f);
    QCoreApplication::processEvents();
    EXPECT_EQ(gate.callCount(), 0u);
    append(1, 0.002f);
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(gate.call(0).samples, 80'000u);
    EXPECT_EQ(gate.call(0).language, "de");
    EXPECT_TRUE(workers.contains(gate.call(0).thread)) << "chunks run on the backend's pool";
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 1; }));
    EXPECT_DOUBLE_EQ(transcriber->partialSegments()[0].startTime, 0.5);

    append(47'999, 0.003f); // 127,999 in all
    QCoreApplication::processEvents();
    EXPECT_EQ(gate.callCount(), 1u);
    append(1, 0.004f);
    ASSERT_TRUE(waitForCalls(2));
    const auto second = gate.call(1);
    EXPECT_EQ(second.samples, 80'000u);
    EXPECT_FLOAT_EQ(second.first, 0.001f) << "the chunk begins with the last 2 s of the one before";
    EXPECT_FLOAT_EQ(second.last, 0.004f);
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 2; }));
    EXPECT_DOUBLE_EQ(transcriber->partialSegments()[1].startTime, 3.5);
    EXPECT_DOUBLE_EQ(transcriber->partialSegments()[1].endTime, 4.5);
}

TEST_F(StreamingTranscriberTest, AudioArrivingDuringAChunkJoinsTheNextAndEitherTrackTriggersBoth) {
    make();
    transcriber->startStreaming();
    append(80'000, 0.001f, AudioSource::system);
    ASSERT_TRUE(waitForCalls(1));
    append(100'000, 0.002f, AudioSource::system); // in flight: only collected
    QCoreApplication::processEvents();
    EXPECT_EQ(gate.callCount(), 1u);
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 1; }));
    EXPECT_EQ(gate.callCount(), 1u) << "nothing is emitted until samples arrive";
    append(10, 0.0f, AudioSource::microphone); // the microphone's samples start the system's due chunk
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(gate.call(1).samples, 132'000u);
    EXPECT_FLOAT_EQ(gate.call(1).last, 0.002f);
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 2; }));
    EXPECT_DOUBLE_EQ(transcriber->partialSegments()[1].startTime, 3.0 + 0.5);
    EXPECT_EQ(transcriber->partialSegments()[1].source, AudioSource::system);
}

TEST_F(StreamingTranscriberTest, FiltersMarkersAndLabelsSounds) {
    gate.pieces = {{0, 1, "[BLANK_AUDIO]"}, {1, 2, " ... "}, {2, 3, "a"},        {3, 4, "  "},
                   {4, 5, "[Musik]"},        {5, 6, "*lacht*"}, {6, 7, "(Applaus)"}, {7, 8, " Gut so "},
                   {8, 9, "ä"},              {9, 10, "Ja"}};
    gate.openGate();
    make();
    transcriber->startStreaming();
    append(80'000, 0.001f);
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 5; }));
    std::vector<std::string> seen;
    for (const auto& s : transcriber->partialSegments()) seen.push_back(s.text + "|" + s.speakerLabel.value_or("-"));
    EXPECT_EQ(seen, (std::vector<std::string>{"[Musik]|Audio", "*lacht*|Audio", "(Applaus)|Audio", "Gut so|You", "Ja|You"}));
}

TEST_F(StreamingTranscriberTest, QuietChunksKeepTheTrackLabelVoicedOnesAreClustered) {
    gate.openGate();
    make();
    transcriber->startStreaming();
    struct Step {
        AudioSource source;
        float level;
        std::string label;
    };
    // Levels: 0.005 is quiet; 0.3 and 0.5 are two voices the embedding tells apart.
    const std::vector<Step> steps{{AudioSource::microphone, 0.005f, "You"},
                                  {AudioSource::system, 0.005f, "Speaker"},
                                  {AudioSource::microphone, 0.5f, "You"},
                                  {AudioSource::microphone, 0.3f, "Speaker A"},
                                  {AudioSource::system, 0.3f, "Speaker A"},
                                  {AudioSource::system, 0.5f, "Speaker B"}};
    std::set<Uuid> seen;
    for (const Step& step : steps) {
        append(80'000, step.level, step.source);
        ASSERT_TRUE(waitForEvents([&] { return segmentCount() == seen.size() + 1; }));
        for (const auto& segment : transcriber->partialSegments()) {
            if (!seen.insert(segment.id).second) continue; // the chunk's one new segment
            EXPECT_EQ(segment.speakerLabel, step.label) << "level " << step.level;
            EXPECT_EQ(segment.source, step.source);
        }
    }
    EXPECT_EQ(gate.embeddings, 4) << "quiet chunks are not embedded";
}

TEST_F(StreamingTranscriberTest, SamplesOutsideARecordingChangeNothing) {
    gate.openGate();
    make();
    append(200'000, 0.5f);
    transcriber->startStreaming();
    transcriber->stopStreaming();
    EXPECT_FALSE(transcriber->isFlushing()) << "nothing to flush right after a start";
    EXPECT_TRUE(transcriber->collectedSegments().empty());
    append(200'000, 0.5f);
    workers.waitForDone();
    QCoreApplication::processEvents();
    EXPECT_EQ(gate.callCount(), 0u);
    EXPECT_FALSE(transcriber->isRunning());
}

TEST_F(StreamingTranscriberTest, StopWaitsForTheChunkInFlightAndTranscribesTheTail) {
    make();
    transcriber->startStreaming();
    append(100'000, 0.001f); // one block past the 5 s mark: the chunk takes all of it
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(gate.call(0).samples, 100'000u);
    append(20'000, 0.002f);              // the last 1.25 s, after the chunk was cut
    append(16'000, 0.003f, AudioSource::system); // a short system recording, never chunked
    transcriber->stopStreaming();
    EXPECT_FALSE(transcriber->isRunning());
    EXPECT_TRUE(transcriber->isFlushing());
    ASSERT_TRUE(waitForCalls(2));
    EXPECT_EQ(gate.call(1).samples, 16'000u) << "the system track's whole audio";
    EXPECT_EQ(gate.callCount(), 2u) << "the microphone's tail waits for its chunk in flight";
    gate.pass();
    gate.pass();
    ASSERT_TRUE(waitForCalls(3));
    const auto tail = gate.call(2);
    EXPECT_EQ(tail.samples, 32'000u + 20'000u) << "the tail with the overlap before it";
    EXPECT_FLOAT_EQ(tail.first, 0.001f);
    EXPECT_FLOAT_EQ(tail.last, 0.002f);
    gate.pass();
    ASSERT_TRUE(transcriber->waitUntilFlushed(std::chrono::seconds(10)));
    const auto& collected = transcriber->collectedSegments();
    ASSERT_EQ(collected.size(), 3u);
    std::vector<double> starts;
    for (const auto& s : collected) starts.push_back(s.startTime);
    // microphone chunk at 0, system at 0, microphone tail at (100,000 - 32,000) / 16,000 = 4.25 s
    EXPECT_EQ(starts, (std::vector<double>{0.5, 0.5, 4.75}));
    EXPECT_NE(collected[0].source, collected[1].source);
    EXPECT_EQ(collected[2].source, AudioSource::microphone);
    EXPECT_TRUE(transcriber->partialSegments().empty());
}

// A result of one segment whose words the engine timed, in seconds from the chunk's start.
auralex::TranscriptionResult timedWords(float start, float end, const std::vector<std::pair<std::string, std::pair<float, float>>>& words) {
    auralex::TranscriptionSegment segment;
    segment.start = start;
    segment.end = end;
    std::vector<auralex::WordTiming> timings;
    for (const auto& [word, times] : words) {
        segment.text += word;
        timings.push_back({word, {}, times.first, times.second, 1.0f});
    }
    segment.words = timings;
    return auralex::TranscriptionResult(segment.text, {segment}, "de");
}

// The live view shows each chunk's lines as the chunk heard them; what is handed over holds the
// words two overlapping chunks both heard once, placed by the engine's word times.
TEST_F(StreamingTranscriberTest, TheLiveViewShowsEachChunkAsHeardAndWhatIsHandedOverIsStitched) {
    // A pause inside the first chunk's line: by its characters "Das Budget." would seem said two
    // seconds earlier than it was, and not be the later chunk's.
    gate.scripted = {timedWords(0.2f, 4.9f, {{" Ja.", {0.2f, 0.5f}}, {" Das", {4.0f, 4.3f}}, {" Budget.", {4.4f, 4.9f}}}),
                     timedWords(1.0f, 3.0f, {{" Das", {1.1f, 1.4f}}, {" Budget.", {1.5f, 2.0f}}, {" Gut.", {2.6f, 3.0f}}})};
    make();
    transcriber->startStreaming();
    const std::uint64_t recording = transcriber->recording();
    append(80'000, 0.001f);
    ASSERT_TRUE(waitForCalls(1));
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 1; }));
    append(48'000, 0.001f);
    ASSERT_TRUE(waitForEvents([&] {
        append(1, 0.001f);
        return gate.callCount() >= 2;
    }));
    gate.pieces.clear(); // the tail hears nothing
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 2; }));
    const auto texts = [](const std::vector<TranscriptSegment>& segments) {
        std::vector<std::string> all;
        for (const TranscriptSegment& s : segments) all.push_back(s.text);
        return all;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(texts(transcriber->partialSegments()), (Texts{"Ja. Das Budget.", "Das Budget. Gut."}));
    EXPECT_EQ(texts(transcriber->liveTranscriptOf(recording).segments), (Texts{"Ja. Das Budget.", "Gut."}));
    transcriber->stopStreaming();
    gate.openGate();
    ASSERT_TRUE(transcriber->waitUntilFlushed(std::chrono::seconds(10)));
    EXPECT_EQ(texts(transcriber->collectedSegments()), (Texts{"Ja. Das Budget.", "Gut."}));
    EXPECT_GE(transcriber->collectedSegments()[1].startTime, 4.9) << "the cut line starts where the words it kept begin";
}

// An engine may place a line after its chunk's end; the chunk did not hear it within its audio and
// the line is clamped to none at the chunk's end. Where the next chunk heard that time, what is
// handed over holds that chunk's hearing alone; the recording's last chunk keeps such a line. The
// live view still shows each chunk as heard.
TEST_F(StreamingTranscriberTest, ALinePlacedAfterItsChunksEndGivesWayWhereTheNextChunkHeardThatTime) {
    gate.scripted = {testsupport::result({{0.2f, 0.6f, " Ja."}, {5.3f, 5.9f, " Vielen Dank."}}),
                     testsupport::result({{2.5f, 3.5f, " Bis morgen."}}),
                     testsupport::result({{9.0f, 9.5f, " Tschüss."}})};
    make();
    transcriber->startStreaming();
    append(80'000, 0.001f);
    ASSERT_TRUE(waitForCalls(1));
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 2; }));
    append(48'000, 0.001f);
    ASSERT_TRUE(waitForEvents([&] {
        append(1, 0.001f);
        return gate.callCount() >= 2;
    }));
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 3; }));
    const auto texts = [](const std::vector<TranscriptSegment>& segments) {
        std::vector<std::string> all;
        for (const TranscriptSegment& s : segments) all.push_back(s.text);
        return all;
    };
    using Texts = std::vector<std::string>;
    EXPECT_EQ(texts(transcriber->partialSegments()), (Texts{"Ja.", "Vielen Dank.", "Bis morgen."}));
    transcriber->stopStreaming();
    gate.openGate();
    ASSERT_TRUE(transcriber->waitUntilFlushed(std::chrono::seconds(10)));
    const std::vector<TranscriptSegment> collected = transcriber->collectedSegments();
    ASSERT_EQ(texts(collected), (Texts{"Ja.", "Bis morgen.", "Tschüss."}));
    EXPECT_EQ(collected[2].startTime, collected[2].endTime) << "clamped to the last chunk's end";
    EXPECT_GT(collected[2].startTime, 8.0);
}

TEST_F(StreamingTranscriberTest, FailuresAndMissingEngineYieldNothingAndFreeTheTrack) {
    make();
    transcriber->startStreaming();
    gate.failNext = true;
    append(80'000, 0.001f);
    ASSERT_TRUE(waitForCalls(1));
    gate.pass();
    append(48'000, 0.001f);
    ASSERT_TRUE(waitForEvents([&] {
        append(1, 0.001f);
        return gate.callCount() >= 2;
    }));
    EXPECT_EQ(segmentCount(), 0u);
    // The failed chunk reaches the screen, not only the log; a new recording starts without it.
    EXPECT_EQ(transcriber->lastError(), "Live-Transkription: decoder broke");
    gate.noEngine = true;
    gate.pass();
    transcriber->stopStreaming();
    gate.openGate();
    ASSERT_TRUE(transcriber->waitUntilFlushed(std::chrono::seconds(10)));
    EXPECT_TRUE(transcriber->collectedSegments().empty());
    transcriber->startStreaming();
    EXPECT_EQ(transcriber->lastError(), "");
    transcriber->stopStreaming();
}

// What the processing fills in from the files: the stretches of each track a chunk came back from,
// with a failed chunk's stretch left out and written to the log.
TEST_F(StreamingTranscriberTest, ItsCoverageHoldsOnlyTheStretchesChunksCameBackFrom) {
    platform::LogCapture log;
    make();
    transcriber->startStreaming();
    const std::uint64_t recording = transcriber->recording();
    gate.failNext = true;
    std::int64_t micSamples = 0;
    const auto appendMic = [&](std::size_t count) {
        append(count, 0.001f);
        micSamples += std::int64_t(count);
    };
    appendMic(80'000);
    ASSERT_TRUE(waitForCalls(1));
    gate.pass();
    appendMic(48'000);
    ASSERT_TRUE(waitForEvents([&] {
        appendMic(1);
        return gate.callCount() >= 2;
    }));
    const double secondEnd = 3.0 + double(gate.call(1).samples) / 16000.0;
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return !transcriber->liveTranscriptOf(recording).coverage.empty(); }));
    using Stretches = std::vector<TranscriptCoverage::Stretch>;
    // Stretch ends are sums of sample counts over the rate: equal to a microsecond.
    const auto same = [](const Stretches& got, const Stretches& expected) {
        if (got.size() != expected.size()) return false;
        for (std::size_t i = 0; i < got.size(); ++i)
            if (std::abs(got[i].start - expected[i].start) > 1e-6 || std::abs(got[i].end - expected[i].end) > 1e-6)
                return false;
        return true;
    };
    EXPECT_TRUE(same(transcriber->liveTranscriptOf(recording).coverage.of(AudioSource::microphone), {{3.0, secondEnd}}))
        << "the failed first chunk covers nothing";
    EXPECT_TRUE(log.contains("microphone 0.0–5.0 s) left no transcript: decoder broke")) << "the hole is in the log";

    appendMic(16'000);
    append(16'000, 0.001f, AudioSource::system);
    transcriber->stopStreaming();
    gate.openGate();
    ASSERT_TRUE(transcriber->waitUntilFlushed(std::chrono::seconds(10)));
    const TranscriptCoverage& covered = transcriber->collected().coverage;
    EXPECT_TRUE(same(covered.of(AudioSource::microphone), {{3.0, double(micSamples) / 16000.0}}))
        << "the tail joins on to the second chunk";
    EXPECT_TRUE(same(covered.of(AudioSource::system), {{0.0, 1.0}}));
    EXPECT_TRUE(transcriber->liveTranscriptOf(recording).coverage.empty()) << "handed over";

    // A new recording starts with nothing covered.
    transcriber->startStreaming();
    EXPECT_TRUE(transcriber->collected().coverage.empty());
    transcriber->stopStreaming();
}

// Back-to-back recordings: the next starts while the one before still waits for its chunk in flight.
// The earlier one's chunk and tail still end in its own segments, handed over under its number; the
// new one starts empty, with a free track, and never shows the earlier one's words.
TEST_F(StreamingTranscriberTest, ARecordingStartedWhileTheOneBeforeFlushesLeavesItsSegmentsToIt) {
    make();
    QSignalSpy flushed(transcriber.get(), &StreamingTranscriber::recordingFlushed);
    transcriber->startStreaming();
    const std::uint64_t first = transcriber->recording();
    append(100'000, 0.001f);
    ASSERT_TRUE(waitForCalls(1));
    append(20'000, 0.002f); // the tail after the chunk in flight
    transcriber->stopStreaming();
    transcriber->startStreaming();
    const std::uint64_t second = transcriber->recording();
    EXPECT_NE(first, second);
    EXPECT_TRUE(transcriber->isRunning());
    EXPECT_TRUE(transcriber->isFlushing(first));
    EXPECT_FALSE(transcriber->isFlushing(second));
    EXPECT_EQ(segmentCount(), 0u) << "the new recording starts empty";
    append(80'000, 0.5f);
    ASSERT_TRUE(waitForCalls(2)) << "the new recording's track is free at once";
    EXPECT_EQ(gate.call(1).samples, 80'000u);
    EXPECT_FLOAT_EQ(gate.call(1).first, 0.5f);

    gate.release({0, 1}); // the earlier recording's chunk and the new one's, not the tail behind them
    ASSERT_TRUE(waitForCalls(3)) << "the earlier recording's tail follows its chunk";
    EXPECT_EQ(gate.call(2).samples, 32'000u + 20'000u);
    EXPECT_FLOAT_EQ(gate.call(2).last, 0.002f);
    ASSERT_TRUE(waitForEvents([&] { return segmentCount() == 1; }));
    EXPECT_EQ(flushed.count(), 0) << "not flushed before its tail is in";
    EXPECT_EQ(transcriber->segmentsOf(first).size(), 1u) << "its chunk went to its own segments";
    gate.pass();
    ASSERT_TRUE(waitForEvents([&] { return flushed.count() == 1; }));
    EXPECT_EQ(flushed.at(0).at(0).value<quint64>(), first);
    std::vector<double> starts;
    for (const auto& s : transcriber->collectedSegments()) starts.push_back(s.startTime);
    EXPECT_EQ(starts, (std::vector<double>{0.5, 4.75}));
    EXPECT_FALSE(transcriber->isFlushing());
    EXPECT_TRUE(transcriber->segmentsOf(first).empty()) << "handed over once";
    ASSERT_EQ(segmentCount(), 1u) << "the running recording keeps only its own words";
    EXPECT_DOUBLE_EQ(transcriber->partialSegments()[0].startTime, 0.5);

    // The running recording's next chunk, pending while the transcriber goes: nothing comes back.
    append(48'000, 0.5f);
    ASSERT_TRUE(waitForCalls(4));
    transcriber.reset();
    gate.pass();
    workers.waitForDone();
    QCoreApplication::processEvents();
}

TEST(StreamingTranscriberLanguageTest, EmptyMeansTheEngineDecides) {
    QThreadPool workers;
    StreamingTranscriber::Backend none;
    none.workers = &workers;
    EXPECT_EQ(StreamingTranscriber("", none).language(), std::nullopt);
    EXPECT_EQ(StreamingTranscriber("en", none).language(), "en");
    // No language given reads no settings: the owner passes the setting it holds.
    EXPECT_EQ(StreamingTranscriber(std::nullopt, none).language(), std::nullopt);
}

// Chunks need a pool whose owner waits for them; Qt's global one is never taken in its stead.
TEST(StreamingTranscriberPoolTest, ABackendWithoutAPoolIsRefused) {
    EXPECT_THROW(StreamingTranscriber("de", StreamingTranscriber::Backend{}), std::invalid_argument);
}

} // namespace
