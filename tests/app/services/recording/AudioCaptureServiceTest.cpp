#include "app/services/recording/AudioCaptureService.h"

#include "app/model/MeetingStorage.h"
#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/recording/SourceRecorder.h"
#include "app/services/recording/SystemAudioRecorder.h"
#include "platform/audio/AudioError.h"
#include "platform/audio/SoundSources.h"
#include "platform/audio/WavWriter.h"
#include "platform/log/LogCapture.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/AtLast.h"
#include "tests/support/DamagedWav.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/PressTone.h"
#include "testing/TestPaths.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <future>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace parlora;
using recordingtest::readWav;
using recordingtest::heldToneAmplitude;
using recordingtest::toneAmplitude;
using testsupport::waitForEvents;
using namespace std::chrono_literals;
using Kind = AudioCaptureService::StateKind;

namespace {

// A recorder the test drives by hand: it remembers its handlers and can fail its start.
struct FakeRecorder : TrackRecorder {
    std::function<void()> failStart;
    std::vector<float> tailAtStop; // handed on by stop(), as a real recorder hands on its last buffers
    std::optional<double> secondsAtStop; // the file stop() leaves, as a real recorder completes it
    std::optional<std::filesystem::path> url;
    LevelHandler level;
    SamplesHandler samples;
    bool paused = false;
    int starts = 0, stops = 0;

    void start(const std::filesystem::path& u, LevelHandler l, SamplesHandler s) override
    {
        ++starts;
        if (failStart) failStart();
        url = u;
        level = std::move(l);
        samples = std::move(s);
        paused = false;
    }
    void stop() override
    {
        ++stops;
        if (url && !tailAtStop.empty() && samples) samples(tailAtStop);
        if (url && secondsAtStop) {
            std::filesystem::create_directories(url->parent_path());
            const std::vector<float> silence(std::size_t(*secondsAtStop * 16000));
            platform::WavWriter::writeFile(*url, silence.data(), silence.size(), 16000, 1);
        }
        url.reset();
    }
    void setPaused(bool p) override { paused = p; }
    bool isPaused() const override { return paused; }
};

// Records what the live transcriber is told, in order.
struct FakeSink : LiveTranscriptionSink {
    std::vector<std::string> calls;
    std::vector<float> mic, system;
    bool running = false;
    std::function<void()> onStop; // runs as the live transcript of a recording ends
    void startStreaming() override
    {
        calls.push_back("start");
        running = true;
        mic.clear();
        system.clear();
    }
    void appendSamples(std::span<const float> s, AudioSource source) override
    {
        if (!running) {
            calls.push_back("refused");
            return;
        }
        auto& into = source == AudioSource::microphone ? mic : system;
        into.insert(into.end(), s.begin(), s.end());
    }
    void stopStreaming() override
    {
        calls.push_back("stop");
        running = false;
        if (onStop) onStop();
    }
};

// A recorder whose cut leaves the take with the test: its handlers stay with the remainder, which
// hands on what the test gives it (as the writing thread of a take still writing its backlog does)
// and completes only once the test lets it.
struct HeldTakeRecorder : TrackRecorder {
    LevelHandler level;
    SamplesHandler samples;
    LevelHandler cutLevel;
    SamplesHandler cutSamples;
    std::promise<void> letGo;
    std::shared_future<void> completes = letGo.get_future().share();
    bool paused = false;

    struct Rest : Remainder {
        std::shared_future<void> completes;
        void complete() override { completes.wait(); }
    };
    void start(const std::filesystem::path&, LevelHandler l, SamplesHandler s) override
    {
        level = std::move(l);
        samples = std::move(s);
    }
    void stop() override
    {
        level = {};
        samples = {};
    }
    std::unique_ptr<Remainder> cut() override
    {
        cutLevel = std::exchange(level, {});
        cutSamples = std::exchange(samples, {});
        auto rest = std::make_unique<Rest>();
        rest->completes = completes;
        return rest;
    }
    void setPaused(bool p) override { paused = p; }
    bool isPaused() const override { return paused; }
};

class CaptureServiceTest : public ::testing::Test {
protected:
    CaptureServiceTest()
    {
        AudioCaptureService::Collaborators c;
        c.streaming = sink;
        auto m = std::make_unique<FakeRecorder>();
        auto s = std::make_unique<FakeRecorder>();
        mic = m.get();
        system = s.get();
        c.micRecorder = std::move(m);
        c.systemRecorder = std::move(s);
        c.storage = &storage;
        c.clock = [this] { return now; };
        service = std::make_unique<AudioCaptureService>(std::move(c));
    }

    void advance(std::chrono::milliseconds by)
    {
        now += by;
        service->refreshElapsed();
    }

    testsupport::TempDir dir;
    MeetingStorage storage{dir.path()};
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    FakeRecorder* mic = nullptr;
    FakeRecorder* system = nullptr;
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    std::unique_ptr<AudioCaptureService> service;
};

} // namespace

TEST_F(CaptureServiceTest, EachRecordingGoesToItsMeetingsFolder)
{
    QSignalSpy changes(service.get(), &AudioCaptureService::stateChanged);
    std::vector<Kind> seen{service->stateKind()};
    QObject::connect(service.get(), &AudioCaptureService::stateChanged, [&] { seen.push_back(service->stateKind()); });

    const Uuid first = Uuid::random(), second = Uuid::random();
    for (const Uuid& id : {first, second}) {
        service->startCapture(id);
        EXPECT_EQ(service->meetingID(), id);
        EXPECT_EQ(mic->url, storage.audioDirectory(id) / "mic.wav");
        EXPECT_EQ(system->url, storage.audioDirectory(id) / "system.wav");
        service->stopCapture();
        const AudioCaptureService::State expected{Kind::stopped, storage.audioDirectory(id) / "mic.wav",
                                                  storage.audioDirectory(id) / "system.wav"};
        EXPECT_EQ(service->state(), expected);
        EXPECT_EQ(service->meetingID(), id); // kept after the stop
    }
    EXPECT_EQ(seen, (std::vector{Kind::idle, Kind::recording, Kind::stopped, Kind::recording, Kind::stopped}));
    EXPECT_EQ(changes.count(), 4);
    EXPECT_TRUE(std::filesystem::is_directory(storage.audioDirectory(first)));
}

// Calls that the state does not allow change nothing and report nothing.
TEST_F(CaptureServiceTest, CallsOutOfTurnHaveNoEffect)
{
    service->stopCapture();
    service->pauseCapture();
    service->resumeCapture();
    EXPECT_EQ(service->stateKind(), Kind::idle);
    EXPECT_EQ(mic->stops, 0);

    const Uuid id = Uuid::random();
    service->startCapture(id);
    service->resumeCapture();
    EXPECT_EQ(service->stateKind(), Kind::recording);
    service->startCapture(Uuid::random());
    EXPECT_EQ(service->meetingID(), id);
    service->pauseCapture();
    service->startCapture(Uuid::random());
    service->pauseCapture();
    EXPECT_EQ(service->stateKind(), Kind::paused);
    EXPECT_EQ(service->meetingID(), id);
    EXPECT_EQ(mic->starts, 1);

    advance(2s);
    service->stopCapture();
    const auto stopped = service->state();
    const double elapsed = service->elapsed();
    service->stopCapture();
    service->pauseCapture();
    EXPECT_EQ(service->state(), stopped);
    EXPECT_EQ(service->elapsed(), elapsed);
    EXPECT_EQ(mic->stops, 1);
}

TEST_F(CaptureServiceTest, MicrophoneFailureEndsTheStart)
{
    mic->failStart = [] { throw MicrophoneRecorderError(MicrophoneRecorderError::Kind::accessDenied); };
    try {
        service->startCapture(Uuid::random());
        ADD_FAILURE() << "the start did not fail";
    } catch (const MicrophoneRecorderError& error) {
        EXPECT_STREQ(error.what(), "Mikrofon-Zugriff wurde verweigert.");
    }
    EXPECT_EQ(service->stateKind(), Kind::idle);
    EXPECT_EQ(system->starts, 0);
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"start", "stop"}));
    advance(1s);
    EXPECT_EQ(service->elapsed(), 0);
}

