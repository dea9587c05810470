// A recording's tracks reach the disk while they are recorded, and all of them at the stop: tested
// with real power cuts on a loop-mounted ext4 and xfs, and on a folder whose every sync takes seconds.
#include "app/services/recording/AudioCaptureService.h"

#include "app/model/MeetingStorage.h"
#include "app/services/recording/TrackSyncer.h"
#include "app/services/recording/TrackWriter.h"
#include "platform/foundation/DiskHelper.h"
#include "testing/ChildProcess.h"
#include "tests/app/services/recording/RampRecorder.h"
#include "tests/app/services/recording/RecordingTestSupport.h"
#include "tests/support/EndOfTheProgram.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/Polling.h"
#include "tests/support/PowerCutDisk.h"
#include "tests/support/SkipUnlessCI.h"

#include <QSignalSpy>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <optional>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace parlora;
using namespace std::chrono_literals;
using recordingtest::kRate;
using recordingtest::RampRecorder;
using recordingtest::rampFrames;
using testsupport::waitForEvents;

namespace {

// The capture service recording two ramp sources into a storage, as the application runs it.
struct Recording {
    explicit Recording(const std::filesystem::path& data) : storage(data), service(recordingtest::rampCapture(storage, mic, system)) {}
    std::filesystem::path track(const Uuid& id, const char* name) const { return storage.audioDirectoryPath(id) / name; }

    MeetingStorage storage;
    RampRecorder* mic = nullptr;
    RampRecorder* system = nullptr;
    std::unique_ptr<AudioCaptureService> service;
};

class PowerCut : public ::testing::TestWithParam<testsupport::DiskFormat> {
protected:
    void SetUp() override {
        if (!disk.available()) SKIP_UNLESS_CI("no disk whose power can be cut: " << disk.reason());
        recording = std::make_unique<Recording>(disk.folder());
    }
    // Cuts the power, lets the program end as a killed one would leave its files (closed, nothing more
    // reaching the disk), and mounts the disk again.
    void cutAndComeBack() {
        ASSERT_TRUE(disk.cut()) << disk.reason();
        recording.reset();
        ASSERT_TRUE(disk.comeBack()) << disk.reason();
    }

