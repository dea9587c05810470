#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/recording/SystemAudioRecorder.h"

#include "platform/audio/AudioError.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "testing/TestPaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <set>
#include <sstream>
#include <sys/resource.h>

using namespace parlora;
using recordingtest::readWav;
using recordingtest::heldToneAmplitude;
using recordingtest::toneAmplitude;
using testsupport::waitForEvents;
using namespace std::chrono_literals;

namespace {

// What a recorder handed on, collected from its delivery thread.
struct Received {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<float> levels;

    TrackRecorder::LevelHandler levelHandler()
    {
        return [this](float level) {
            std::lock_guard lock(mutex);
            levels.push_back(level);
        };
    }
    TrackRecorder::SamplesHandler samplesHandler()
    {
        return [this](std::span<const float> s) {
            std::lock_guard lock(mutex);
            samples.insert(samples.end(), s.begin(), s.end());
        };
    }
    std::size_t sampleCount()
    {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

// The server's numbers of the streams that record now.
std::set<std::string> recordingStreams(const testsupport::PulseAudioDaemon& daemon)
{
    std::istringstream lines(daemon.pactl("list short source-outputs"));
    std::set<std::string> streams;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) streams.insert(line.substr(0, line.find('\t')));
    return streams;
}

int streamsRecording(const testsupport::PulseAudioDaemon& daemon)
{
    return int(recordingStreams(daemon).size());
}

struct Track {
    const char* name;
    std::function<std::unique_ptr<SourceRecorder>()> make;
    const char* feedSink;
};

const Track tracks[] = {
    {"microphone", [] { return std::make_unique<MicrophoneRecorder>(); }, "micfeed"},
    {"system audio", [] { return std::make_unique<SystemAudioRecorder>(); }, "speakers"},
};

class RecorderWithServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    }
    testsupport::PulseAudioDaemon daemon;
    testsupport::TempDir dir;
};

} // namespace

TEST_F(RecorderWithServer, RecordsItsSourceIntoTheFileAndHandsTheSameAudioOn)
{
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        testsupport::SignalFeeder feeder(track.feedSink, recordingtest::tone(440, 0.5f));
        ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
        auto recorder = track.make();
        Received received;
        const auto url = dir / (std::string(track.name) + ".wav");
        recorder->start(url, received.levelHandler(), received.samplesHandler());
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= 16000; }));
        recorder->stop();

        const auto wav = readWav(url);
        recordingtest::expectRecordingFormat(wav);
        EXPECT_GE(wav.samples.size(), 16000u);
        EXPECT_EQ(received.sampleCount(), wav.samples.size());
        // Skip the first moments, where the stream may still be silent.
        EXPECT_NEAR(heldToneAmplitude(wav.samples, 440, wav.samples.size() - 8000), 0.5, 0.05);
        EXPECT_LT(heldToneAmplitude(wav.samples, 1200, wav.samples.size() - 8000), 0.05);
        ASSERT_FALSE(received.levels.empty());
        EXPECT_NEAR(received.levels.back(), 0.5, 0.05);
    }
}

TEST_F(RecorderWithServer, PausedAudioReachesNeitherFileNorHandlers)
{
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        testsupport::SignalFeeder feeder(track.feedSink, recordingtest::tone(300, 0.4f));
        ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
        auto recorder = track.make();
        Received received;
        const auto url = dir / "paused.wav";
        recorder->start(url, received.levelHandler(), received.samplesHandler());
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= 4800; }));
        recorder->setPaused(true);
        EXPECT_TRUE(recorder->isPaused());
        // A buffer that passed the check just before the flag changed may still come through.
        const long settle = feeder.framesWritten() + 3200;
        ASSERT_TRUE(waitForEvents([&] { return feeder.framesWritten() >= settle; }));
        const auto framesAtPause = recorder->framesWritten();
        const auto samplesAtPause = received.sampleCount();
        const long pauseEnd = feeder.framesWritten() + 8000;
        ASSERT_TRUE(waitForEvents([&] { return feeder.framesWritten() >= pauseEnd; }));
        EXPECT_EQ(recorder->framesWritten(), framesAtPause);
        EXPECT_EQ(received.sampleCount(), samplesAtPause);

        recorder->setPaused(false);
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= framesAtPause + 4800; }));
        recorder->stop();
        EXPECT_EQ(readWav(url).samples.size(), recorder->framesWritten());
    }
}

