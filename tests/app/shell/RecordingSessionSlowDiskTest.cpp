// A recording's stop and the next start with the real recorders, on a sound server of the test's own
// and a data folder whose every sync takes three seconds. The stop comes while the microphone track
// is synced, which this disk holds the file for: the recorders cannot complete the files before that
// sync ends. Nothing heard after the stop may reach either track meanwhile, and a start pressed
// meanwhile records from its press.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/services/recording/MicrophoneRecorder.h"
#include "app/services/recording/SystemAudioRecorder.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/audio/AudioCapture.h"
#include "platform/audio/SoundSources.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/app/shell/RealRecorders.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"

using namespace shelltest;

namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsFromTo(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// What the test plays into the speakers and the microphone: a tone whose pitch and loudness change
// from the moment they are set (once the few blocks the sound server holds have played).
class PlayedTone {
public:
    PlayedTone() {
        for (const char* sink : {"micfeed", "speakers"})
            feeders_.push_back(std::make_unique<testsupport::SignalFeeder>(sink, [this](long n) {
                return amplitude_.load() * float(std::sin(2 * std::numbers::pi * hz_.load() * double(n) / 16000.0));
            }));
    }
    bool playing() const {
        return std::all_of(feeders_.begin(), feeders_.end(), [](const auto& f) { return recordingtest::waitUntilPlaying(*f); });
    }
    void set(double hz, float amplitude) {
        hz_ = hz;
        amplitude_ = amplitude;
    }

private:
    std::atomic<double> hz_{440};
    std::atomic<float> amplitude_{0.5f};
    std::vector<std::unique_ptr<testsupport::SignalFeeder>> feeders_;
};

// A plain stream of the sound server, as any program opens one: what the server delivers from the
// moment it is asked, the measure of its own start.
class PlainStream {
public:
    explicit PlainStream(std::optional<platform::AudioSourceInfo> source) {
        platform::AudioCapture::Options options;
        options.sourceIndex = source ? std::optional(source->index) : std::nullopt;
        options.sampleRate = 16000;
        capture_.start(options, [this](std::span<const float> s) {
            std::lock_guard lock(mutex_);
            samples_.insert(samples_.end(), s.begin(), s.end());
        });
    }
    double seconds() {
        std::lock_guard lock(mutex_);
        return double(samples_.size()) / 16000.0;
    }
    std::size_t frames() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<float> samplesFrom(std::size_t from) {
        std::lock_guard lock(mutex_);
        return {samples_.begin() + long(std::min(from, samples_.size())), samples_.end()};
    }
    std::vector<float> stop() {
        capture_.stop();
        return samples_;
    }

private:
    platform::AudioCapture capture_;
    std::mutex mutex_;
    std::vector<float> samples_;
};

// Whether the tenth of a second at `at` holds the tone of `hz`, at least half as loud as played.
bool tenthHoldsTone(const std::vector<float>& samples, std::size_t at, double hz) {
    return recordingtest::toneAmplitude({samples.begin() + long(at), samples.begin() + long(at + 1600)}, hz) > 0.25;
}

// Tenths of a second that hold the tone of `hz`.
double secondsOfTone(const std::vector<float>& samples, double hz) {
    int tenths = 0;
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) tenths += tenthHoldsTone(samples, at, hz);
    return tenths / 10.0;
}

// The same, counted as a stream hears it from the moment this is made, looking at each tenth once.
class ToneHeard {
public:
    ToneHeard(PlainStream& stream, double hz) : stream_(stream), hz_(hz), next_(stream.frames()) {}
    double seconds() {
        const std::vector<float> fresh = stream_.samplesFrom(next_);
        std::size_t at = 0;
        for (; at + 1600 <= fresh.size(); at += 1600) tenths_ += tenthHoldsTone(fresh, at, hz_);
        next_ += at;
        return tenths_ / 10.0;
    }

private:
    PlainStream& stream_;
    const double hz_;
    std::size_t next_;
    int tenths_ = 0;
};

// A plain stream opened at a press, beside the program's start: on a thread of its own, it finds its
// source and opens, as the recorders do. What a start could hear from its press, on this machine as
// busy as it is now.
class StreamOpenedAtThePress {
public:
    explicit StreamOpenedAtThePress(std::optional<platform::AudioSourceInfo> (*find)())
        : opening_([this, find] {
              try {
                  stream_.emplace(find());
              } catch (const std::exception& error) {
                  failure_ = error.what();
              }
          }) {}
    ~StreamOpenedAtThePress() {
        if (opening_.joinable()) opening_.join();
    }
    // What it heard, or why it could not open.
    std::variant<std::vector<float>, std::string> stop() {
        opening_.join();
        if (!stream_) return failure_;
        return stream_->stop();
    }

private:
    std::optional<PlainStream> stream_;
    std::string failure_;
    std::thread opening_;
};