// What the screen says about a start that failed: the recording's file that cannot be written in
// German, by its reason and without the path; the recorders' own (German) errors as they stand.
TEST(CaptureServiceStartFailure, SaysWhatHappenedWithoutThePath)
{
    const std::filesystem::path file = "/home/anna/.local/share/Parlora/Audio/ID/mic.wav";
    const auto written = [&](int error) {
        return platform::AudioError(platform::AudioError::Kind::writeFailed, "Cannot write audio file " + file.string(),
                                    file, std::error_code(error, std::generic_category()));
    };
    const QString full = "Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem Datenträger und "
                         "starte sie dann erneut.";
    const QString refused = "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht "
                            "schreiben. Prüfe seine Rechte und starte sie dann erneut.";
    const QString readOnly = "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist "
                             "schreibgeschützt. Hebe den Schreibschutz auf und starte sie dann erneut.";
    const struct {
        const char* name;
        platform::AudioError error;
        QString expected;
    } cases[] = {
        {"no space", written(ENOSPC), full},
        {"quota", written(EDQUOT), full},
        {"no write access", written(EACCES), refused},
        {"not permitted", written(EPERM), refused},
        {"read-only disk", written(EROFS), readOnly},
        {"another system error", written(EIO), "Die Aufnahme konnte nicht starten: Ihre Audiodatei lässt sich nicht schreiben."},
        {"no system reason", platform::AudioError(platform::AudioError::Kind::writeFailed, "Audio file would exceed the 4 GiB limit", file),
         "Die Aufnahme konnte nicht starten: Ihre Audiodatei lässt sich nicht schreiben."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString message = AudioCaptureService::startFailureMessage(c.error);
        EXPECT_EQ(message, c.expected);
        EXPECT_FALSE(message.contains("/")) << message.toStdString();
    }
    EXPECT_EQ(AudioCaptureService::startFailureMessage(MicrophoneRecorderError(MicrophoneRecorderError::Kind::noAudio)),
              "Aufnahme: Mikrofon liefert kein Audio.");
    EXPECT_EQ(AudioCaptureService::startFailureMessage(
                  MicrophoneRecorderError(MicrophoneRecorderError::Kind::soundServerUnreachable)),
              "Aufnahme: Der Audio-Server ist nicht erreichbar.");
}

// A recordings folder that takes nothing: the meeting's own folder cannot be made, and that, not the
// file's "no such file" behind it, says why. A full disk lets the folder be made but not the file's
// header. Either way the start, which opened its streams without waiting for the disk, is given up
// once the disk said so, and leaves nothing behind: no empty file, no empty folder.
TEST(CaptureServiceWithServer, AStartTheRecordingsFolderRefusesSaysWhyAndLeavesNothing)
{
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    const std::filesystem::path audio = storage.subdirectory("Audio");
    const QString readOnly = "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist "
                             "schreibgeschützt. Hebe den Schreibschutz auf und starte sie dann erneut.";
    const QString refused = "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht "
                            "schreiben. Prüfe seine Rechte und starte sie dann erneut.";
    const QString full = "Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem Datenträger und "
                         "starte sie dann erneut.";
    // What makes the folder refuse, held for the start; empty with the reason when this machine cannot.
    struct Refusal {
        std::shared_ptr<void> hold;
        QString expected;
        std::string unavailable;
    };
    const struct {
        const char* name;
        std::function<Refusal()> refuse;
        const char* left; // what stays in the recordings folder
    } cases[] = {
        {"a read-only disk",
         [&] {
             auto folder = std::make_shared<testsupport::ReadOnlyFolder>(audio);
             return Refusal{folder, folder->readOnlyDisk() ? readOnly : refused, folder->available() ? "" : folder->reason()};
         },
         nullptr},
        {"a folder marked immutable",
         [&] {
             auto folder = std::make_shared<testsupport::ImmutableFile>(audio);
             return Refusal{folder, refused, folder->available() ? "" : folder->reason()};
         },
         nullptr},
        {"a full disk",
         [&] {
             auto disk = std::make_shared<testsupport::SmallDisk>(audio, 64 * 1024);
             if (disk->available()) disk->fill("filler");
             return Refusal{disk, full, disk->available() ? "" : disk->reason()};
         },
         "filler"},
    };
    // The streams open before any file is made.
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal refusal = c.refuse();
        if (!refusal.unavailable.empty()) SKIP_UNLESS_CI(refusal.unavailable);
        auto sink = std::make_shared<FakeSink>();
        AudioCaptureService service(AudioCaptureService::Collaborators{sink, nullptr, nullptr, &storage, {}, {}});
        QSignalSpy failed(&service, &AudioCaptureService::startFailed);
        const Uuid id = Uuid::random();
        service.startCapture(id);
        EXPECT_EQ(service.stateKind(), Kind::recording) << "the start waited for the disk";
        ASSERT_TRUE(waitForEvents([&] { return failed.count() == 1; }, 30s)) << "the start was not given up";
        EXPECT_EQ(failed.at(0).at(0).toString(), refusal.expected);
        EXPECT_EQ(service.stateKind(), Kind::idle);
        EXPECT_FALSE(service.micURL());
        EXPECT_EQ(sink->calls.size() % 2, 0u) << "the live transcriber is not left running";
        std::vector<std::string> left;
        const bool cleared = waitForEvents([&] {
            left.clear();
            for (const auto& entry : std::filesystem::directory_iterator(audio)) left.push_back(entry.path().filename());
            return left.size() == (c.left ? 1u : 0u);
        }, 30s);
        EXPECT_TRUE(cleared) << "the meeting's folder stayed";
        EXPECT_EQ(left, std::vector<std::string>(c.left ? 1 : 0, c.left ? c.left : ""));
        EXPECT_FALSE(waitForEvents([&] { return failed.count() > 1; }, 300ms)) << "the failure was said twice";
    }
}

// The streams open on the recorders' own threads, so the start never waits for the sound server.
// One that is not there is said as the microphone recorder's reason, as a start that failed at once
// was: that there is no sound server, not that the microphone gives no audio. The start leaves
// nothing behind.
TEST(CaptureServiceWithoutServer, AStreamThatCannotOpenGivesTheStartUpWithTheMicrophonesReason)
{
    testsupport::TempDir dir;
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    setenv("PULSE_SERVER", ("unix:" + (dir / "no-server").string()).c_str(), 1);
    const auto restore = qScopeGuard([&] {
        if (previous)
            setenv("PULSE_SERVER", saved.c_str(), 1);
        else
            unsetenv("PULSE_SERVER");
    });
    MeetingStorage storage(dir / "data");
    const std::filesystem::path audio = storage.subdirectory("Audio");
    auto sink = std::make_shared<FakeSink>();
    AudioCaptureService service(AudioCaptureService::Collaborators{sink, nullptr, nullptr, &storage, {}, {}});
    QSignalSpy failed(&service, &AudioCaptureService::startFailed);

    try {
        service.startCapture(Uuid::random());
    } catch (const std::exception& error) {
        FAIL() << "the start waited for the sound server on the caller's thread: " << error.what();
    }
    EXPECT_EQ(service.stateKind(), Kind::recording);
    ASSERT_TRUE(waitForEvents([&] { return failed.count() == 1; }, 30s)) << "the start was not given up";
    EXPECT_EQ(failed.at(0).at(0).toString(), "Aufnahme: Der Audio-Server ist nicht erreichbar.")
        << "the microphone is not to blame";
    EXPECT_EQ(service.stateKind(), Kind::idle);
    EXPECT_FALSE(service.micURL());
    EXPECT_FALSE(service.systemURL());
    EXPECT_EQ(sink->calls.size() % 2, 0u) << "the live transcriber is not left running";
    EXPECT_TRUE(waitForEvents([&] { return std::filesystem::is_empty(audio); }, 30s)) << "the start left its folder";
    EXPECT_FALSE(waitForEvents([&] { return failed.count() > 1; }, 300ms)) << "the failure was said twice";
    // The system track's own failure comes from the same lost server and is not said beside it.
    EXPECT_EQ(service.errorMessage(), QString());

    // The next start is taken afresh, and given up the same way.
    service.startCapture(Uuid::random());
    EXPECT_EQ(service.stateKind(), Kind::recording);
    ASSERT_TRUE(waitForEvents([&] { return failed.count() == 2; }, 30s)) << "the second start was not given up";
    EXPECT_EQ(service.stateKind(), Kind::idle);
}

TEST_F(CaptureServiceTest, SystemAudioFailureRecordsTheMicrophoneAlone)
{
    platform::LogCapture log;
    system->failStart = [] { throw SystemAudioRecorderError(SystemAudioRecorderError::Kind::noDisplay); };
    const Uuid id = Uuid::random();
    service->startCapture(id);
    EXPECT_EQ(service->stateKind(), Kind::recording);
    EXPECT_FALSE(service->systemURL());
    EXPECT_TRUE(log.contains("System audio capture failed: Kein Display für Audio-Capture verfügbar. — full error: "));
    EXPECT_TRUE(log.contains("Parlora.SystemAudio"));
    service->stopCapture();
    const AudioCaptureService::State expected{Kind::stopped, storage.audioDirectory(id) / "mic.wav", std::nullopt};
    EXPECT_EQ(service->state(), expected);
}