// A cut ends the stream at once: what is played after it reaches neither the file nor the handlers,
// while everything before it is still written by the remainder. The next recording starts at once,
// with a stream and a file of its own, before the last one's file is complete, and its file begins
// at its start although the disk holds its folder for a second: the frames wait meanwhile. How soon a
// stream hears its first frame is the sound server's: a recording of the same source started beside
// the next one, with its folder at hand, shows what the file could hold.
TEST_F(RecorderWithServer, ACutEndsTheStreamAtOnceAndTheNextRecordingNeedNotWaitForTheFile)
{
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        std::atomic<double> hz{300};
        testsupport::SignalFeeder feeder(track.feedSink, [&](long n) {
            return 0.4f * float(std::sin(2 * std::numbers::pi * hz.load() * double(n) / 16000.0));
        });
        ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
        auto recorder = track.make();
        auto beside = track.make();
        Received before, after, besideReceived;
        const auto first = dir / (std::string(track.name) + " first.wav");
        const auto second = dir / (std::string(track.name) + " second.wav");
        const auto besideUrl = dir / (std::string(track.name) + " beside.wav");
        const std::set<std::string> baseline = recordingStreams(daemon); // the remapped "mic" source reads one stream itself
        recorder->start(first, before.levelHandler(), before.samplesHandler());
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= 8000; }));
        std::set<std::string> cutStream = recordingStreams(daemon);
        for (const auto& stream : baseline) cutStream.erase(stream);
        ASSERT_EQ(cutStream.size(), 1u) << "the recording's own stream";
        std::unique_ptr<TrackRecorder::Remainder> rest = recorder->cut();
        ASSERT_TRUE(rest);
        EXPECT_FALSE(recorder->isRecording());
        std::atomic<bool> folderHeld{true};
        std::atomic<bool> fileFailed{false};
        ASSERT_TRUE(recorder->setFileCreation(
            [&] {
                while (folderHeld.load()) std::this_thread::sleep_for(5ms);
            },
            [&](const std::exception_ptr&) { fileFailed = true; }));
        ASSERT_TRUE(beside->setFileCreation([] {}, [&](const std::exception_ptr&) { fileFailed = true; }));
        hz = 700;
        const auto pressed = std::chrono::steady_clock::now();
        recorder->start(second, after.levelHandler(), after.samplesHandler());
        EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1s) << "the start waited for the folder";
        beside->start(besideUrl, besideReceived.levelHandler(), besideReceived.samplesHandler());
        // The server lets a stream go once it has heard of its end, a moment after the client.
        EXPECT_TRUE(waitForEvents([&] { return !recordingStreams(daemon).contains(*cutStream.begin()); }))
            << "the stream outlived the cut";
        EXPECT_TRUE(waitForEvents([&] { return streamsRecording(daemon) == int(baseline.size()) + 2; }))
            << "not one stream for each recording";
        // The disk holds the folder while the recording beside it writes a second of what is heard.
        ASSERT_TRUE(waitForEvents([&] { return beside->framesWritten() >= 16000; }));
        EXPECT_FALSE(std::filesystem::exists(second)) << "the file was made before its folder";
        folderHeld = false;
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= 32000; }));
        rest->complete();
        std::unique_ptr<TrackRecorder::Remainder> besideRest = beside->cut();
        recorder->stop();
        besideRest->complete();
        EXPECT_FALSE(fileFailed);

        const auto cut = readWav(first);
        recordingtest::expectRecordingFormat(cut);
        EXPECT_EQ(before.sampleCount(), cut.samples.size()) << "every frame before the cut is written and handed on";
        EXPECT_GE(cut.samples.size(), 8000u);
        EXPECT_NEAR(heldToneAmplitude(cut.samples, 300, 4000), 0.4, 0.05);
        EXPECT_LT(recordingtest::loudestToneAmplitude(cut.samples, 700), 0.05) << "what was played after the cut is in the file";
        const auto next = readWav(second);
        recordingtest::expectRecordingFormat(next);
        EXPECT_EQ(after.sampleCount(), next.samples.size());
        EXPECT_NEAR(heldToneAmplitude(next.samples, 700, next.samples.size() - 8000), 0.4, 0.05);
        // The recording beside it started after the press and was cut before the stop: the file holds
        // as much, less what the server handed one stream a moment before the other at either end. A
        // file that begins once its folder is there misses the second the disk held it.
        const double nextSeconds = double(next.samples.size()) / 16000.0;
        const double besideSeconds = double(readWav(besideUrl).samples.size()) / 16000.0;
        EXPECT_GE(nextSeconds, besideSeconds - 0.3)
            << "the file does not begin at its start: " << nextSeconds << " s where a stream opened beside it heard "
            << besideSeconds << " s";
    }
}