// The loudest the tone of `hz` is in any tenth of a second.
double loudestTenthOfTone(const std::vector<float>& samples, double hz) {
    double loudest = 0;
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600)
        loudest = std::max(loudest, recordingtest::toneAmplitude({samples.begin() + long(at), samples.begin() + long(at + 1600)}, hz));
    return loudest;
}

// The program over a data folder on `slow` (else on the test's own folder of a plain disk), with the
// real recorders of the default microphone and of what the computer plays.
struct RealRecordersProgram {
    explicit RealRecordersProgram(const testsupport::FuseHangingFolder* slow) : slow(slow) {
        if (slow) h.options.applicationSupport = slow->folder();
        h.options.captureFactory = realRecordersHearingNothing();
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
    }

    std::filesystem::path track(const Uuid& id, const char* name) const {
        return h.services->storage().audioDirectoryPath(id) / name;
    }
    // Waits until the microphone track of the meeting's recording is being synced, right as that
    // sync begins: this disk holds the file for the three seconds it takes.
    bool micSyncBegins(const Uuid& id) const {
        const auto mic = slow->source() / std::filesystem::relative(track(id, "mic.wav"), slow->folder());
        return waitForEvents([&] { return slow->lastSyncBegun() == mic && slow->isSyncing(mic); }, 60s);
    }
    // The stopped meeting once its capture has ended and its file says so.
    std::optional<Meeting> ended(MeetingListViewModel& vm, const Uuid& id) {
        if (!waitForEvents([&] { return !vm.isBusy(id); }, 60s)) return std::nullopt;
        const auto meeting = h.onDiskAfterStop(id, 60s);
        if (!meeting || !meeting->micAudioPath || !meeting->systemAudioPath) return std::nullopt;
        return meeting;
    }

    const testsupport::FuseHangingFolder* slow;
    ShellHarness h;
};

class RecordingSessionSlowDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
        if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
        played.emplace();
        ASSERT_TRUE(played->playing());
        program.emplace(&slow);
    }
    void TearDown() override {
        program.reset();
        played.reset();
    }

    // A recording that `vm` stops right as its microphone track's sync begins, after which the tone
    // of `hz` is played at `amplitude`: its meeting, and how long it ran from the press to the stop.
    struct HeldStop {
        Uuid id;
        double pressedSeconds = 0;
        SteadyClock::time_point stopped;
    };
    std::optional<HeldStop> recordAndStopDuringAMicSync(MeetingListViewModel& vm, const std::string& title, double hz,
                                                        float amplitude) {
        const auto pressed = SteadyClock::now();
        vm.startRecording(title);
        if (!vm.isRecording()) return std::nullopt;
        const Uuid id = *vm.currentMeetingID();
        if (!program->micSyncBegins(id)) return std::nullopt;
        const auto stopped = SteadyClock::now();
        vm.stopRecording();
        played->set(hz, amplitude);
        return HeldStop{id, secondsFromTo(pressed, stopped), stopped};
    }

    testsupport::PulseAudioDaemon daemon;
    testsupport::FuseHangingFolder slow{testsupport::toolPath("hung_folder"), 3s};
    std::optional<PlayedTone> played;
    std::optional<RealRecordersProgram> program;
};

} // namespace