// With system audio switched off the output is never opened, not even for a moment, and the
// recording holds the microphone alone; switched on again, the next recording takes both.
TEST_F(CaptureServiceTest, SystemAudioSwitchedOffIsNeverRecorded)
{
    AudioCaptureService::Collaborators c;
    auto m = std::make_unique<FakeRecorder>();
    auto s = std::make_unique<FakeRecorder>();
    FakeRecorder* systemRecorder = s.get();
    c.micRecorder = std::move(m);
    c.systemRecorder = std::move(s);
    c.storage = &storage;
    bool allowed = false;
    c.recordSystemAudio = [&allowed] { return allowed; };
    AudioCaptureService capture(std::move(c));

    capture.startCapture(Uuid::random());
    EXPECT_EQ(capture.stateKind(), Kind::recording);
    EXPECT_EQ(systemRecorder->starts, 0);
    EXPECT_FALSE(capture.systemURL());
    capture.stopCapture();
    EXPECT_FALSE(capture.state().systemURL);

    allowed = true;
    const Uuid second = Uuid::random();
    capture.startCapture(second);
    EXPECT_EQ(systemRecorder->starts, 1);
    EXPECT_EQ(capture.systemURL(), storage.audioDirectory(second) / "system.wav");
    capture.stopCapture();
}

// Paused time never counts: the elapsed time stands still during a pause and the final length
// leaves out a pause that is still running at the stop.
TEST_F(CaptureServiceTest, ElapsedTimeStandsStillWhilePaused)
{
    struct Step {
        const char* action;
        std::chrono::milliseconds after;
        double elapsed;
    } steps[] = {
        {"start", 10s, 10.0}, {"pause", 5s, 10.0}, {"resume", 5s, 15.0},
        {"pause", 3s, 15.0},  {"stop", 1s, 15.0},
    };
    for (const auto& step : steps) {
        const std::string action = step.action;
        if (action == "start") service->startCapture(Uuid::random());
        if (action == "pause") service->pauseCapture();
        if (action == "resume") service->resumeCapture();
        if (action == "stop") service->stopCapture();
        advance(step.after);
        EXPECT_DOUBLE_EQ(service->elapsed(), step.elapsed) << action;
    }
    EXPECT_TRUE(mic->paused); // stopped while paused
}

// The clock runs from before the first buffer until the streams are closed, longer than the files
// that play: the final length is the longer track's file, the clock's only where no file holds audio.
TEST_F(CaptureServiceTest, TheFinalLengthIsWhatTheFilesHold)
{
    struct Case {
        const char* name;
        std::optional<double> mic, system;
        double length;
    } cases[] = {
        {"both tracks", 8.5, 9.25, 9.25},
        {"the microphone alone", 8.5, std::nullopt, 8.5},
        {"files without audio", 0.0, 0.0, 10.0},
        {"no files", std::nullopt, std::nullopt, 10.0},
    };
    for (const Case& c : cases) {
        mic->secondsAtStop = c.mic;
        system->secondsAtStop = c.system;
        service->startCapture(Uuid::random());
        advance(10s);
        QSignalSpy changes(service.get(), &AudioCaptureService::elapsedChanged);
        service->stopCapture();
        EXPECT_DOUBLE_EQ(service->elapsed(), c.length) << c.name;
        EXPECT_EQ(changes.count(), c.length == 10.0 ? 0 : 1) << c.name;
    }
}

// A new recording counts from 0 from its start, before the timer's first tick: the length the last
// one ended with (its files' or its clock's, stopped while running or paused) is gone at once, and
// whoever shows the time learns it.
TEST_F(CaptureServiceTest, ANewRecordingStartsAtZeroNotAtTheLengthOfTheOneBefore)
{
    struct Case {
        const char* name;
        std::optional<double> filesHold;
        bool pausedAtStop;
        double ended;
    } cases[] = {
        {"its files' length", 16.4, false, 16.4},
        {"its clock's length", std::nullopt, false, 16.0},
        {"stopped while paused", 16.4, true, 16.4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mic->secondsAtStop = c.filesHold;
        system->secondsAtStop = std::nullopt;
        service->startCapture(Uuid::random());
        advance(16s);
        if (c.pausedAtStop) service->pauseCapture();
        service->stopCapture();
        ASSERT_DOUBLE_EQ(service->elapsed(), c.ended);

        QSignalSpy changes(service.get(), &AudioCaptureService::elapsedChanged);
        // Whoever reads the time when the recording state changes reads the new recording's.
        std::optional<double> seenWithState;
        const auto watch = QObject::connect(service.get(), &AudioCaptureService::stateChanged, [&] {
            if (!seenWithState) seenWithState = service->elapsed();
        });
        now += 300ms; // the start itself takes a moment; no tick has come yet
        service->startCapture(Uuid::random());
        QObject::disconnect(watch);
        EXPECT_EQ(service->stateKind(), Kind::recording);
        EXPECT_DOUBLE_EQ(service->elapsed(), 0.0);
        EXPECT_EQ(changes.count(), 1);
        ASSERT_TRUE(seenWithState);
        EXPECT_DOUBLE_EQ(*seenWithState, 0.0);
        advance(2s);
        EXPECT_DOUBLE_EQ(service->elapsed(), 2.0);
        service->stopCapture();
    }
}

// What the processing finds in a recorded file: its audio, a header without any (nothing was
// recorded on the track), or a file it cannot read, told apart from one that is gone.
TEST(RecordedTrackInspection, TellsAudioNoAudioAndEachDamageApart)
{
    testsupport::TempDir dir;
    using State = AudioCaptureService::RecordedTrack::State;
    const std::vector<float> second(16000, 0.1f);
    struct Case {
        const char* name;
        std::size_t frames;
        std::optional<testsupport::WavDamage> damage;
        State state;
        double seconds;
    } cases[] = {
        {"two seconds", 32000, std::nullopt, State::audio, 2.0},
        {"a header alone", 0, std::nullopt, State::noAudio, 0},
        {"cut inside its header", 16000, testsupport::WavDamage::cutInsideHeader, State::unreadable, 0},
        {"emptied", 16000, testsupport::WavDamage::emptied, State::empty, 0},
        {"an impossible rate", 16000, testsupport::WavDamage::impossibleRate, State::unreadable, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / (std::string(c.name) + ".wav");
        std::vector<float> samples(c.frames, 0.1f);
        platform::WavWriter::writeFile(file, samples.data(), samples.size(), 16000, 1);
        if (c.damage) testsupport::damageWav(file, *c.damage);
        const AudioCaptureService::RecordedTrack track = AudioCaptureService::inspectRecording(file);
        EXPECT_EQ(int(track.state), int(c.state));
        EXPECT_DOUBLE_EQ(track.seconds, c.seconds);
        EXPECT_EQ(track.readable(), c.state == State::audio || c.state == State::noAudio);
        EXPECT_EQ(track.detail.empty(), track.readable()) << track.detail;
        EXPECT_EQ(AudioCaptureService::recordedSeconds(file), c.state == State::audio ? std::optional(c.seconds) : std::nullopt);
    }
    EXPECT_EQ(int(AudioCaptureService::inspectRecording(dir.path() / "gone.wav").state), int(State::missing));
}

// A file the system does not let be read (no access, an input/output error, a folder in its place)
// is told apart from one whose content is broken: it may be whole, and read once the fault goes. The
// system's error comes with it.
TEST(RecordedTrackInspection, TellsAFileTheSystemRefusesFromADamagedOne)
{
    using State = AudioCaptureService::RecordedTrack::State;
    testsupport::TempDir dir;
    std::filesystem::create_directory(dir.path() / "mic.wav");
    const AudioCaptureService::RecordedTrack folder = AudioCaptureService::inspectRecording(dir.path() / "mic.wav");
    EXPECT_EQ(int(folder.state), int(State::inaccessible)) << "a folder in its place";
    EXPECT_EQ(folder.systemError, EISDIR);

    // Root reads any file whatever its mode: the refusals come from a FUSE folder.
    testsupport::FuseHangingFolder refusing(testsupport::toolPath("hung_folder"));
    if (!refusing.available())
        SKIP_UNLESS_CI(refusing.reason());
    using Look = testsupport::FuseHangingFolder::Look;
    const struct Case {
        const char* name;
        Look look;
        int error;
    } cases[] = {
        {"EACCES on its opening", Look::open, EACCES},
        {"EIO on its reading", Look::read, EIO},
        {"EIO on its attributes", Look::stat, EIO},
        {"EACCES on its attributes", Look::stat, EACCES},
    };
    const std::vector<float> twoSeconds(32000, 0.1f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string(c.name) + ".wav";
        platform::WavWriter::writeFile(refusing.source() / name, twoSeconds.data(), twoSeconds.size(), 16000, 1);
        refusing.fail(c.look, refusing.source() / name, c.error);
        const AudioCaptureService::RecordedTrack refused = AudioCaptureService::inspectRecording(refusing.folder() / name);
        EXPECT_EQ(int(refused.state), int(State::inaccessible)) << refused.detail;
        EXPECT_EQ(refused.systemError, c.error);
        EXPECT_FALSE(refused.readable());
        EXPECT_EQ(AudioCaptureService::recordedSeconds(refusing.folder() / name), std::nullopt);

        refusing.heal();
        const AudioCaptureService::RecordedTrack whole = AudioCaptureService::inspectRecording(refusing.folder() / name);
        EXPECT_EQ(int(whole.state), int(State::audio)) << whole.detail;
        EXPECT_DOUBLE_EQ(whole.seconds, 2.0);
    }
}

TEST_F(CaptureServiceTest, PauseReachesBothRecorders)
{
    service->startCapture(Uuid::random());
    service->pauseCapture();
    EXPECT_TRUE(mic->paused && system->paused);
    service->resumeCapture();
    EXPECT_FALSE(mic->paused || system->paused);
}

TEST_F(CaptureServiceTest, TimerRefreshesElapsedWhileRecording)
{
    auto realService = std::make_unique<AudioCaptureService>(AudioCaptureService::Collaborators{
        sink, std::make_unique<FakeRecorder>(), std::make_unique<FakeRecorder>(), &storage, {}, {}});
    QSignalSpy ticks(realService.get(), &AudioCaptureService::elapsedChanged);
    realService->startCapture(Uuid::random());
    EXPECT_TRUE(waitForEvents([&] { return realService->elapsed() >= 0.2; }));
    EXPECT_GE(ticks.count(), 2);
    realService->stopCapture();
    const double final = realService->elapsed();
    const int count = ticks.count();
    EXPECT_FALSE(waitForEvents([&] { return ticks.count() > count; }, 300ms));
    EXPECT_EQ(realService->elapsed(), final);
}

// Levels and samples come from the recorders' threads and are published on the service's thread;
// the last samples handed over at the stop reach the live transcriber before it ends.
TEST_F(CaptureServiceTest, LevelsAndSamplesReachTheServiceThread)
{
    QSignalSpy micLevels(service.get(), &AudioCaptureService::micLevelChanged);
    service->startCapture(Uuid::random());
    std::thread recorderThread([&] {
        mic->level(0.25f);
        mic->samples(std::vector<float>{0.1f, 0.2f});
        system->level(0.75f);
        system->samples(std::vector<float>{0.3f});
        mic->samples(std::vector<float>{0.4f});
    });
    recorderThread.join();
    EXPECT_EQ(service->micLevel(), 0.0f); // not before the service's thread picked it up
    ASSERT_TRUE(waitForEvents([&] { return service->systemLevel() == 0.75f; }));
    EXPECT_EQ(service->micLevel(), 0.25f);
    EXPECT_EQ(micLevels.count(), 1);
    EXPECT_EQ(sink->mic, (std::vector{0.1f, 0.2f, 0.4f}));
    EXPECT_EQ(sink->system, (std::vector{0.3f}));

    mic->tailAtStop = {0.5f};
    system->tailAtStop = {0.6f};
    service->stopCapture();
    EXPECT_EQ(sink->mic.back(), 0.5f);
    EXPECT_EQ(sink->system.back(), 0.6f);
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"start", "stop"}));
}