// A cut is the press of a stop on the window's thread: it waits neither for the disk nor for a sound
// server that stalls. What that server still holds comes, or not, while the rest completes elsewhere.
TEST_F(RecorderWithServer, ACutDoesNotWaitForASoundServerThatStalls)
{
    testsupport::SignalFeeder feeder("micfeed", recordingtest::tone(440, 0.5f));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
    MicrophoneRecorder recorder;
    Received received;
    recorder.start(dir / "stalled.wav", received.levelHandler(), received.samplesHandler());
    ASSERT_TRUE(waitForEvents([&] { return recorder.framesWritten() >= 8000; }));
    daemon.freeze();
    const auto pressed = std::chrono::steady_clock::now();
    std::unique_ptr<TrackRecorder::Remainder> rest = recorder.cut();
    const auto took = std::chrono::steady_clock::now() - pressed;
    daemon.thaw();
    EXPECT_LT(took, 200ms) << "the cut waited for the sound server";
    rest->complete();
    EXPECT_EQ(readWav(dir / "stalled.wav").samples.size(), received.sampleCount());
}

// A stop pressed while paused ends a recording that holds nothing heard during the pause, also of
// what the sound server hands over only after the press (here: what it heard while it stood still),
// whatever becomes of the recorder while the rest completes: it may be gone with another in its
// place, or record the next meeting, unpaused.
TEST_F(RecorderWithServer, ARecordingCutWhilePausedKeepsNothingOfThePauseWhateverTheRecorderDoesNext)
{
    using Clock = std::chrono::steady_clock;
    const struct Case {
        const char* name;
        bool recorderGone;
    } cases[] = {{"the recorder is gone, another in its place", true}, {"the recorder records the next meeting", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 300 Hz, then 700 Hz from a moment after the pause, each heard at its planned moment; written
        // a second ahead, so the sink has it while the server stands still.
        std::atomic<Clock::time_point> pauseToneFrom{Clock::time_point::max()};
        testsupport::TimedSignalFeeder feeder("micfeed", [&](Clock::time_point at) {
            const double hz = at < pauseToneFrom.load() ? 300 : 700;
            const double seconds = std::chrono::duration<double>(at.time_since_epoch()).count();
            return 0.4f * float(std::sin(2 * std::numbers::pi * hz * std::fmod(seconds, 1.0)));
        }, 1s);
        auto recorder = std::make_unique<MicrophoneRecorder>();
        std::unique_ptr<MicrophoneRecorder> replacement;
        std::atomic<bool> fileFailed{false};
        const auto failed = [&](const std::exception_ptr&) { fileFailed = true; };
        Received received, next;
        const auto url = dir / "paused.wav";
        recorder->start(url, received.levelHandler(), received.samplesHandler());
        ASSERT_TRUE(waitForEvents([&] {
            std::lock_guard lock(received.mutex);
            return recordingtest::loudestToneAmplitude(received.samples, 300) > 0.3;
        })) << "the recording never heard the tone";
        recorder->setPaused(true);
        // Past what the feeder had written when the pause began.
        pauseToneFrom = Clock::now() + 1500ms;
        std::this_thread::sleep_until(pauseToneFrom.load() + 300ms);
        daemon.freeze();
        std::this_thread::sleep_for(500ms);
        std::unique_ptr<TrackRecorder::Remainder> rest = recorder->cut();
        if (c.recorderGone) {
            recorder.reset();
            replacement = std::make_unique<MicrophoneRecorder>();
        }
        SourceRecorder& nextRecorder = c.recorderGone ? *replacement : *recorder;
        // The next recording's stream opens on its own thread: the start does not wait for the server.
        ASSERT_TRUE(nextRecorder.setFileCreation([] {}, failed));
        nextRecorder.start(dir / "next.wav", next.levelHandler(), next.samplesHandler());
        EXPECT_FALSE(nextRecorder.isPaused());
        daemon.thaw();
        rest->complete();
        // Until it has heard the tone: the silence for the time before its first sample comes first,
        // and may be long on a loaded machine.
        ASSERT_TRUE(waitForEvents([&] {
            std::lock_guard lock(next.mutex);
            return recordingtest::loudestToneAmplitude(next.samples, 700) > 0.3;
        })) << "the next recording never heard the tone";
        nextRecorder.stop();
        EXPECT_FALSE(fileFailed);

        const auto paused = readWav(url);
        recordingtest::expectRecordingFormat(paused);
        EXPECT_GT(recordingtest::loudestToneAmplitude(paused.samples, 300), 0.3) << "the recording before the pause is missing";
        EXPECT_LT(recordingtest::loudestToneAmplitude(paused.samples, 700), 0.05) << "what was heard during the pause is in the file";
        EXPECT_EQ(received.sampleCount(), paused.samples.size());
        EXPECT_GT(recordingtest::loudestToneAmplitude(readWav(dir / "next.wav").samples, 700), 0.3)
            << "the next recording does not record";
    }
}

// A start that fails leaves no stream behind, and the next start records with exactly one.
TEST_F(RecorderWithServer, FailedStartCleansUp)
{
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        auto recorder = track.make();
        Received received;
        const int baseline = streamsRecording(daemon); // the remapped "mic" source reads one stream itself
        EXPECT_THROW(recorder->start(dir / "missing" / "x.wav", received.levelHandler(), received.samplesHandler()),
                     platform::AudioError);
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_EQ(streamsRecording(daemon), baseline);

        recorder->start(dir / "x.wav", received.levelHandler(), received.samplesHandler());
        EXPECT_TRUE(recorder->isRecording());
        EXPECT_TRUE(waitForEvents([&] { return streamsRecording(daemon) == baseline + 1; }));
        recorder->stop();
        recorder->stop();
        EXPECT_FALSE(recorder->isRecording());
        EXPECT_TRUE(waitForEvents([&] { return streamsRecording(daemon) == baseline; }));
    }
}