// A marker tone played right after the stop, while the microphone's file is held by its sync: none
// of it is on either track, both tracks end at the stop, and the meeting is as long as they are.
TEST_F(RecordingSessionSlowDisk, NothingHeardAfterTheStopReachesATrackWhileTheFilesAreCompleted) {
    MeetingListViewModel vm(*program->h.services);
    const auto stop = recordAndStopDuringAMicSync(vm, "Bis zum Stopp", 1000, 0.5f);
    ASSERT_TRUE(stop) << "no recording stopped during a sync of its microphone track";
    const Uuid id = stop->id;
    EXPECT_TRUE(vm.captureService()->isEnding()) << "the disk did not hold the last writes: no test of the stop";

    const auto meeting = program->ended(vm, id);
    ASSERT_TRUE(meeting) << "the stop never ended";
    const double held = stop->pressedSeconds;
    std::vector<double> lengths;
    for (const auto& file : {*meeting->micAudioPath, *meeting->systemAudioPath}) {
        SCOPED_TRACE(file);
        const auto wav = recordingtest::readWav(file);
        const double length = double(wav.samples.size()) / 16000.0;
        lengths.push_back(length);
        EXPECT_GT(secondsOfTone(wav.samples, 440), held - 2.0) << "the sound before the stop is on the track";
        EXPECT_LT(loudestTenthOfTone(wav.samples, 1000), 0.05) << "sound played after the stop is on the track";
        EXPECT_LE(length, held + 0.2) << "the track went on after the stop, pressed after " << held << " s";
        std::printf("%s: %.2f s long, pressed %.2f s, the marker after the stop at %.3f at most\n",
                    std::filesystem::path(file).filename().c_str(), length, held, loudestTenthOfTone(wav.samples, 1000));
    }
    EXPECT_LT(std::abs(lengths[0] - lengths[1]), 0.3) << "one track recorded on after the other was cut";
    EXPECT_NEAR(vm.findMeeting(id)->duration, std::max(lengths[0], lengths[1]), 0.01) << "the meeting's length";
    EXPECT_NEAR(meeting->duration, std::max(lengths[0], lengths[1]), 0.01) << "the length in the meeting's file";
}

// Half a second after a stop whose files the disk still holds, a start: the new tracks hold what
// was played from its press on as a plain stream of the sound server, opened at the press, hears it.
// The stop's tracks hold none of it.
TEST_F(RecordingSessionSlowDisk, AStartRightAfterAStopRecordsFromItsPressWhileTheStopsFilesAreCompleted) {
    MeetingListViewModel vm(*program->h.services);
    const auto stop = recordAndStopDuringAMicSync(vm, "Erste", 440, 0.0f);
    ASSERT_TRUE(stop) << "no recording stopped during a sync of its microphone track";
    const Uuid first = stop->id;
    waitForEvents([] { return false; }, 500ms); // the person's half second
    ASSERT_TRUE(vm.captureService()->isEnding()) << "the stop's files were complete before the start: no test of it";

    played->set(660, 0.5f);
    const auto pressed = SteadyClock::now();
    PlainStream micReference(platform::defaultInputSource());
    PlainStream systemReference(platform::defaultOutputMonitor());
    vm.startRecording("Gleich danach");
    const double startSeconds = secondsFromTo(pressed, SteadyClock::now());
    EXPECT_TRUE(vm.isRecording()) << "the start waited for the last stop's recorders";
    ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 60s));
    const Uuid second = *vm.currentMeetingID();
    // Recorded through the rest of the stop's ending, and a while after it.
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(first) && micReference.seconds() >= 3.5; }, 60s));
    vm.stopRecording();
    const std::vector<float> heard[] = {micReference.stop(), systemReference.stop()};
    const auto meeting = program->ended(vm, second);
    ASSERT_TRUE(meeting) << "the second stop never ended";
    const auto before = program->ended(vm, first);
    ASSERT_TRUE(before) << "the first stop never ended";
    std::printf("the start returned after %.3f s, %.2f s after the stop\n", startSeconds, secondsFromTo(stop->stopped, pressed));

    const std::string tracks[] = {*meeting->micAudioPath, *meeting->systemAudioPath};
    const std::string earlier[] = {*before->micAudioPath, *before->systemAudioPath};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(tracks[i]);
        const auto wav = recordingtest::readWav(tracks[i]);
        const double recorded = secondsOfTone(wav.samples, 660);
        const double reference = secondsOfTone(heard[i], 660);
        EXPECT_GT(reference, 3.0) << "the plain stream heard what was played";
        EXPECT_GE(recorded, reference - 0.3) << "the track misses the first seconds after the press";
        EXPECT_LT(loudestTenthOfTone(recordingtest::readWav(earlier[i]).samples, 660), 0.05) << "the stop's track holds the next start's sound";
        std::printf("%s: %.2f s long, %.1f s of the sound from the press; a plain stream opened at the press: "
                    "%.2f s long, %.1f s of it\n",
                    std::filesystem::path(tracks[i]).filename().c_str(), double(wav.samples.size()) / 16000.0, recorded,
                    double(heard[i].size()) / 16000.0, reference);
    }
}

