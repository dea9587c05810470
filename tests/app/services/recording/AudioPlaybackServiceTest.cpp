#include "app/services/recording/AudioPlaybackService.h"

#include "platform/audio/AudioCapture.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/SoundSources.h"
#include "platform/audio/WavWriter.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace parlora;
using recordingtest::toneAmplitude;
using testsupport::waitForEvents;
using namespace std::chrono_literals;

namespace {

void writeTone(const std::filesystem::path& path, double hz, double seconds, float amplitude, std::uint32_t rate = 16000,
               std::uint16_t channels = 1)
{
    const auto frames = std::size_t(seconds * rate);
    std::vector<float> interleaved(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            interleaved[i * channels + c] = amplitude * float(std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    platform::WavWriter::writeFile(path, interleaved.data(), frames, rate, channels);
}

} // namespace

// Slices of a 16 kHz mono recording come straight from the file; a range past the end is cut at
// the end instead of being refused.
TEST(ReadAudioSlice, ReadsTheFramesOfTheRange)
{
    testsupport::TempDir dir;
    std::vector<float> ramp(48000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i % 2000) / 4000.0f;
    platform::WavWriter::writeFile(dir / "mic.wav", ramp.data(), ramp.size(), 16000, 1);

    struct Case {
        double start, end;
        std::size_t firstFrame, count;
    } cases[] = {
        {1.0, 2.5, 16000, 24000}, {0.0, 3.0, 0, 48000}, {-2.0, 0.5, 0, 8000},
        {2.0, 10.0, 32000, 16000}, // past the end: cut
        {2.0, 2.0, 0, 0},          {2.5, 1.0, 0, 0}, {3.0, 5.0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "..." + std::to_string(c.end));
        const auto slice = AudioPlaybackService::readAudioSlice(dir / "mic.wav", c.start, c.end);
        ASSERT_EQ(slice.size(), c.count);
        for (std::size_t i = 0; i < slice.size(); i += 1999) EXPECT_NEAR(slice[i], ramp[c.firstFrame + i], 1.0 / 32768);
    }
}

TEST(ReadAudioSlice, ConvertsOtherFormatsAndRefusesWhatCannotBeRead)
{
    testsupport::TempDir dir;
    writeTone(dir / "stereo.wav", 500, 3.0, 0.5f, 44100, 2);
    const auto slice = AudioPlaybackService::readAudioSlice(dir / "stereo.wav", 1.0, 2.0);
    EXPECT_NEAR(double(slice.size()), 16000.0, 16.0);
    EXPECT_NEAR(toneAmplitude(slice, 500), 0.5, 0.02);

    platform::WavWriter::writeFile(dir / "empty.wav", nullptr, 0, 16000, 1);
    EXPECT_TRUE(AudioPlaybackService::readAudioSlice(dir / "empty.wav", 0, 1).empty());
    EXPECT_THROW(AudioPlaybackService::readAudioSlice(dir / "missing.wav", 0, 1), platform::AudioError);
}

// Without playable files the stored duration stands in, and playing ends at the first tick.
TEST(AudioPlaybackService, MeetingWithoutAudioFallsBackToTheStoredDuration)
{
    testsupport::TempDir dir;
    Meeting meeting;
    meeting.id = Uuid::random();
    meeting.duration = 42;
    struct Case {
        std::optional<std::string> mic, system;
    } cases[] = {{std::nullopt, std::nullopt}, {(dir / "gone.wav").string(), (dir / "gone-too.wav").string()}};
    for (const auto& c : cases) {
        meeting.micAudioPath = c.mic;
        meeting.systemAudioPath = c.system;
        AudioPlaybackService service;
        service.load(meeting);
        EXPECT_EQ(service.loadedMeetingID(), meeting.id);
        EXPECT_EQ(service.duration(), 42);
        service.togglePlayback();
        EXPECT_TRUE(service.isPlaying());
        EXPECT_TRUE(waitForEvents([&] { return !service.isPlaying(); }, 1s));
        EXPECT_EQ(service.currentTime(), 0);
    }
}

// The files of a meeting no longer loaded go to the owner's closer, never closed on the caller's
// thread: a share that stopped answering holds a close (a FUSE folder flushes the file then) as it
// holds a look, and the window's thread must not wait for it. So it goes for the files loaded when
// another meeting is expected, and for those opened late for a meeting no longer expected.
TEST(AudioPlaybackService, TheFilesOfAMeetingNoLongerLoadedAreClosedWhereItsOwnerSays)
{
    testsupport::FuseHangingFolder folder(testsupport::toolPath("hung_folder"), 0ms);
    if (!folder.available()) SKIP_UNLESS_CI(folder.reason());
    writeTone(folder.source() / "mic.wav", 600, 1.0, 0.4f);
    writeTone(folder.source() / "system.wav", 900, 1.5, 0.3f);
    Meeting shown;
    shown.id = Uuid::random();
    shown.micAudioPath = (folder.folder() / "mic.wav").string();
    shown.systemAudioPath = (folder.folder() / "system.wav").string();
    Meeting next;
    next.id = Uuid::random();
    AudioPlaybackService service;
    std::vector<AudioPlaybackService::Opened> handed;
    service.setCloser([&](AudioPlaybackService::Opened files) { handed.push_back(std::move(files)); });
    service.load(shown);
    ASSERT_TRUE(service.hasFiles());
    AudioPlaybackService::Opened late = AudioPlaybackService::open(folder.folder() / "mic.wav", std::nullopt);
    ASSERT_TRUE(late.mic);

    folder.hold();
    // Should a close wait for the folder, the folder answers after a while and the test fails on what
    // it saw instead of hanging.
    testsupport::LetGoAtLast watchdog(folder, 20s);
    service.expect(next);
    service.take(shown.id, std::move(late));
    EXPECT_FALSE(watchdog.fired()) << "a file was closed on the caller's thread";
    EXPECT_FALSE(service.hasFiles());
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_TRUE(handed[0].mic && handed[0].system);
    EXPECT_TRUE(handed[1].mic && !handed[1].system);
    folder.letGo();
}

class PlaybackWithServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
        writeTone(dir / "mic.wav", 600, 1.0, 0.4f);
        writeTone(dir / "system.wav", 900, 1.5, 0.3f);
        meeting.id = Uuid::random();
        meeting.duration = 99;
        meeting.micAudioPath = (dir / "mic.wav").string();
        meeting.systemAudioPath = (dir / "system.wav").string();
    }
    testsupport::PulseAudioDaemon daemon;
    testsupport::TempDir dir;
    Meeting meeting;
};