    testsupport::PowerCutDisk disk{GetParam()};
    std::unique_ptr<Recording> recording;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(EachFileSystem, PowerCut, ::testing::ValuesIn(testsupport::kDiskFormats),
                         [](const auto& info) { return std::string(testsupport::toString(info.param)); });

// Cut in the middle of a recording: each track keeps all but its last two seconds.
TEST_P(PowerCut, DuringARecordingEachTrackKeepsAllButTheLastTwoSeconds)
{
    const Uuid id = Uuid::random();
    recording->service->startCapture(id);
    ASSERT_TRUE(waitForEvents([&] { return recording->mic->delivered() >= 5 * kRate && recording->system->delivered() >= 5 * kRate; }));
    const std::uint64_t micWritten = recording->mic->delivered();
    const std::uint64_t systemWritten = recording->system->delivered();
    cutAndComeBack();

    const struct {
        const char* name;
        std::uint64_t written;
    } tracks[] = {{"mic.wav", micWritten}, {"system.wav", systemWritten}};
    for (const auto& track : tracks) {
        SCOPED_TRACE(track.name);
        const std::size_t kept = rampFrames(Recording(disk.folder()).track(id, track.name));
        EXPECT_GE(kept + 2 * kRate, track.written) << "kept " << kept << " of " << track.written << " frames";
        EXPECT_LE(kept, track.written);
    }
}

// Cut a second after the stop: the tracks keep every frame, and the meeting file has the status it
// was given last, after the tracks were on the disk.
TEST_P(PowerCut, ASecondAfterTheStopEverythingIsKept)
{
    Meeting meeting = Meeting::startingNow("Stromausfall");
    ASSERT_TRUE(recording->storage.save(meeting));
    QSignalSpy synced(recording->service.get(), &AudioCaptureService::recordingSynced);
    recording->service->startCapture(meeting.id);
    ASSERT_TRUE(waitForEvents([&] { return recording->mic->delivered() >= 3 * kRate; }));
    recording->service->stopCapture();
    const auto stopped = std::chrono::steady_clock::now();
    const std::uint64_t micWritten = recording->mic->delivered();
    const std::uint64_t systemWritten = recording->system->delivered();
    ASSERT_TRUE(waitForEvents([&] { return synced.count() == 1; }, 900ms)) << "the stop's sync is not done";
    EXPECT_EQ(synced.at(0).at(0).value<Uuid>(), meeting.id);
    // As the application goes on: the recording ended, and its processing failed at once.
    for (const MeetingStatus status : {MeetingStatus::transcribing, MeetingStatus::failed}) {
        meeting.status = status;
        ASSERT_TRUE(recording->storage.save(meeting));
    }
    std::this_thread::sleep_until(stopped + 1s);
    cutAndComeBack();

    const Recording after(disk.folder());
    EXPECT_EQ(rampFrames(after.track(meeting.id, "mic.wav")), micWritten);
    EXPECT_EQ(rampFrames(after.track(meeting.id, "system.wav")), systemWritten);
    const auto meetings = after.storage.loadAll();
    ASSERT_EQ(meetings.size(), 1u);
    EXPECT_EQ(meetings[0].status, MeetingStatus::failed);
}

// Cut as soon as the recording's folder was made and its first sync done: the folder and its two
// tracks are there afterwards. On ext4 (with or without fast commits) and xfs a track's own sync
// carries its new folders to the disk as well; the folder syncs are for file systems that keep the
// two apart, which none of these shows.
TEST_P(PowerCut, RightAfterTheMeetingsFolderWasMadeItIsThere)
{
    QSignalSpy synced(recording->service.get(), &AudioCaptureService::tracksSynced);
    const Uuid id = Uuid::random();
    recording->service->startCapture(id);
    // Waited for no longer than the first round may take on a loaded machine: the folder must not
    // wait for the file system's own commit, seconds later.
    const bool roundDone = waitForEvents([&] { return synced.count() > 0; }, 2s);
    cutAndComeBack();

    EXPECT_TRUE(roundDone) << "no sync within two seconds of the start";
    const Recording after(disk.folder());
    EXPECT_TRUE(std::filesystem::is_directory(after.storage.audioDirectoryPath(id)));
    for (const char* name : {"mic.wav", "system.wav"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::filesystem::is_regular_file(after.track(id, name)));
        rampFrames(after.track(id, name));
    }
}

// A folder whose every sync takes three seconds (a slow USB stick, a network share): the tracks are
// synced while recording all the same, every frame is kept in order and without a gap, and the
// window's thread goes on meanwhile. The stop's sync is said once it is done. The stop comes as the
// microphone track's sync begins: this disk holds a file while it syncs it, so the recorder's last
// write waits for that one sync, and for no sync begun after the stop; the window's thread waits for
// none of it.
TEST(SlowSync, EveryFrameIsKeptAndTheWindowGoesOn)
{
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    Recording recording(slow.folder());
    QSignalSpy synced(recording.service.get(), &AudioCaptureService::recordingSynced);
    QSignalSpy levels(recording.service.get(), &AudioCaptureService::micLevelChanged);

    // The window's thread: how long it was kept from its timer at most.
    QTimer tick;
    tick.setInterval(20);
    auto last = std::chrono::steady_clock::now();
    double longestTick = 0;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = std::chrono::steady_clock::now();
        longestTick = std::max(longestTick, std::chrono::duration<double>(now - last).count());
        last = now;
    });