// The microphone drops a buffer its file refused (with a log line); the system track logs it too
// and still hands level and samples on.
TEST_F(RecorderWithServer, WriteFailuresAreLogged)
{
    struct Case {
        const Track& track;
        const char* logLine;
        bool handsOn;
    } cases[] = {{tracks[0], "MicrophoneRecorder write failed: ", false},
                 {tracks[1], "SystemAudioRecorder write failed: ", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track.name);
        testsupport::SignalFeeder feeder(c.track.feedSink, recordingtest::tone(440, 0.5f));
        ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
        auto recorder = c.track.make();
        Received received;
        platform::LogCapture log;
        recorder->start(dir / "full.wav", received.levelHandler(), received.samplesHandler());
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() > 0; }));

        rlimit previous{};
        getrlimit(RLIMIT_FSIZE, &previous);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous;
        limited.rlim_cur = 44 + 2 * recorder->framesWritten();
        setrlimit(RLIMIT_FSIZE, &limited);
        const bool logged = waitForEvents([&] { return log.contains(c.logLine); });
        const auto samplesAfterFailure = received.sampleCount();
        const long later = feeder.framesWritten() + 4800;
        waitForEvents([&] { return feeder.framesWritten() >= later; });
        // The monitor of a null sink delivers in bursts: on a busy machine the next one may take longer.
        if (c.handsOn) waitForEvents([&] { return received.sampleCount() > samplesAfterFailure; }, 5s);
        const auto samplesLater = received.sampleCount();
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, oldHandler);

        EXPECT_TRUE(logged);
        if (c.handsOn)
            EXPECT_GT(samplesLater, samplesAfterFailure);
        else
            EXPECT_LE(samplesLater, samplesAfterFailure + 3200); // at most what was converted before the limit
        recorder->stop();
    }
}