// Both tracks play together into the default sink and are heard back on its monitor; playing
// ends when the longer one has played out.
TEST_F(PlaybackWithServer, BothTracksAreHeardOnTheSinksMonitor)
{
    std::mutex mutex;
    std::vector<float> heard;
    platform::AudioCapture capture;
    platform::AudioCapture::Options options;
    options.sourceIndex = platform::defaultOutputMonitor()->index;
    capture.start(options, [&](std::span<const float> s) {
        std::lock_guard lock(mutex);
        heard.insert(heard.end(), s.begin(), s.end());
    });

    AudioPlaybackService service;
    service.load(meeting);
    EXPECT_DOUBLE_EQ(service.duration(), 1.5);
    double largestPosition = 0;
    QObject::connect(&service, &AudioPlaybackService::currentTimeChanged,
                     [&] { largestPosition = std::max(largestPosition, service.currentTime()); });
    service.togglePlayback();
    ASSERT_TRUE(service.isPlaying());
    ASSERT_TRUE(waitForEvents([&] { return !service.isPlaying(); }, 8s));
    EXPECT_GT(largestPosition, 0.8); // followed the microphone track to its end
    EXPECT_LE(largestPosition, 1.0);

    // Coherent sums: a tone of amplitude a heard for L samples sums to a * L.
    auto heardOf = [&](double hz) {
        std::lock_guard lock(mutex);
        return toneAmplitude(heard, hz) * double(heard.size());
    };
    EXPECT_TRUE(waitForEvents([&] { return heardOf(600) > 0.8 * 0.4 * 16000 && heardOf(900) > 0.8 * 0.3 * 24000; }, 5s))
        << heardOf(600) << " " << heardOf(900);
    capture.stop();
}

TEST_F(PlaybackWithServer, PausingSeekingAndLoadingAnotherMeeting)
{
    // Tracks long enough that no stall of a loaded machine lets them play out while the test runs.
    writeTone(dir / "mic.wav", 600, 20.0, 0.4f);
    writeTone(dir / "system.wav", 900, 30.0, 0.3f);
    AudioPlaybackService service;
    service.load(meeting);
    QSignalSpy playing(&service, &AudioPlaybackService::isPlayingChanged);
    // Waits until a tick reports playing on past `from`; the position then is at most `from` plus the
    // time that has passed and what the server's buffer may be ahead by, however late the tick came.
    const auto expectPlayingOnFrom = [&](double from) {
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForEvents([&] { return service.currentTime() > from; }, 10s)) << service.currentTime();
        const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        EXPECT_LE(service.currentTime(), from + passed + 2.0);
    };

    service.playFrom(-3);
    EXPECT_TRUE(service.isPlaying());
    EXPECT_EQ(service.currentTime(), -3); // as given, until the next tick
    expectPlayingOnFrom(0);

    service.togglePlayback();
    EXPECT_FALSE(service.isPlaying());
    const double pausedAt = service.currentTime();
    service.togglePlayback();
    EXPECT_TRUE(service.isPlaying());
    expectPlayingOnFrom(pausedAt);

    // Forward past anything played so far, then back: each tick goes on from the seek.
    service.playFrom(12);
    EXPECT_TRUE(service.isPlaying());
    EXPECT_EQ(service.currentTime(), 12);
    expectPlayingOnFrom(12);
    service.playFrom(0.5);
    EXPECT_EQ(service.currentTime(), 0.5);
    expectPlayingOnFrom(0.5);
    EXPECT_EQ(playing.count(), 3); // on, off, on: the seeks while playing changed nothing

    Meeting other = meeting;
    other.id = Uuid::random();
    other.systemAudioPath.reset();
    service.load(other);
    EXPECT_FALSE(service.isPlaying());
    EXPECT_EQ(service.currentTime(), 0);
    EXPECT_DOUBLE_EQ(service.duration(), 20.0);
    EXPECT_EQ(service.loadedMeetingID(), other.id);
    EXPECT_FALSE(waitForEvents([&] { return service.isPlaying() || service.currentTime() != 0; }, 300ms));
}