    const Uuid id = Uuid::random();
    recording.service->startCapture(id);
    tick.start();
    last = std::chrono::steady_clock::now();
    // Past the first round (three folders, two tracks), as the next one begins.
    ASSERT_TRUE(waitForEvents([&] { return slow.syncsDone() >= 5 && slow.lastSyncBegun().filename() == "mic.wav"; }, 30s))
        << slow.syncsDone() << " syncs done";
    const int syncsWhileRecording = slow.syncsDone();
    const double longestTickWhileRecording = longestTick;
    const auto stopping = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> ended;
    recording.service->stopCapture(100ms, [&](double) { ended = std::chrono::steady_clock::now(); });
    const double stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    const bool endingOnItsOwn = recording.service->isEnding() && !ended;
    const int levelsWhileRecording = int(levels.count());
    ASSERT_TRUE(waitForEvents([&] { return ended.has_value(); }, 30s)) << "the stop never completed";
    const double endSeconds = std::chrono::duration<double>(*ended - stopping).count();
    EXPECT_EQ(recording.service->stateKind(), AudioCaptureService::StateKind::stopped);
    const std::uint64_t micWritten = recording.mic->delivered();
    const std::uint64_t systemWritten = recording.system->delivered();
    EXPECT_TRUE(synced.isEmpty()) << "the stop's sync cannot be done yet on this disk";
    ASSERT_TRUE(waitForEvents([&] { return synced.count() == 1; }, 30s));
    tick.stop();

    EXPECT_GE(syncsWhileRecording, 5) << "the folders and both tracks";
    EXPECT_GT(slow.syncsDone(), syncsWhileRecording) << "the stop synced the tracks once more";
    EXPECT_LT(longestTickWhileRecording, 1.0) << "the window's thread waited for the disk";
    EXPECT_TRUE(endingOnItsOwn) << "the recorders ended before the microphone's sync did";
    EXPECT_LT(stopSeconds, 1.0) << "the stop kept the window's thread while the recorders ended";
    EXPECT_LT(longestTick, 1.0) << "the window's thread waited for the disk after the stop";
    EXPECT_LT(endSeconds, 4.5) << "the recorders waited for a sync begun after the stop";
    EXPECT_GT(levelsWhileRecording, 20) << "the meter went on";
    EXPECT_EQ(rampFrames(recording.track(id, "mic.wav")), micWritten);
    EXPECT_EQ(rampFrames(recording.track(id, "system.wav")), systemWritten);
    EXPECT_TRUE(recording.service->errorMessage().isEmpty());
    // Where a sync locks the file against writes (FUSE does), a buffer waits for it on the delivery
    // thread; the sound server's ring keeps the frames meanwhile. Said, for the figures.
    std::printf("longest buffer: mic %.3f s, system %.3f s; stop %.3f s, recorders ended after %.3f s; longest UI "
                "tick while recording %.3f s, in all %.3f s\n",
                recording.mic->longestBuffer(), recording.system->longestBuffer(), stopSeconds, endSeconds,
                longestTickWhileRecording, longestTick);
}

namespace {

// A recording's folder made anew with its two tracks, a few bytes each; the tracks made.
std::vector<std::filesystem::path> twoTracksIn(const std::filesystem::path& folder)
{
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> tracks;
    for (const char* name : {"mic.wav", "system.wav"}) {
        std::FILE* file = std::fopen((folder / name).c_str(), "wb");
        if (!file) continue;
        std::fputs("audio", file);
        std::fclose(file);
        tracks.push_back(folder / name);
    }
    return tracks;
}

} // namespace

// Past the quit's deadline no sync of the tracks begins, the last round's neither; the one under way
// ends on its own. On this disk every sync begun would hold the end of the process for three seconds.
TEST(SlowSync, StoppedAtTheQuitNoTrackSyncBeginsAndTheOneUnderWayEndsAlone)
{
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const std::filesystem::path folder = slow.folder() / "meeting";
    const auto tracks = twoTracksIn(folder);
    ASSERT_EQ(tracks.size(), 2u);
    std::atomic<bool> finished = false;
    TrackSyncer syncer(tracks, {folder}, {.synced = {}, .failed = {}, .finished = [&] { finished = true; }}, 100ms);
    // Into the first round: the folder's sync done, the microphone track's under way.
    ASSERT_TRUE(waitForEvents([&] { return slow.isSyncing(slow.source() / "meeting" / "mic.wav"); }, 30s));
    const int begunAtTheQuit = slow.syncsBegun();
    syncer.stopSyncing();
    syncer.finish(); // a stop completed meanwhile asks for its last round: none comes
    ASSERT_TRUE(syncer.waitUntilDone(std::chrono::steady_clock::now() + 30s));
    EXPECT_TRUE(waitForEvents([&] { return finished.load(); }, 10s));
    EXPECT_EQ(slow.syncsBegun(), begunAtTheQuit) << "a sync began after the quit";
}