// A disk that held the tracks for minutes takes writes again, and the recorders hand what waited over
// in moments: the live transcript gets all of it, in order, a slice at a time, and the window's thread
// answers between the slices instead of waiting until minutes of audio are in.
TEST_F(CaptureServiceTest, ADrainedBacklogReachesTheLiveTranscriptWholeWhileTheWindowAnswers)
{
    constexpr std::size_t blocks = 120, blockSamples = 16000;
    service->startCapture(Uuid::random());
    std::vector<float> expected;
    std::thread recorderThread([&] {
        for (std::size_t b = 0; b < blocks; ++b) {
            std::vector<float> block(blockSamples);
            for (std::size_t i = 0; i < blockSamples; ++i) block[i] = float(b * blockSamples + i) / float(blocks * blockSamples);
            expected.insert(expected.end(), block.begin(), block.end());
            mic->samples(block);
        }
    });
    recorderThread.join();
    // Posted after the hand-over: the window's next event.
    std::optional<std::size_t> seenByTheWindow;
    QMetaObject::invokeMethod(service.get(), [&] { seenByTheWindow = sink->mic.size(); }, Qt::QueuedConnection);
    ASSERT_TRUE(waitForEvents([&] { return sink->mic.size() == expected.size(); }, 30s)) << sink->mic.size();
    ASSERT_TRUE(seenByTheWindow);
    EXPECT_LT(*seenByTheWindow, expected.size() / 10) << "the window waited while minutes of audio went to the live transcript";
    EXPECT_TRUE(sink->mic == expected) << "the live transcript lost or reordered audio";
    service->stopCapture();
    EXPECT_EQ(sink->calls, (std::vector<std::string>{"start", "stop"}));
}

// A start while the last stop's takes still write: whatever the last take hands on while the start
// runs (its samples, its level) reaches neither the new recording's live transcript nor its meters.
TEST(CaptureServiceHandover, NothingTheLastTakeHandsOnDuringAStartReachesTheNextRecording)
{
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    auto sink = std::make_shared<FakeSink>();
    auto m = std::make_unique<HeldTakeRecorder>();
    auto s = std::make_unique<HeldTakeRecorder>();
    HeldTakeRecorder* mic = m.get();
    HeldTakeRecorder* system = s.get();
    AudioCaptureService service(AudioCaptureService::Collaborators{sink, std::move(m), std::move(s), &storage, {}, {}});

    service.startCapture(Uuid::random());
    mic->samples(std::vector<float>(1600, 0.1f));
    mic->level(0.2f);
    ASSERT_TRUE(waitForEvents([&] { return sink->mic.size() == 1600 && service.micLevel() == 0.2f; }));
    service.stopCapture(0ms, nullptr);
    ASSERT_TRUE(service.isEnding());

    // The last take's writing thread hands on the tenth of a second it still had, right as the live
    // transcript of its recording ends for the start.
    sink->onStop = [&] {
        std::thread writing([&] {
            mic->cutSamples(std::vector<float>(1600, 0.7f));
            mic->cutLevel(0.9f);
            system->cutSamples(std::vector<float>(1600, 0.7f));
        });
        writing.join();
    };
    service.startCapture(Uuid::random());
    sink->onStop = nullptr;
    ASSERT_EQ(service.stateKind(), Kind::recording);
    mic->samples(std::vector<float>(800, 0.3f));
    ASSERT_TRUE(waitForEvents([&] { return !sink->mic.empty(); }));
    waitForEvents([] { return false; }, 100ms); // anything else queued for the main thread
    EXPECT_EQ(sink->mic, std::vector<float>(800, 0.3f)) << "the new live transcript holds the last take's samples";
    EXPECT_TRUE(sink->system.empty()) << "the new live transcript holds the last take's samples";
    EXPECT_EQ(service.micLevel(), 0.0f) << "the new recording's meter shows the last take's level";

    mic->letGo.set_value();
    system->letGo.set_value();
    ASSERT_TRUE(waitForEvents([&] { return !service.isEnding(); }));
    service.stopCapture();
}