namespace {

// The program with the real recorders over a data folder whose syncs take three seconds, or over a
// plain one.
class StartSoonAfterAStop : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
        if (GetParam()) {
            slow.emplace(testsupport::toolPath("hung_folder"), 3s);
            if (!slow->available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow->reason());
        }
        played.emplace();
        ASSERT_TRUE(played->playing());
        program.emplace(slow ? &*slow : nullptr);
    }
    void TearDown() override {
        program.reset();
        played.reset();
    }

    testsupport::PulseAudioDaemon daemon;
    std::optional<testsupport::FuseHangingFolder> slow;
    std::optional<PlayedTone> played;
    std::optional<RealRecordersProgram> program;
};

std::string folderName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "SlowFolder" : "PlainFolder"; }

} // namespace

// A press of the record key soon after a stop, or after a stop and the stopped meeting's "Löschen",
// with a marker played from the press on until plain streams of the sound server, open all along,
// heard three seconds of it: both new tracks hold the whole marker (as much of it as a plain stream
// opened at the press hears), and the stopped meeting's tracks none of it. The press goes the
// window's road; on the slow folder the stop comes as the microphone track's sync begins, so the last
// recording's files are still completed and synced while the next one starts.
TEST_P(StartSoonAfterAStop, TheMarkerPlayedAtThePressLiesWholeInBothTracks) {
    MeetingListViewModel vm(*program->h.services);
    const struct {
        const char* name;
        bool deleteStopped;
        std::chrono::milliseconds pressAfter; // after the stop, or after the delete
    } cases[] = {
        {"0.5 s after a delete", true, 500ms},
        {"1.2 s after a delete", true, 1200ms},
        {"1.5 s after a stop", false, 1500ms},
    };
    constexpr double marker = 1000, background = 440;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        played->set(background, 0.5f);
        vm.toggleRecording();
        ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 60s)) << "the first recording did not start";
        const Uuid first = *vm.currentMeetingID();
        // On the slow folder the stop comes while the first round of the recording's syncs is at the
        // folders above its own: the delete's syncs and those of the stop follow them.
        if (slow) {
            const auto audioFolder = slow->source() / "Parlora" / "Audio";
            ASSERT_TRUE(waitForEvents([&] { return slow->isSyncing(audioFolder); }, 60s)) << "the recordings' folder was never synced";
        } else {
            ASSERT_TRUE(waitForEvents([&] { return vm.captureService()->recordedSoFar() >= 1.5; }, 60s));
        }
        PlainStream micReference(platform::defaultInputSource());
        PlainStream systemReference(platform::defaultOutputMonitor());
        vm.toggleRecording();
        ASSERT_TRUE(waitForEvents([&] { return !vm.isRecording(); }, 60s)) << "the first recording did not stop";
        played->set(background, 0.0f);
        waitForEvents([] { return false; }, 500ms); // the person finds "Löschen"
        if (c.deleteStopped) {
            vm.deleteMeeting(first);
            waitForEvents([] { return false; }, c.pressAfter);
        } else {
            waitForEvents([] { return false; }, c.pressAfter - 500ms);
        }

        played->set(marker, 0.5f);
        ToneHeard micMarker(micReference, marker), systemMarker(systemReference, marker);
        const auto pressed = SteadyClock::now();
        StreamOpenedAtThePress micAtThePress(platform::defaultInputSource);
        StreamOpenedAtThePress systemAtThePress(platform::defaultOutputMonitor);
        vm.toggleRecording();
        ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 60s)) << "the press did not start a recording";
        std::printf("%s: recording %.3f s after the press\n", c.name, secondsFromTo(pressed, SteadyClock::now()));
        const Uuid second = *vm.currentMeetingID();
        ASSERT_NE(second, first);
        // The marker plays until both streams open all along have heard three seconds of it: a feeder
        // held up on a busy machine plays it for longer.
        ASSERT_TRUE(waitForEvents([&] { return micMarker.seconds() >= 3.0 && systemMarker.seconds() >= 3.0; }, 60s))
            << "the plain streams never heard three seconds of the marker";
        played->set(background, 0.5f);
        const double markerEnd = micReference.seconds();
        ASSERT_TRUE(waitForEvents([&] { return micReference.seconds() >= markerEnd + 1.5; }, 60s));
        vm.toggleRecording();
        ASSERT_TRUE(waitForEvents([&] { return !vm.isRecording(); }, 60s)) << "the second recording did not stop";
        const std::vector<float> heard[] = {micReference.stop(), systemReference.stop()};
        const std::variant<std::vector<float>, std::string> heardFromThePress[] = {micAtThePress.stop(),
                                                                                   systemAtThePress.stop()};
        const auto meeting = program->ended(vm, second);
        ASSERT_TRUE(meeting) << "the second stop never ended";
        std::optional<Meeting> before;
        if (!c.deleteStopped) {
            before = program->ended(vm, first);
            ASSERT_TRUE(before) << "the first stop never ended";
        } else {
            ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(first); }, 60s));
        }

        const std::string tracks[] = {*meeting->micAudioPath, *meeting->systemAudioPath};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(tracks[i]);
            const auto* fromThePress = std::get_if<std::vector<float>>(&heardFromThePress[i]);
            ASSERT_TRUE(fromThePress) << "a plain stream could not open at the press: " << std::get<std::string>(heardFromThePress[i]);
            const auto wav = recordingtest::readWav(tracks[i]);
            const double recorded = secondsOfTone(wav.samples, marker);
            const double reference = secondsOfTone(heard[i], marker);
            const double openedAtThePress = secondsOfTone(*fromThePress, marker);
            // Less only what the server handed one stream a moment before the other: the stream opened
            // at the press took as long to open as the server takes now. A start that waits for the
            // disk misses a second and more.
            EXPECT_GE(recorded, openedAtThePress - 0.3) << "the track misses the start of the marker played at the press";
            std::printf("%s, %s: %.2f s long, %.1f s of the marker; a plain stream open all along heard %.1f s of it, "
                        "one opened at the press %.1f s\n",
                        c.name, std::filesystem::path(tracks[i]).filename().c_str(),
                        double(wav.samples.size()) / 16000.0, recorded, reference, openedAtThePress);
            if (before) {
                const std::string earlier = i == 0 ? *before->micAudioPath : *before->systemAudioPath;
                EXPECT_LT(loudestTenthOfTone(recordingtest::readWav(earlier).samples, marker), 0.05)
                    << "the stopped recording's track holds the next one's marker";
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, StartSoonAfterAStop, ::testing::Bool(), folderName);