namespace {

// The longest run of exact digital silence in the samples: where it begins and how long it is. A
// tone never holds 0 for more than a sample or two.
std::pair<std::size_t, std::size_t> whereLongestSilence(const std::vector<float>& samples)
{
    std::size_t bestAt = 0, best = 0, at = 0;
    for (std::size_t i = 0; i <= samples.size(); ++i) {
        if (i < samples.size() && samples[i] == 0.0f) continue;
        if (i - at > best) {
            best = i - at;
            bestAt = at;
        }
        at = i + 1;
    }
    return {bestAt, best};
}

} // namespace

// A disk that stops taking writes for longer than the backlog may hold: the frames it cost are written
// as silence of their length in their place once it takes writes again, so the track is as long as
// the time it was recorded and what follows the hold is at its time. The owner hears that the disk
// holds the track while it does, and what it cost once it is over. The live transcript hears all of
// it as it is heard, what the disk cost included, and keeps the track's time.
TEST_F(RecorderWithServer, FramesADiskHeldPastTheBacklogBecomeSilenceOfTheirLengthInTheirPlace)
{
    testsupport::FuseHangingFolder folder(testsupport::toolPath("hung_folder"), 0ms);
    if (!folder.available()) SKIP_UNLESS_CI(folder.reason());
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        testsupport::SignalFeeder feeder(track.feedSink, recordingtest::tone(440, 0.5f));
        ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
        auto recorder = track.make();
        recorder->setBacklogLimit(1s);
        std::mutex mutex;
        std::vector<TrackRecorder::DiskHold> holds;
        recorder->setDiskHoldHandler([&](const TrackRecorder::DiskHold& hold) {
            std::lock_guard lock(mutex);
            holds.push_back(hold);
        });
        const auto lastHold = [&] {
            std::lock_guard lock(mutex);
            return holds.empty() ? TrackRecorder::DiskHold{} : holds.back();
        };
        Received received;
        const auto url = folder.folder() / (std::string(track.name) + ".wav");
        recorder->start(url, received.levelHandler(), received.samplesHandler());
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= 8000; }, 10s));
        // From here on the track grows as the clock runs, whatever the stream took to open.
        const auto framesAtMark = recorder->framesWritten();
        const auto mark = std::chrono::steady_clock::now();

        folder.holdWrites();
        const auto framesAtHold = recorder->framesWritten();
        // Held past the second the backlog keeps, by a second and a half at least.
        const bool held = waitForEvents([&] { return lastHold().holding && lastHold().lostSeconds >= 1.5; }, 20s);
        folder.takeWrites();
        ASSERT_TRUE(held) << "the hold was never said";
        EXPECT_GT(folder.writesHeld(), 0);
        ASSERT_TRUE(waitForEvents([&] { return !lastHold().holding; }, 20s)) << "the end of the hold was never said";
        // What waited in memory and the silence of the lost frames are written first, as fast as the
        // disk takes them: a second of what was heard after them.
        const std::size_t heardAtTheEnd = received.sampleCount();
        ASSERT_TRUE(waitForEvents([&] { return recorder->framesWritten() >= heardAtTheEnd + 16000; }, 30s))
            << "no sound came after the silence";
        const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
        recorder->stop();

        const auto wav = readWav(folder.source() / url.filename());
        recordingtest::expectRecordingFormat(wav);
        const TrackRecorder::DiskHold final = lastHold();
        EXPECT_FALSE(final.holding);
        EXPECT_GE(final.lostSeconds, 1.5);
        const auto [silenceAt, silence] = whereLongestSilence(wav.samples);
        // The converter's filter softens the edges of the silence by a few samples.
        EXPECT_NEAR(double(silence) / 16000.0, final.lostSeconds, 0.1 + 0.01) << "the lost frames are not silence of their length";
        // The backlog's second, and a write that was under way when the hold began, come before it.
        EXPECT_GE(silenceAt, framesAtHold + 16000 * 9 / 10) << "the silence is not where the frames were lost";
        EXPECT_LE(silenceAt, framesAtHold + 16000 * 22 / 10) << "the silence is not where the frames were lost";
        // Nothing of the track's time is missing: it grew by as long as the recording ran on, give or
        // take what the sound server and the writer held at either end.
        const double grown = double(wav.samples.size() - framesAtMark) / 16000.0;
        EXPECT_GE(grown, ran - 0.6) << "the track lost the time the disk held it";
        EXPECT_LE(grown, ran + 0.6);
        // The tone before the silence and after it.
        EXPECT_NEAR(heldToneAmplitude({wav.samples.begin() + 4000, wav.samples.begin() + long(silenceAt)}, 440), 0.5, 0.05);
        EXPECT_NEAR(heldToneAmplitude({wav.samples.begin() + long(silenceAt + silence), wav.samples.end()}, 440, 4000), 0.5, 0.05);
        EXPECT_EQ(received.sampleCount(), wav.samples.size()) << "the live transcript keeps the same time";
        std::lock_guard lock(received.mutex);
        EXPECT_LT(whereLongestSilence(received.samples).second, 1600u) << "the live transcript lost what the disk lost";
        EXPECT_NEAR(heldToneAmplitude(received.samples, 440, 4000), 0.5, 0.05);
    }
}