// From the quit on a sync of the tracks begins only where their syncs have been quick: on a disk that
// syncs in moments the stopped tracks' last round and their folder's sync still run, on one whose
// syncs take seconds none begins after the one under way, the last round's neither. A folder above the
// recording's, on a disk of slow syncs (the data folder, where the audio folder leads to another disk),
// is synced only in the first round and says nothing of how long the last one takes.
TEST(SlowSync, FromTheQuitOnTheTracksAreSyncedOnlyWhereSyncsWereQuick)
{
    const struct {
        const char* name;
        std::chrono::milliseconds sync;
        std::optional<std::chrono::milliseconds> folderAbove; // its syncs' time, where there is one
        bool lastRound;
    } cases[] = {{"syncs of a fiftieth of a second", 20ms, std::nullopt, true},
                 {"syncs of three seconds", 3s, std::nullopt, false},
                 {"syncs of a fiftieth of a second, the folder above on a disk of slow syncs", 20ms, 600ms, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), c.sync);
        if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
        const std::filesystem::path folder = slow.folder() / "meeting";
        const auto tracks = twoTracksIn(folder);
        ASSERT_EQ(tracks.size(), 2u);
        std::vector<std::filesystem::path> folders{folder};
        std::optional<testsupport::FuseHangingFolder> above;
        if (c.folderAbove) {
            above.emplace(testsupport::toolPath("hung_folder"), *c.folderAbove);
            ASSERT_TRUE(above->available()) << above->reason();
            folders.push_back(above->folder());
        }
        TrackSyncer syncer(tracks, folders, {}, 100ms);
        // Into the first round: the folder's sync done, the microphone track's under way.
        ASSERT_TRUE(waitForEvents([&] { return slow.isSyncing(slow.source() / "meeting" / "mic.wav"); }, 30s));
        const int begunAtTheQuit = slow.syncsBegun();
        syncer.syncOnlyQuickUntil(std::chrono::steady_clock::now() + 30s);
        syncer.finish(); // the recording's stop: its last round
        ASSERT_TRUE(syncer.waitUntilDone(std::chrono::steady_clock::now() + 30s));
        std::printf("%d syncs began after the quit\n", slow.syncsBegun() - begunAtTheQuit);
        if (c.lastRound)
            EXPECT_GE(slow.syncsBegun(), begunAtTheQuit + 3) << "both tracks and their folder in the last round";
        else
            EXPECT_EQ(slow.syncsBegun(), begunAtTheQuit) << "a sync began after the quit";
    }
}

// A track its recorder makes only after the syncer began (the disk held its folder): the syncer finds
// it at a later round, syncs the folder that now holds its entry, and then the track itself.
TEST(SlowSync, ATrackMadeAfterTheSyncerBeganIsSyncedWithItsFolder)
{
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 0ms);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const std::filesystem::path folder = slow.folder() / "meeting";
    std::filesystem::create_directories(folder);
    const std::filesystem::path late = folder / "mic.wav";
    TrackSyncer syncer({late}, {folder}, {}, 100ms);
    waitForEvents([] { return false; }, 300ms); // rounds go by without the track
    const int begunBefore = slow.syncsBegun();
    {
        std::FILE* file = std::fopen(late.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("audio", file);
        std::fclose(file);
    }
    const auto source = slow.source() / "meeting";
    EXPECT_TRUE(waitForEvents([&] { return slow.lastSyncBegun() == source / "mic.wav"; }, 10s)) << "the late track was never synced";
    // The folder's sync comes first, then the track's.
    EXPECT_GE(slow.syncsBegun(), begunBefore + 2);
    syncer.finish();
    ASSERT_TRUE(syncer.waitUntilDone(std::chrono::steady_clock::now() + 30s));
}