// A recordings folder that takes nothing, found once the streams are open: the press records at once,
// and the recording is given up as soon as the recorders learn that its folder cannot be made. The
// meeting and the banner say why, the floating panels close, nothing is left in the folder, and the
// next press records again once the folder takes files.
TEST(RecordingSessionGivenUp, AFolderThatRefusesTheTracksEndsTheStartOnceTheRecordersKnow) {
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    RealRecordersProgram program(nullptr);
    MeetingListViewModel vm(*program.h.services);
    const std::filesystem::path audio = program.h.services->storage().subdirectory("Audio");
    std::optional<testsupport::ReadOnlyFolder> refusing(std::in_place, audio);
    if (!refusing->available()) SKIP_UNLESS_CI(refusing->reason());
    const std::string reason = refusing->readOnlyDisk()
        ? "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist schreibgeschützt. "
          "Hebe den Schreibschutz auf und starte sie dann erneut."
        : "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht schreiben. Prüfe seine "
          "Rechte und starte sie dann erneut.";

    vm.toggleRecording();
    ASSERT_TRUE(waitForEvents([&] { return !vm.meetings().empty() && vm.meetings().front().status == MeetingStatus::failed; }, 30s))
        << "the start was not given up";
    const Meeting meeting = vm.meetings().front();
    EXPECT_FALSE(vm.isRecording());
    EXPECT_EQ(meeting.errorMessage, reason);
    EXPECT_FALSE(meeting.micAudioPath) << "the meeting names a track that was never made";
    EXPECT_EQ(vm.lastError(), reason);
    EXPECT_FALSE(program.h.services->recordings().isRecording());
    EXPECT_FALSE(vm.agent()->isRunning());
    const auto& calls = program.h.panels.calls;
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "closeRecorder"), std::count(calls.begin(), calls.end(), "showRecorder"))
        << "the floating recorder stayed";
    const auto onDisk = program.h.onDiskAfterStop(meeting.id, 30s);
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->status, MeetingStatus::failed);
    EXPECT_EQ(onDisk->errorMessage, reason);
    EXPECT_TRUE(waitForEvents([&] { return std::filesystem::is_empty(audio); }, 30s)) << "the start left something behind";

    refusing.reset();
    vm.toggleRecording();
    ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 30s));
    const Uuid next = *vm.currentMeetingID();
    ASSERT_TRUE(waitForEvents([&] { return vm.captureService()->recordedSoFar() >= 0.5; }, 30s));
    vm.toggleRecording();
    const auto recorded = program.ended(vm, next);
    ASSERT_TRUE(recorded) << "the next recording did not end";
    EXPECT_GT(double(recordingtest::readWav(*recorded->micAudioPath).samples.size()) / 16000.0, 0.2);
}