TEST(RecorderWithoutServer, StartFailsWithTheRecordersError)
{
    testsupport::TempDir dir;
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);

    MicrophoneRecorder mic;
    try {
        mic.startRecording(dir / "mic.wav", {}, {});
        ADD_FAILURE() << "the microphone started without a server";
    } catch (const MicrophoneRecorderError& error) {
        // No server to ask is not a microphone without audio.
        EXPECT_EQ(error.kind(), MicrophoneRecorderError::Kind::soundServerUnreachable);
        EXPECT_EQ(error.code(), 3);
        EXPECT_STREQ(error.what(), "Der Audio-Server ist nicht erreichbar.");
    }
    SystemAudioRecorder system;
    EXPECT_THROW(system.startSystemAudio(dir / "system.wav", {}, {}), platform::AudioError);
    system.stopSystemAudio(); // without a running stream: nothing to do
    EXPECT_FALSE(std::filesystem::exists(dir / "mic.wav"));
    EXPECT_FALSE(std::filesystem::exists(dir / "system.wav"));

    if (previous)
        setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
}

namespace {

// The longest run of exact zeros in the samples.
std::size_t longestSilence(const std::vector<float>& samples)
{
    std::size_t longest = 0, run = 0;
    for (float s : samples) {
        run = s == 0.0f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace

// A sound server that dies mid-recording: both tracks say so at once (log line, level 0, handler),
// write silence while it is away so the file keeps the clock's timeline, and record again on
// their own when it is back.
TEST_F(RecorderWithServer, ASoundServerThatDiesIsReportedAtOnceAndRecordingGoesOnWhenItIsBack)
{
    platform::LogCapture log;
    struct Running {
        const Track* track;
        double hz;
        std::unique_ptr<SourceRecorder> recorder;
        Received received;
        std::filesystem::path url;
        std::mutex mutex;
        std::vector<std::optional<std::string>> events;
        std::size_t eventCount()
        {
            std::lock_guard lock(mutex);
            return events.size();
        }
    };
    std::vector<std::unique_ptr<Running>> running;
    for (const double hz : {440.0, 660.0}) {
        auto r = std::make_unique<Running>();
        r->track = &tracks[running.size()];
        r->hz = hz;
        running.push_back(std::move(r));
    }
    auto feed = [&] {
        std::vector<std::unique_ptr<testsupport::SignalFeeder>> feeders;
        for (auto& r : running) {
            feeders.push_back(std::make_unique<testsupport::SignalFeeder>(r->track->feedSink, recordingtest::tone(r->hz, 0.5f)));
            EXPECT_TRUE(recordingtest::waitUntilPlaying(*feeders.back()));
        }
        return feeders;
    };
    auto feeders = feed();
    const auto started = std::chrono::steady_clock::now();
    for (auto& r : running) {
        r->recorder = r->track->make();
        r->url = dir / (std::string(r->track->name) + ".wav");
        Running* self = r.get();
        r->recorder->setInterruptionHandler([self](const std::optional<std::string>& reason) {
            std::lock_guard lock(self->mutex);
            self->events.push_back(reason);
        });
        r->recorder->start(r->url, r->received.levelHandler(), r->received.samplesHandler());
    }
    for (auto& r : running) ASSERT_TRUE(waitForEvents([&] { return r->recorder->framesWritten() >= 16000; }));

    const auto killedAt = std::chrono::steady_clock::now();
    daemon.kill();
    std::vector<std::size_t> levelsAtLoss;
    for (auto& r : running) {
        SCOPED_TRACE(r->track->name);
        ASSERT_TRUE(waitForEvents([&] { return r->eventCount() >= 1; }, 1s)) << "the loss is reported within a second";
        EXPECT_TRUE(r->recorder->isInterrupted());
        EXPECT_TRUE(r->recorder->isRecording());
        std::lock_guard lock(r->received.mutex);
        ASSERT_FALSE(r->received.levels.empty());
        EXPECT_EQ(r->received.levels.back(), 0.0f) << "the meter falls to nothing";
        levelsAtLoss.push_back(r->received.levels.size());
    }
    EXPECT_TRUE(log.contains("MicrophoneRecorder stopped with error: "));
    EXPECT_TRUE(log.contains("SystemAudioRecorder stopped with error: "));
    std::vector<std::uint64_t> duringGap;
    for (auto& r : running) duringGap.push_back(r->recorder->framesWritten());
    const auto gapWatch = std::chrono::steady_clock::now();
    // Time passing is what is measured: the silence written meanwhile must match it.
    std::this_thread::sleep_for(500ms);
    const double watched = std::chrono::duration<double>(std::chrono::steady_clock::now() - gapWatch).count();
    for (std::size_t i = 0; i < running.size(); ++i)
        EXPECT_NEAR(double(running[i]->recorder->framesWritten() - duringGap[i]), watched * 16000, 2400)
            << "silence keeps the file on the clock";
    // What was heard before the loss and still waited for the disk (on a busy machine, the writing
    // thread lags) is written meanwhile: it must not lift the meter while nothing is heard.
    for (std::size_t i = 0; i < running.size(); ++i) {
        SCOPED_TRACE(running[i]->track->name);
        std::lock_guard lock(running[i]->received.mutex);
        const auto& levels = running[i]->received.levels;
        EXPECT_EQ(*std::max_element(levels.begin() + long(levelsAtLoss[i]) - 1, levels.end()), 0.0f)
            << "the meter rose while the sound server was away";
    }

    feeders.clear();
    ASSERT_TRUE(daemon.restart()) << daemon.reason();
    const auto restartedAt = std::chrono::steady_clock::now();
    feeders = feed();
    const double outage = std::chrono::duration<double>(restartedAt - killedAt).count();
    for (auto& r : running) {
        SCOPED_TRACE(r->track->name);
        ASSERT_TRUE(waitForEvents([&] { return r->eventCount() >= 2; }, 10s)) << "recording picks up again by itself";
        std::lock_guard lock(r->mutex);
        EXPECT_EQ(r->events[1], std::nullopt);
    }
    EXPECT_TRUE(log.contains("recording again: the sound server was away for "));
    for (auto& r : running) {
        const auto resumedAt = r->recorder->framesWritten();
        ASSERT_TRUE(waitForEvents([&] { return r->recorder->framesWritten() >= resumedAt + 16000; }));
    }
    for (auto& r : running) r->recorder->stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    for (auto& r : running) {
        SCOPED_TRACE(r->track->name);
        EXPECT_FALSE(r->recorder->isInterrupted());
        const auto wav = readWav(r->url);
        recordingtest::expectRecordingFormat(wav);
        // Never more than the clock allows (the gap is not filled twice); what the killed server still
        // held, and a fresh null sink's silence before anything plays into it, are the test server's.
        EXPECT_LE(double(wav.samples.size()) / 16000.0, seconds + 0.25);
        // The server's buffered audio dies with it, and the stream comes back as soon as the new
        // server listens, before its start is confirmed: the half second watched above is silence.
        EXPECT_GE(double(longestSilence(wav.samples)) / 16000.0, std::min(0.45, outage)) << "the gap is silence";
        EXPECT_NEAR(heldToneAmplitude(wav.samples, r->hz, wav.samples.size() - 8000), 0.5, 0.05) << "audio after the gap is kept";
        EXPECT_EQ(r->received.sampleCount(), wav.samples.size());
    }
}

// The sound server dies while the disk holds the track: the second of audio that waited in memory is
// written once the disk takes writes again, while nothing is heard. The meter fell to nothing at the
// loss and stays there.
TEST_F(RecorderWithServer, AudioThatWaitedForTheDiskLiftsNoMeterWhileTheSoundServerIsAway)
{
    testsupport::FuseHangingFolder folder(testsupport::toolPath("hung_folder"), 0ms);
    if (!folder.available()) SKIP_UNLESS_CI(folder.reason());
    testsupport::SignalFeeder feeder("micfeed", recordingtest::tone(440, 0.5f));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(feeder));
    MicrophoneRecorder recorder;
    recorder.setBacklogLimit(1s);
    std::atomic<bool> holding{false};
    recorder.setDiskHoldHandler([&](const TrackRecorder::DiskHold& hold) { holding = hold.holding; });
    Received received;
    std::atomic<int> losses{0};
    std::size_t levelsAtLoss = 0; // under received.mutex
    recorder.setInterruptionHandler([&](const std::optional<std::string>& reason) {
        if (!reason) return;
        std::lock_guard lock(received.mutex);
        levelsAtLoss = received.levels.size();
        ++losses;
    });
    recorder.start(folder.folder() / "mic.wav", received.levelHandler(), received.samplesHandler());
    ASSERT_TRUE(waitForEvents([&] { return recorder.framesWritten() >= 8000; }));

    folder.holdWrites();
    const bool held = waitForEvents([&] { return holding.load(); }); // a second of the tone waits
    daemon.kill();
    const bool lost = waitForEvents([&] { return losses.load() == 1; });
    const auto samplesAtRelease = received.sampleCount();
    folder.takeWrites();
    ASSERT_TRUE(held) << "the hold was never said";
    ASSERT_TRUE(lost) << "the loss was never said";
    // Written up to the silence that stands in for the server.
    const auto reachedTheSilence = [&] {
        std::lock_guard lock(received.mutex);
        const auto& samples = received.samples;
        return samples.size() >= samplesAtRelease + 16000
               && std::all_of(samples.end() - 3200, samples.end(), [](float s) { return s == 0.0f; });
    };
    ASSERT_TRUE(waitForEvents(reachedTheSilence, 30s)) << "what waited was never written";
    recorder.stop();

    std::lock_guard lock(received.mutex);
    const auto& levels = received.levels;
    ASSERT_GE(levels.size(), levelsAtLoss);
    ASSERT_GT(levelsAtLoss, 0u);
    EXPECT_EQ(levels[levelsAtLoss - 1], 0.0f) << "the meter falls to nothing";
    EXPECT_EQ(*std::max_element(levels.begin() + long(levelsAtLoss) - 1, levels.end()), 0.0f)
        << "the meter rose while the sound server was away";
}
