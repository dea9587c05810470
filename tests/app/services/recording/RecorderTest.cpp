#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/recording/SystemAudioRecorder.h"

#include "platform/audio/AudioError.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/support/PulseAudioDaemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <sys/resource.h>

using namespace parlora;
using recordingtest::readWav;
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

int streamsRecording(const testsupport::PulseAudioDaemon& daemon)
{
    std::istringstream lines(daemon.pactl("list short source-outputs"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += !line.empty();
    return count;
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
        if (!daemon.available()) GTEST_SKIP() << daemon.reason();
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
        EXPECT_NEAR(toneAmplitude(wav.samples, 440, wav.samples.size() - 8000), 0.5, 0.05);
        EXPECT_LT(toneAmplitude(wav.samples, 1200, wav.samples.size() - 8000), 0.05);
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
        EXPECT_EQ(error.kind(), MicrophoneRecorderError::Kind::noAudio);
        EXPECT_EQ(error.code(), 2);
        EXPECT_STREQ(error.what(), "Mikrofon liefert kein Audio.");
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