// The program's end cuts off the answer of a track's sync that the disk holds: nothing is said of the
// disk (the recording is not at risk for that), and the rounds after it start no sync of their own.
TEST(SlowSync, ASyncTheEndCutOffIsNoFailureOfTheDisk)
{
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 0ms);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const std::filesystem::path track = slow.folder() / "mic.wav";
    {
        std::FILE* file = std::fopen(track.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("audio", file);
        std::fclose(file);
    }
    slow.holdSyncs();
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        std::atomic<int> failures{0};
        TrackSyncer syncer({track}, {},
                           {.synced = {}, .failed = [&](const std::filesystem::path&, std::error_code) { ++failures; }, .finished = {}},
                           50ms);
        if (!testsupport::waitFor([&] { return slow.syncsBegun() >= 1; }, 60s)) ::_exit(4);
        testsupport::endAsTheProgramDoes();
        syncer.finish();
        if (!syncer.waitUntilDone(std::chrono::steady_clock::now() + 30s)) ::_exit(7);
        ::_exit(failures == 0 ? 0 : 8);
    }
    int status = -1;
    const bool ended = testsupport::waitFor([&] { return ::waitpid(program, &status, WNOHANG) == program; }, 60s);
    const int begun = slow.syncsBegun();
    slow.releaseSyncs();
    if (!ended) ::waitpid(program, &status, 0);
    ASSERT_TRUE(ended) << "the syncer waited for the disk after the end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(begun, 1) << "a sync began after the end";
}

// What the screen says of a recording whose tracks could not be synced: of the running or last one,
// of the one right before it, or of an earlier one; a full disk by name.
TEST(SyncFailedMessage, SaysWhichRecordingIsAtRisk)
{
    const QString full = "Speicher voll: %1 lässt sich nicht vollständig auf dem Datenträger sichern. Schaffe Platz, "
                         "sonst kann bei einem Stromausfall ein Teil davon verloren gehen.";
    const QString other = "%1 lässt sich nicht vollständig auf dem Datenträger sichern: Bei einem Stromausfall kann ein "
                          "Teil davon verloren gehen. Prüfe den Datenträger.";
    const auto error = [](int number) { return std::error_code(number, std::generic_category()); };
    const struct {
        const char* name;
        QString said;
        QString expected;
    } cases[] = {
        {"this one, no space", AudioCaptureService::syncFailedMessage(error(ENOSPC)), full.arg("Die Aufnahme")},
        {"this one, quota", AudioCaptureService::syncFailedMessage(error(EDQUOT)), full.arg("Die Aufnahme")},
        {"this one, input/output", AudioCaptureService::syncFailedMessage(error(EIO)), other.arg("Die Aufnahme")},
        {"the previous one, no space", AudioCaptureService::earlierSyncFailedMessage(error(ENOSPC), true),
         full.arg("Die vorige Aufnahme")},
        {"the previous one, input/output", AudioCaptureService::earlierSyncFailedMessage(error(EIO), true),
         other.arg("Die vorige Aufnahme")},
        {"an earlier one, quota", AudioCaptureService::earlierSyncFailedMessage(error(EDQUOT), false),
         full.arg("Eine frühere Aufnahme")},
        {"an earlier one, input/output", AudioCaptureService::earlierSyncFailedMessage(error(EIO), false),
         other.arg("Eine frühere Aufnahme")},
    };
    for (const auto& c : cases) EXPECT_EQ(c.said.toStdString(), c.expected.toStdString()) << c.name;
}