// The real path: both tracks from a private sound server into the meeting's folder.
TEST(CaptureServiceWithServer, RecordsBothTracksForThreeSeconds)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    auto sink = std::make_shared<FakeSink>();
    AudioCaptureService service(AudioCaptureService::Collaborators{sink, nullptr, nullptr, &storage, {}, {}});
    testsupport::SignalFeeder voice("micfeed", recordingtest::tone(440, 0.5f));
    testsupport::SignalFeeder remote("speakers", recordingtest::tone(1000, 0.3f));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(voice) && recordingtest::waitUntilPlaying(remote));

    const Uuid id = Uuid::random();
    service.startCapture(id);
    ASSERT_EQ(service.stateKind(), Kind::recording);
    ASSERT_TRUE(waitForEvents([&] { return service.elapsed() >= 3.0; }, 10s));
    service.stopCapture();
    ASSERT_EQ(service.stateKind(), Kind::stopped);
    // However late a loaded machine let the wait see three seconds, the time stops with the capture,
    // at the length of what was recorded: the longer file's.
    const double elapsed = service.elapsed();
    EXPECT_GT(elapsed, 2.5);
    EXPECT_DOUBLE_EQ(elapsed, std::max(double(readWav(storage.audioDirectory(id) / "mic.wav").samples.size()),
                                       double(readWav(storage.audioDirectory(id) / "system.wav").samples.size()))
                                  / 16000);
    EXPECT_NEAR(service.micLevel(), 0.5, 0.05);
    EXPECT_NEAR(service.systemLevel(), 0.3, 0.05);

    struct Expect {
        std::filesystem::path file;
        double hz, other, amplitude;
        const std::vector<float>& live;
    } expectations[] = {{storage.audioDirectory(id) / "mic.wav", 440, 1000, 0.5, sink->mic},
                        {storage.audioDirectory(id) / "system.wav", 1000, 440, 0.3, sink->system}};
    for (const auto& e : expectations) {
        SCOPED_TRACE(e.file.filename().string());
        const auto wav = readWav(e.file);
        recordingtest::expectRecordingFormat(wav);
        EXPECT_GT(wav.samples.size(), 2.5 * 16000);
        // Never more audio than the time the capture ran (a buffer written twice would show here).
        EXPECT_LE(double(wav.samples.size()) / 16000, elapsed + 0.5);
        EXPECT_NEAR(heldToneAmplitude(wav.samples, e.hz, wav.samples.size() - 16000), e.amplitude, 0.05);
        EXPECT_LT(heldToneAmplitude(wav.samples, e.other, wav.samples.size() - 16000), 0.05);
        EXPECT_EQ(e.live.size(), wav.samples.size()); // the live transcriber got every written sample
    }
}

// Both tracks hold the time from the start press to the stop press: what the sound server heard up to
// the stop and had not handed over yet is kept, nothing heard after it, and the time before a stream
// heard its first samples is silence. The marker played in the last two seconds before the stop lies
// whole at the end of each track, on a fast folder and on folders whose syncs take 3 s and 20 s, with
// the stop that does not wait for the disk (as every road to a stop calls it).
TEST(CaptureServiceWithServer, BothTracksHoldTheTimeFromTheStartToTheStopAndEndAtTheStopPress)
{
    const struct Case {
        const char* name;
        std::chrono::milliseconds sync;
    } cases[] = {{"a fast folder", 0ms}, {"syncs of 3 s", 3s}, {"syncs of 20 s", 20s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::PulseAudioDaemon daemon;
        if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
        testsupport::FuseHangingFolder folder(testsupport::toolPath("hung_folder"), c.sync);
        if (!folder.available()) SKIP_UNLESS_CI(folder.reason());
        MeetingStorage storage(folder.folder());
        AudioCaptureService service(
            AudioCaptureService::Collaborators{std::make_shared<FakeSink>(), nullptr, nullptr, &storage, {}, {}});
        const Uuid id = Uuid::random();
        // Started while nothing plays, as a meeting often begins: the null sinks' monitors then hear
        // nothing for a good while after the streams opened.
        const auto started = std::chrono::steady_clock::now();
        service.startCapture(id);
        ASSERT_EQ(service.stateKind(), Kind::recording);
        testsupport::PressTone signal{.press = started + 5s};
        testsupport::TimedSignalFeeder voice("micfeed", signal), remote("speakers", signal);
        std::this_thread::sleep_until(signal.press);
        const auto pressed = std::chrono::steady_clock::now();
        bool ended = false;
        service.stopCapture(100ms, [&](double) { ended = true; });
        ASSERT_TRUE(waitForEvents([&] { return ended; }, 90s)) << "the stop never ended";

        const double late = std::chrono::duration<double>(pressed - signal.press).count();
        const double pressToStop = std::chrono::duration<double>(pressed - started).count();
        for (const char* track : {"mic.wav", "system.wav"}) {
            SCOPED_TRACE(track);
            const auto wav = readWav(folder.source() / std::filesystem::relative(storage.audioDirectoryPath(id) / track,
                                                                                 folder.folder()));
            recordingtest::expectRecordingFormat(wav);
            const testsupport::PressToneEnd end = testsupport::readPressToneEnd(wav.samples);
            EXPECT_GE(end.markerSeconds, signal.markerSeconds - 0.1) << "the marker before the stop is not whole";
            EXPECT_LE(end.afterMarkerSeconds, late + 0.1) << "the track runs on past the stop";
            EXPECT_LE(end.afterToneSeconds, late + 0.1) << "what was played after the stop was recorded";
            EXPECT_NEAR(double(wav.samples.size()) / 16000.0, pressToStop, 0.2) << "not the time from start to stop";
        }
        // As the quit does: the last syncs of a slow folder are not waited for.
        service.finishSyncs(std::chrono::steady_clock::now());
    }
}

// A microphone that hands its samples over ahead of time (a sine source hands two seconds at once, and
// the server stamps them as heard before it handed them over) records what the server stamps from the
// start press to the stop press: as long as the time between the presses, like the speakers' track.
TEST(CaptureServiceWithServer, AMicrophoneThatHandsOverAheadOfTimeKeepsTheTimeFromTheStartToTheStop)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    const std::string module = daemon.pactl("load-module module-sine-source source_name=sine rate=16000 frequency=300");
    daemon.pactl("set-default-source sine");
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    AudioCaptureService service(AudioCaptureService::Collaborators{std::make_shared<FakeSink>(), nullptr, nullptr, &storage, {}, {}});
    for (int take = 0; take < 2; ++take) {
        SCOPED_TRACE("recording " + std::to_string(take + 1));
        const Uuid id = Uuid::random();
        const auto started = std::chrono::steady_clock::now();
        service.startCapture(id);
        ASSERT_EQ(service.stateKind(), Kind::recording);
        waitForEvents([&] { return std::chrono::steady_clock::now() >= started + 4s; }, 30s);
        const auto pressed = std::chrono::steady_clock::now();
        bool ended = false;
        service.stopCapture(100ms, [&](double) { ended = true; });
        ASSERT_TRUE(waitForEvents([&] { return ended; }, 60s)) << "the stop never ended";
        const double pressToStop = std::chrono::duration<double>(pressed - started).count();
        const auto mic = readWav(storage.audioDirectory(id) / "mic.wav");
        recordingtest::expectRecordingFormat(mic);
        EXPECT_NEAR(double(mic.samples.size()) / 16000.0, pressToStop, 0.2) << "not the time from start to stop";
        EXPECT_NEAR(heldToneAmplitude(mic.samples, 300), 0.5, 0.05) << "the microphone's tone is not what was recorded";
        EXPECT_NEAR(double(readWav(storage.audioDirectory(id) / "system.wav").samples.size()) / 16000.0, pressToStop, 0.2);
    }
}