namespace {

// The capture the application makes, with the real recorders, each keeping `backlog` of audio in
// memory for a disk that holds its file.
AppServices::CaptureFactory realRecordersKeeping(std::chrono::milliseconds backlog) {
    return [backlog](const MeetingStorage& storage, StreamingTranscriber::Backend backend) {
        AudioCaptureService::Collaborators c;
        backend.transcribe = [](const std::vector<float>&, const auralex::DecodingOptions&) {
            return std::optional(std::vector<auralex::TranscriptionResult>{});
        };
        c.streaming = std::make_shared<StreamingTranscriber>(std::string("de"), std::move(backend));
        c.storage = &storage;
        auto mic = std::make_unique<MicrophoneRecorder>();
        auto system = std::make_unique<SystemAudioRecorder>();
        mic->setBacklogLimit(backlog);
        system->setBacklogLimit(backlog);
        c.micRecorder = std::move(mic);
        c.systemRecorder = std::move(system);
        return std::make_unique<AudioCaptureService>(std::move(c));
    };
}

} // namespace

// A recordings folder that answers nothing from before the press until after the stop, with a second of
// audio kept in memory for it: each track loses what came after that second until the stop, silence in
// its place. The stopped meeting says how many seconds of which track are missing, in its file (and so
// on its screen), and its tracks keep the time from the press to the stop.
TEST(RecordingSessionHeldPastTheBacklog, TheMeetingSaysHowManySecondsOfWhichTrackAreMissing) {
    shelltest::PlayingSoundServer server;
    if (!server.available()) SKIP_UNLESS_CI("no PulseAudio daemon: " << server.reason());
    testsupport::FuseHangingFolder folder(testsupport::toolPath("hung_folder"), 0ms);
    if (!folder.available()) SKIP_UNLESS_CI("no FUSE test folder: " << folder.reason());
    ShellHarness h;
    h.options.applicationSupport = folder.folder();
    h.options.captureFactory = realRecordersKeeping(1s);
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    MeetingListViewModel vm(*h.services);

    folder.hold();
    testsupport::LetGoAtLast watchdog(folder, 60s);
    const auto pressed = SteadyClock::now();
    vm.toggleRecording();
    ASSERT_TRUE(waitForEvents([&] { return vm.isRecording(); }, 30s));
    const Uuid id = *vm.currentMeetingID();
    waitForEvents([&] { return SteadyClock::now() >= pressed + 4s; }, 20s);
    vm.toggleRecording();
    const double recorded = secondsFromTo(pressed, SteadyClock::now());
    waitForEvents([] { return false; }, 1s);
    ASSERT_FALSE(watchdog.fired()) << "the window's thread waited for the folder";
    folder.letGo();

    std::optional<Meeting> stopped;
    waitForEvents([&] {
        stopped = h.onDisk(id);
        return stopped && stopped->status != MeetingStatus::recording && stopped->status != MeetingStatus::transcribing
               && !vm.isBusy(id);
    }, 60s);
    ASSERT_TRUE(stopped && stopped->micLostSeconds && stopped->systemLostSeconds)
        << (stopped ? MeetingJson::encode(*stopped) : "no meeting on the disk");
    for (const auto& [lost, path] : {std::pair{*stopped->micLostSeconds, stopped->micAudioPath},
                                     std::pair{*stopped->systemLostSeconds, stopped->systemAudioPath}}) {
        SCOPED_TRACE(path.value_or("no track"));
        // Held for all of the recording, a second of it kept.
        EXPECT_GT(lost, recorded - 1.0 - 1.0);
        EXPECT_LT(lost, recorded - 1.0 + 0.2);
        ASSERT_TRUE(path);
        EXPECT_NEAR(double(recordingtest::readWav(*path).samples.size()) / 16000.0, recorded, 0.3)
            << "the silence in place of what was lost does not keep the time";
    }
    const std::string said = stopped->errorMessage.value_or("");
    EXPECT_EQ(said.rfind("Aufnahme: In der Mikrofon-Spur fehlen ", 0), 0u) << said;
    EXPECT_NE(said.find(" Sekunden, in der System-Audio-Spur "), std::string::npos) << said;
    EXPECT_NE(said.find("Der Datenträger hat die Aufnahme länger aufgehalten, als der Arbeitsspeicher sie halten "
                        "konnte: An ihrer Stelle steht Stille."),
              std::string::npos)
        << said;
}