// A recording stopped on a slow folder, and the next one started at once: the stopped one's last
// round fails while the next one runs. That failure is said of the stopped recording, never of the
// running one, whose own failure is said of it again.
TEST(SlowSync, AFailedLastSyncIsSaidOfTheRecordingItPutsAtRisk)
{
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 500ms);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    Recording recording(slow.folder());
    QSignalSpy synced(recording.service.get(), &AudioCaptureService::recordingSynced);
    using Look = testsupport::FuseHangingFolder::Look;
    const auto failSyncs = [&](const Uuid& id) {
        for (const char* name : {"mic.wav", "system.wav"})
            slow.fail(Look::sync, slow.source() / recording.track(id, name).lexically_relative(slow.folder()), EIO);
    };
    const std::error_code ioError(EIO, std::generic_category());
    const auto said = [&] { return recording.service->errorMessage().toStdString(); };
    const std::string ownMessage = AudioCaptureService::syncFailedMessage(ioError).toStdString();

    const Uuid stopped = Uuid::random();
    recording.service->startCapture(stopped);
    ASSERT_TRUE(waitForEvents([&] { return recording.mic->delivered() >= kRate / 2; }, 30s));
    recording.service->stopCapture();
    const Uuid running = Uuid::random();
    recording.service->startCapture(running);
    // Each sync of the stopped recording's tracks fails from now on: its last round's among them.
    failSyncs(stopped);
    ASSERT_TRUE(waitForEvents([&] { return synced.count() == 1; }, 30s)) << "the stopped recording's last round";
    EXPECT_EQ(synced.at(0).at(0).value<Uuid>(), stopped);
    EXPECT_EQ(recording.service->stateKind(), AudioCaptureService::StateKind::recording);
    EXPECT_NE(said(), ownMessage) << "the running recording is said to be at risk";
    EXPECT_EQ(said(), AudioCaptureService::earlierSyncFailedMessage(ioError, true).toStdString());

    // The running recording's own failure is said of it, before the stopped one's.
    failSyncs(running);
    EXPECT_TRUE(waitForEvents([&] { return said() == ownMessage; }, 30s)) << said();
    recording.service->stopCapture();
    ASSERT_TRUE(waitForEvents([&] { return synced.count() == 2; }, 30s));
    EXPECT_EQ(said(), ownMessage);
    slow.heal();
}

// A recording stopped by the quit before a round found its track (its recorder makes the file on a
// thread of its own after the start): no sync is timed yet when the quit comes. On a disk whose syncs
// take moments the last round syncs the track all the same, and its folder around it: a recording
// however short is on the disk before its meeting says the stop.
TEST(SlowSync, AtTheQuitATrackWithNoSyncTimedYetIsSyncedOnAQuickDisk)
{
    testsupport::FuseHangingFolder quick(testsupport::toolPath("hung_folder"), 0ms);
    if (!quick.available()) SKIP_UNLESS_CI("no FUSE test folder: " << quick.reason());
    const std::filesystem::path folder = quick.folder() / "meeting";
    std::filesystem::create_directories(folder);
    const std::filesystem::path late = folder / "mic.wav";
    // The track's sync fails, which the syncer says by its path: so the test sees that it ran.
    quick.fail(testsupport::FuseHangingFolder::Look::sync, quick.source() / "meeting" / "mic.wav", EIO);
    std::mutex mutex;
    std::vector<std::filesystem::path> tried;
    // No round but the first (which finds no track) before the stop.
    TrackSyncer syncer({late}, {folder},
                       {.synced = {},
                        .failed = [&](const std::filesystem::path& file, std::error_code) {
                            std::lock_guard lock(mutex);
                            tried.push_back(file);
                        },
                        .finished = {}},
                       1h);
    syncer.syncOnlyQuickUntil(std::chrono::steady_clock::now() + 30s);
    {
        std::FILE* file = std::fopen(late.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("audio", file);
        std::fclose(file);
    }
    syncer.finish();
    ASSERT_TRUE(syncer.waitUntilDone(std::chrono::steady_clock::now() + 30s));
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(tried.begin(), tried.end(), late), tried.end()) << "the track was not synced";
    EXPECT_GE(quick.syncsBegun(), 3) << "its folder, the track, and its folder once more";
}