// Every road to a start (the window's button, the tray's, the hot key) comes here. A start while the
// recordings' folder and the settings folder answer nothing returns at once, and once they answer
// again, two seconds after the stop, both tracks hold what their feeds played from the press to the
// stop: the streams opened at the press, and what they heard waited in memory for the files.
TEST(CaptureServiceWithServer, AStartWhileTheFoldersAnswerNothingKeepsEverySecondFromThePress)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::FuseHangingFolder folder(testsupport::toolPath("hung_folder"), 0ms);
    if (!folder.available()) SKIP_UNLESS_CI(folder.reason());
    testsupport::ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", (folder.folder() / "config").string());
    MeetingStorage storage(folder.folder() / "data");
    AudioCaptureService service(
        AudioCaptureService::Collaborators{std::make_shared<FakeSink>(), nullptr, nullptr, &storage, {}, {}});
    testsupport::SignalFeeder voice("micfeed", recordingtest::tone(440, 0.5f));
    testsupport::SignalFeeder remote("speakers", recordingtest::tone(1000, 0.3f));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(voice) && recordingtest::waitUntilPlaying(remote));

    folder.hold();
    // Should the start wait for a folder, the folder answers after a while and the test fails on what
    // it saw instead of hanging.
    testsupport::LetGoAtLast watchdog(folder, 60s);
    const Uuid id = Uuid::random();
    const auto started = std::chrono::steady_clock::now();
    service.startCapture(id);
    ASSERT_EQ(service.stateKind(), Kind::recording);
    ASSERT_FALSE(watchdog.fired()) << "the start waited for the folders";
    waitForEvents([&] { return std::chrono::steady_clock::now() >= started + 5s; }, 20s);
    const auto pressed = std::chrono::steady_clock::now();
    bool ended = false;
    service.stopCapture(100ms, [&](double) { ended = true; });
    waitForEvents([&] { return std::chrono::steady_clock::now() >= pressed + 2s; }, 20s);
    EXPECT_GT(folder.held(), 0) << "nothing waited for the folders: the test shows nothing";
    ASSERT_FALSE(watchdog.fired());
    folder.letGo();
    ASSERT_TRUE(waitForEvents([&] { return ended; }, 60s)) << "the stop never ended";

    const double pressToStop = std::chrono::duration<double>(pressed - started).count();
    EXPECT_NEAR(service.elapsed(), pressToStop, 0.2);
    for (const char* track : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(track);
        const auto wav = readWav(folder.source() / std::filesystem::relative(storage.audioDirectoryPath(id) / track,
                                                                             folder.folder()));
        recordingtest::expectRecordingFormat(wav);
        EXPECT_NEAR(double(wav.samples.size()) / 16000.0, pressToStop, 0.2) << "not the time from start to stop";
        EXPECT_LE(recordingtest::quietSeconds(wav.samples), 0.2) << "silence stands for what was played";
    }
}

// The screen learns within a second that the sound server went away under the meeting, and again
// when both tracks record once more.
TEST(CaptureServiceWithServer, ASoundServerThatDiesReachesTheScreenAndTheMeetingGoesOn)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    auto sink = std::make_shared<FakeSink>();
    AudioCaptureService service(AudioCaptureService::Collaborators{sink, nullptr, nullptr, &storage, {}, {}});
    QSignalSpy messages(&service, &AudioCaptureService::errorMessageChanged);
    auto voice = std::make_unique<testsupport::SignalFeeder>("micfeed", recordingtest::tone(440, 0.5f));
    auto remote = std::make_unique<testsupport::SignalFeeder>("speakers", recordingtest::tone(1000, 0.3f));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(*voice) && recordingtest::waitUntilPlaying(*remote));

    service.startCapture(Uuid::random());
    ASSERT_TRUE(waitForEvents([&] { return service.micLevel() > 0.4f && service.systemLevel() > 0.2f; }, 10s));
    EXPECT_TRUE(service.errorMessage().isEmpty());

    daemon.kill();
    ASSERT_TRUE(waitForEvents([&] { return !service.errorMessage().isEmpty(); }, 1s));
    EXPECT_EQ(service.errorMessage(), AudioCaptureService::soundServerLostMessage());
    ASSERT_TRUE(waitForEvents([&] { return service.micLevel() == 0.0f && service.systemLevel() == 0.0f; }, 1s));
    EXPECT_EQ(service.stateKind(), Kind::recording);

    voice.reset();
    remote.reset();
    ASSERT_TRUE(daemon.restart()) << daemon.reason();
    voice = std::make_unique<testsupport::SignalFeeder>("micfeed", recordingtest::tone(440, 0.5f));
    remote = std::make_unique<testsupport::SignalFeeder>("speakers", recordingtest::tone(1000, 0.3f));
    ASSERT_TRUE(waitForEvents([&] { return service.errorMessage().isEmpty(); }, 10s)) << "cleared once both tracks record again";
    ASSERT_TRUE(waitForEvents([&] { return service.micLevel() > 0.4f && service.systemLevel() > 0.2f; }, 10s));
    service.stopCapture();
    EXPECT_EQ(messages.count(), 2);
}

// A disk that fills under a running recording: the screen learns it on the next turn of the event
// loop, the owner is told to stop, and the files keep everything written before the limit.
TEST(CaptureServiceWithServer, AFileThatRefusesAudioReachesTheScreenAndKeepsWhatWasWritten)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    auto sink = std::make_shared<FakeSink>();
    AudioCaptureService service(AudioCaptureService::Collaborators{sink, nullptr, nullptr, &storage, {}, {}});
    QSignalSpy failures(&service, &AudioCaptureService::writeFailed);
    testsupport::SignalFeeder voice("micfeed", recordingtest::tone(440, 0.5f));
    testsupport::SignalFeeder remote("speakers", recordingtest::tone(1000, 0.3f));
    ASSERT_TRUE(recordingtest::waitUntilPlaying(voice) && recordingtest::waitUntilPlaying(remote));

    const Uuid id = Uuid::random();
    service.startCapture(id);
    ASSERT_TRUE(waitForEvents([&] { return service.elapsed() >= 1.0 && !sink->mic.empty(); }, 10s));

    // Every file of this process may now grow to a second of audio at most.
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 44 + 2 * 16000 * 2;
    setrlimit(RLIMIT_FSIZE, &limited);
    const bool reported = waitForEvents([&] { return failures.count() > 0; }, 10s);
    const QString message = service.errorMessage();
    const auto stateAtReport = service.stateKind();
    service.stopCapture();
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(reported);
    EXPECT_EQ(failures.count(), 1) << "one report per recording";
    // The limit is the file's, not the disk's: it is not said to be full.
    const QString tooLarge = AudioCaptureService::writeFailedMessage(std::make_error_code(std::errc::file_too_large));
    EXPECT_EQ(message, tooLarge);
    EXPECT_EQ(stateAtReport, Kind::recording) << "the owner stops it";
    EXPECT_EQ(service.errorMessage(), tooLarge) << "still said after the stop";
    for (const char* name : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(name);
        const auto wav = readWav(storage.audioDirectory(id) / name);
        recordingtest::expectRecordingFormat(wav);
        EXPECT_GT(wav.samples.size(), 16000U / 2);
        EXPECT_LE(wav.samples.size(), 2U * 16000);
    }
}

namespace {

// A capture service whose meetings lie in a FUSE folder that can hold or fail the tracks' writes,
// recording from the test's sound server with recorders that keep `backlog` in memory at most.
struct CaptureOnAFuseFolder {
    explicit CaptureOnAFuseFolder(std::chrono::milliseconds backlog = SourceRecorder::backlogLimit)
    {
        if (!folder.available()) return;
        auto micRecorder = std::make_unique<MicrophoneRecorder>();
        auto systemRecorder = std::make_unique<SystemAudioRecorder>();
        micRecorder->setBacklogLimit(backlog);
        systemRecorder->setBacklogLimit(backlog);
        service = std::make_unique<AudioCaptureService>(AudioCaptureService::Collaborators{
            sink, std::move(micRecorder), std::move(systemRecorder), &storage, {}, {}});
    }
    // The file of the meeting's track in the folder the mount shows.
    std::filesystem::path source(const char* track) const
    {
        return folder.source() / std::filesystem::relative(storage.audioDirectory(id) / track, folder.folder());
    }

    testsupport::FuseHangingFolder folder{testsupport::toolPath("hung_folder"), std::chrono::milliseconds(0)};
    MeetingStorage storage{folder.folder()};
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    std::unique_ptr<AudioCaptureService> service;
    const Uuid id = Uuid::random();
};

// The test's sound server, playing a tone into the microphone and another into the speakers.
class CaptureWithServerOnAFuseFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
        voice.emplace("micfeed", recordingtest::tone(440, 0.5f));
        remote.emplace("speakers", recordingtest::tone(1000, 0.3f));
        ASSERT_TRUE(recordingtest::waitUntilPlaying(*voice) && recordingtest::waitUntilPlaying(*remote));
    }
    testsupport::PulseAudioDaemon daemon;
    std::optional<testsupport::SignalFeeder> voice, remote;
};

} // namespace

// A disk that fails the tracks' writes ends the recording with its own reason: a full disk is said to
// be full, a failing one is not.
TEST_F(CaptureWithServerOnAFuseFolder, AFailedWriteIsSaidWithItsOwnReason)
{
    const struct Case {
        const char* name;
        int error;
        const char* said;
    } cases[] = {
        {"an input/output error", EIO, "Der Datenträger meldet einen Schreibfehler"},
        {"a full disk", ENOSPC, "Speicher voll"},
        {"a disk made read-only", EROFS, "schreibgeschützt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureOnAFuseFolder capture;
        if (!capture.folder.available()) SKIP_UNLESS_CI(capture.folder.reason());
        AudioCaptureService& service = *capture.service;
        QSignalSpy failures(&service, &AudioCaptureService::writeFailed);
        service.startCapture(capture.id);
        ASSERT_TRUE(waitForEvents([&] { return service.recordedSoFar() >= 0.5; }, 10s));
        capture.folder.fail(testsupport::FuseHangingFolder::Look::write, capture.source("mic.wav"), c.error);
        ASSERT_TRUE(waitForEvents([&] { return failures.count() > 0; }, 10s));
        const QString message = service.errorMessage();
        service.stopCapture();
        EXPECT_EQ(message, AudioCaptureService::writeFailedMessage(std::error_code(c.error, std::generic_category())));
        EXPECT_TRUE(message.contains(QString::fromUtf8(c.said))) << message.toStdString();
        if (c.error != ENOSPC) {
            EXPECT_FALSE(message.contains(QStringLiteral("Speicher voll"))) << message.toStdString();
        }
        EXPECT_EQ(service.errorMessage(), message) << "still said after the stop";
        capture.folder.heal();
    }
}

// A disk that stops taking the tracks' writes: the screen says so while it holds them, and once it
// takes writes again how long the audio is that it cost; silence of that length stands in its place,
// so both tracks keep the clock's time and the recording is as long as it ran.
TEST_F(CaptureWithServerOnAFuseFolder, ADiskThatHoldsTheTracksIsSaidAndCostsNoTime)
{
    CaptureOnAFuseFolder capture(1s);
    if (!capture.folder.available()) SKIP_UNLESS_CI(capture.folder.reason());
    AudioCaptureService& service = *capture.service;
    QStringList said;
    QObject::connect(&service, &AudioCaptureService::errorMessageChanged, [&] { said << service.errorMessage(); });

    service.startCapture(capture.id);
    ASSERT_TRUE(waitForEvents([&] { return service.recordedSoFar() >= 0.5; }, 10s));
    // From here on the tracks grow as the clock runs, whatever the streams took to open.
    const double recordedAtMark = service.recordedSoFar();
    const auto mark = std::chrono::steady_clock::now();
    capture.folder.holdWrites();
    const QString holding = QStringLiteral("Der Datenträger hält die Aufnahme");
    const bool saidWhileHeld = waitForEvents([&] { return service.errorMessage().startsWith(holding); }, 10s);
    // Held past the second the memory keeps, until audio is lost.
    const bool lostWhileHeld = waitForEvents([&] { return service.errorMessage().contains(QStringLiteral("Bisher fehlen")); }, 20s);
    capture.folder.takeWrites();
    ASSERT_TRUE(saidWhileHeld) << said.join(QStringLiteral(" | ")).toStdString();
    ASSERT_TRUE(lostWhileHeld) << said.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(service.stateKind(), Kind::recording) << "a hold does not end the recording";
    const QString after = QStringLiteral("Der Datenträger hat die Aufnahme aufgehalten: ");
    ASSERT_TRUE(waitForEvents([&] { return service.errorMessage().startsWith(after); }, 20s))
        << said.join(QStringLiteral(" | ")).toStdString();
    const double recordedAtRelease = service.recordedSoFar();
    ASSERT_TRUE(waitForEvents([&] { return service.recordedSoFar() >= recordedAtRelease + 1.0; }, 10s));
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
    service.stopCapture();

    EXPECT_TRUE(service.errorMessage().startsWith(after)) << "what it cost is said after the stop";
    std::vector<double> lengths;
    for (const char* track : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(track);
        const auto wav = readWav(capture.source(track));
        recordingtest::expectRecordingFormat(wav);
        lengths.push_back(double(wav.samples.size()) / 16000.0);
        // Give or take what the sound server and the writers held at either end, and the other
        // track's lead at the mark.
        EXPECT_GE(lengths.back() - recordedAtMark, ran - 0.75) << "the track lost the time the disk held it";
        EXPECT_LE(lengths.back() - recordedAtMark, ran + 0.6);
    }
    EXPECT_NEAR(lengths[0], lengths[1], 0.25) << "the tracks no longer line up";
    EXPECT_NEAR(service.elapsed(), std::max(lengths[0], lengths[1]), 1e-3);
}

// A disk that takes none of the tracks' writes from the press on (a stalled network home): the meters
// and the live transcript follow what is heard all the same, both sources, while nothing of it is
// on the disk yet. Once the disk takes writes and the recording stops, the live transcript holds what
// each track holds, neither more nor less.
TEST_F(CaptureWithServerOnAFuseFolder, WhileTheDiskHoldsTheTracksTheMetersAndTheLiveTranscriptHearWhatIsHeard)
{
    CaptureOnAFuseFolder capture;
    if (!capture.folder.available()) SKIP_UNLESS_CI(capture.folder.reason());
    AudioCaptureService& service = *capture.service;
    const FakeSink& live = *capture.sink;
    capture.folder.holdWrites();
    service.startCapture(capture.id);
    // Two seconds heard of each source, the tones played at 0.5 and 0.3.
    const bool heard = waitForEvents([&] {
        return service.micLevel() > 0.3f && service.systemLevel() > 0.15f && live.mic.size() >= 32000
               && live.system.size() >= 32000;
    }, 20s);
    const int held = capture.folder.writesHeld();
    const auto onDisk = [&](const char* track) {
        std::error_code error;
        const auto size = std::filesystem::file_size(capture.source(track), error);
        return error ? 0 : size;
    };
    const std::uintmax_t micOnDisk = onDisk("mic.wav"), systemOnDisk = onDisk("system.wav");
    capture.folder.takeWrites();
    EXPECT_TRUE(heard) << "meters " << service.micLevel() << " / " << service.systemLevel() << ", live transcript "
                       << live.mic.size() / 16000.0 << " / " << live.system.size() / 16000.0 << " s";
    ASSERT_GT(held, 0) << "the disk held no write: the case is not shown";
    EXPECT_LE(std::max(micOnDisk, systemOnDisk), 44u) << "audio reached the disk while it was held";
    EXPECT_GT(recordingtest::heldToneAmplitude(live.mic, 440), 0.3);
    EXPECT_GT(recordingtest::heldToneAmplitude(live.system, 1000), 0.15);

    service.stopCapture();
    for (const auto& [track, samples] : {std::pair{"mic.wav", &live.mic}, std::pair{"system.wav", &live.system}}) {
        SCOPED_TRACE(track);
        const auto wav = readWav(capture.source(track));
        EXPECT_NEAR(double(samples->size()) / 16000.0, double(wav.samples.size()) / 16000.0, 0.02)
            << "the live transcript and the track hold different audio";
    }
}

// A stop while the disk holds the tracks: the screen no longer says that the recording goes on, but
// that its last part waits in memory until the disk writes it; once the disk has, the hold is over
// and nothing of it is said any more (it cost no audio).
TEST_F(CaptureWithServerOnAFuseFolder, AStopWhileTheDiskHoldsTheTracksSaysTheirLastPartWaitsInMemory)
{
    CaptureOnAFuseFolder capture;
    if (!capture.folder.available()) SKIP_UNLESS_CI(capture.folder.reason());
    AudioCaptureService& service = *capture.service;
    QStringList said;
    QObject::connect(&service, &AudioCaptureService::errorMessageChanged, [&] { said << service.errorMessage(); });

    service.startCapture(capture.id);
    ASSERT_TRUE(waitForEvents([&] { return service.recordedSoFar() >= 0.5; }, 10s));
    capture.folder.holdWrites();
    const bool saidWhileHeld =
        waitForEvents([&] { return service.errorMessage() == AudioCaptureService::diskHoldMessage({true, 0}); }, 20s);
    bool ended = false;
    const qsizetype saidBeforeStop = said.size();
    service.stopCapture(100ms, [&](double) { ended = true; });
    const QString afterStop = service.errorMessage();
    capture.folder.takeWrites();
    ASSERT_TRUE(saidWhileHeld) << said.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(afterStop, QStringLiteral("Die Aufnahme ist beendet. Ihr letzter Teil wartet im Arbeitsspeicher, bis der "
                                        "Datenträger ihn schreibt."));
    ASSERT_TRUE(waitForEvents([&] { return ended; }, 20s));
    EXPECT_TRUE(waitForEvents([&] { return service.errorMessage().isEmpty(); }, 10s))
        << said.join(QStringLiteral(" | ")).toStdString();
    for (const QString& message : said.mid(saidBeforeStop))
        EXPECT_FALSE(message.contains(QStringLiteral("läuft weiter"))) << message.toStdString();
}

// The quit ends the process while the disk still holds a stopped recording's last audio in memory:
// its log says how many seconds of which track end with it.
TEST_F(CaptureWithServerOnAFuseFolder, TheQuitNamesTheSecondsStillWaitingForTheDisk)
{
    CaptureOnAFuseFolder capture;
    if (!capture.folder.available()) SKIP_UNLESS_CI(capture.folder.reason());
    AudioCaptureService& service = *capture.service;
    platform::LogCapture log;

    service.startCapture(capture.id);
    ASSERT_TRUE(waitForEvents([&] { return service.recordedSoFar() >= 0.5; }, 10s));
    capture.folder.holdWrites();
    // Two seconds of audio at least wait for the disk.
    const double recordedAtHold = service.recordedSoFar();
    const auto heldAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForEvents([&] { return std::chrono::steady_clock::now() - heldAt >= 2s; }, 10s));
    bool ended = false;
    service.stopCapture(100ms, [&](double) { ended = true; });
    EXPECT_FALSE(ended) << "the disk let the stop end";
    const bool allDone = service.finishSyncs(std::chrono::steady_clock::now() + 200ms);
    const std::vector<std::string> lines = log.messages();
    capture.folder.takeWrites();
    ASSERT_TRUE(waitForEvents([&] { return ended; }, 20s));

    EXPECT_FALSE(allDone);
    EXPECT_GT(recordedAtHold, 0.0);
    for (const char* track : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(track);
        const auto said = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find("Quit: ") != std::string::npos && line.find(std::string(" s of ") + track) != std::string::npos
                   && line.find(capture.id.uuidString()) != std::string::npos;
        });
        ASSERT_NE(said, lines.end()) << "the quit does not say what of the track ends with the process";
        const double seconds = std::stod(said->substr(said->find("Quit: ") + 6));
        EXPECT_GE(seconds, 1.5) << *said;
        EXPECT_LE(seconds, 10.0) << *said;
    }
}

// A quit right after a stop, while the disk holds the tracks' writes for 14 s: what still waits in
// memory is handed to the disk helper, which outlives the process, and once the disk takes writes
// each track holds the whole recording, with a header that states all of it.
TEST_F(CaptureWithServerOnAFuseFolder, TheQuitHandsTheTracksLastSecondsToTheDiskHelper)
{
    CaptureOnAFuseFolder capture;
    if (!capture.folder.available()) SKIP_UNLESS_CI(capture.folder.reason());
    AudioCaptureService& service = *capture.service;
    platform::LogCapture log;

    const auto started = std::chrono::steady_clock::now();
    service.startCapture(capture.id);
    ASSERT_TRUE(waitForEvents([&] { return service.recordedSoFar() >= 0.5; }, 10s));
    capture.folder.holdWrites();
    const auto heldAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitForEvents([&] { return std::chrono::steady_clock::now() - heldAt >= 2s; }, 10s));
    const auto pressed = std::chrono::steady_clock::now();
    bool ended = false;
    service.stopCapture(100ms, [&](double) { ended = true; });
    EXPECT_FALSE(service.finishSyncs(std::chrono::steady_clock::now() + 500ms));
    const std::vector<std::string> lines = log.messages();
    std::this_thread::sleep_until(heldAt + 14s);
    capture.folder.takeWrites();
    ASSERT_TRUE(waitForEvents([&] { return ended; }, 30s));

    const double pressToStop = std::chrono::duration<double>(pressed - started).count();
    for (const char* track : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(track);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& line) {
                                   return line.find(std::string(" s of ") + track) != std::string::npos
                                          && line.find("handed to the disk helper") != std::string::npos;
                               }),
                  lines.end())
            << "the quit does not say that the helper has the track's last seconds";
        // The helper writes once the disk lets it, on its own time.
        recordingtest::WavContents wav;
        const bool whole = waitForEvents(
            [&] {
                wav = readWav(capture.source(track));
                return wav.fileSize == 44u + wav.dataSize && double(wav.samples.size()) / 16000.0 >= pressToStop - 0.2;
            },
            30s);
        recordingtest::expectRecordingFormat(wav);
        EXPECT_TRUE(whole) << "the track holds " << double(wav.samples.size()) / 16000.0 << " s of " << pressToStop;
        EXPECT_LE(double(wav.samples.size()) / 16000.0, pressToStop + 0.2);
        EXPECT_NEAR(heldToneAmplitude(wav.samples, std::string(track) == "mic.wav" ? 440 : 1000, wav.samples.size() - 16000),
                    std::string(track) == "mic.wav" ? 0.5 : 0.3, 0.05)
            << "the last second is not what was heard";
    }
}

namespace {

// The microphone, whose start stops the test's sound server (SIGSTOP) as soon as it has found the
// source: the stream then opens against a server that does not answer.
class MicrophoneThatStopsTheServer final : public SourceRecorder {
public:
    explicit MicrophoneThatStopsTheServer(testsupport::PulseAudioDaemon& daemon)
        : SourceRecorder("MicrophoneThatStopsTheServer", false), daemon_(daemon) {}
    void start(const std::filesystem::path& url, LevelHandler levelHandler, SamplesHandler samplesHandler) override
    {
        begin(url, std::move(levelHandler), std::move(samplesHandler), [this] {
            const std::optional<platform::AudioSourceInfo> source = platform::defaultInputSource();
            if (!source) throw std::runtime_error("no microphone on the test's sound server");
            opener_ = pid_t(::syscall(SYS_gettid));
            daemon_.freeze();
            return *source;
        });
    }
    // Once the server is stopped: the thread that opens the stream waits for it (in a futex, as every
    // wait of the sound-server library does).
    bool openingWaits() const
    {
        const pid_t thread = opener_.load();
        if (thread == 0) return false;
        const std::string call = testsupport::readFile("/proc/self/task/" + std::to_string(thread) + "/syscall");
        return call.starts_with(std::to_string(SYS_futex) + " ");
    }

private:
    testsupport::PulseAudioDaemon& daemon_;
    std::atomic<pid_t> opener_{0};
};

} // namespace

// A stop pressed while the microphone's stream opens, on a sound server that hangs at that moment:
// the window's thread does not wait for the server, and the stop completes once it answers again. The
// microphone's track ends at the stop press, not where the open ended: silence stands for the time
// from the start, as the stream heard nothing of it, and nothing it heard after the press is in it.
TEST(CaptureServiceWithServer, AStopWhileTheStreamOpensDoesNotWaitForAHungSoundServer)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI(daemon.reason());
    testsupport::TempDir dir;
    MeetingStorage storage(dir.path());
    auto owned = std::make_unique<MicrophoneThatStopsTheServer>(daemon);
    MicrophoneThatStopsTheServer& microphone = *owned;
    AudioCaptureService service(AudioCaptureService::Collaborators{
        std::make_shared<FakeSink>(), std::move(owned), nullptr, &storage, {}, [] { return false; }});
    testsupport::SignalFeeder voice("micfeed", recordingtest::tone(440, 0.5f));
    const Uuid id = Uuid::random();
    const auto started = std::chrono::steady_clock::now();
    service.startCapture(id);
    ASSERT_TRUE(waitForEvents([&] { return microphone.openingWaits(); }, 30s)) << "the stream's opening never began";

    // Should the stop wait for the server after all, the server answers again at last: the test then
    // fails on what it saw instead of hanging.
    testsupport::AtLast atLast(20s, [&] { daemon.thaw(); });
    std::optional<double> ended;
    waitForEvents([] { return false; }, 1s); // the meeting runs a moment while the stream opens
    const auto pressed = std::chrono::steady_clock::now();
    service.stopCapture(100ms, [&](double seconds) { ended = seconds; });
    EXPECT_FALSE(atLast.fired()) << "the stop waited for the hung sound server";
    EXPECT_TRUE(service.isEnding());
    atLast.cancel();
    // The server answers well after the press: the stream opens then, and hears the tone at once.
    std::this_thread::sleep_for(2s);
    daemon.thaw();
    ASSERT_TRUE(waitForEvents([&] { return ended.has_value(); }, 60s)) << "the stop never completed";
    EXPECT_EQ(service.stateKind(), Kind::stopped);

    const auto wav = readWav(storage.audioDirectory(id) / "mic.wav");
    recordingtest::expectRecordingFormat(wav);
    EXPECT_NEAR(double(wav.samples.size()) / 16000.0, std::chrono::duration<double>(pressed - started).count(), 0.2)
        << "the track does not end at the stop press";
    EXPECT_LT(recordingtest::loudestToneAmplitude(wav.samples, 440), 0.05) << "what the stream heard after the stop is in it";
}
