// The whole data folder on a disk whose every sync takes three seconds (a network home, a USB
// stick, a disk under a large copy): no step keeps the UI thread waiting, a recording starts at the
// press, and the quit ends in its time with every stopped meeting written, whichever list stopped it.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/model/SerialWriter.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/ParloraApp.h"
#include "testing/ChildProcess.h"
#include "tests/app/services/recording/RampRecorder.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/UiThreadProbe.h"

using namespace shelltest;
using recordingtest::kRate;
using recordingtest::RampRecorder;
using recordingtest::rampFrames;

namespace {

// Far below a single sync of this disk (3 s), far above what a loaded machine takes to answer: a
// step that waits for a sync cannot pass, one that does not passes on any machine. The figures of an
// idle one are in bench_slow_disk.
constexpr auto answering = 1s;

// A program over a data folder on `slow`, recording ramps in real time.
struct SlowProgram {
    explicit SlowProgram(const testsupport::FuseHangingFolder& slow) {
        h.options.applicationSupport = slow.folder();
        // The quit's steps that look at this machine's processes and servers kept to the test's folder.
        h.options.ollama.defaultHost = "http://127.0.0.1:9";
        std::filesystem::create_directories(h.temp / "proc");
        h.options.sweeperProcRoot = h.temp / "proc";
        h.options.captureFactory = [this](const MeetingStorage& storage, StreamingTranscriber::Backend) {
            return recordingtest::rampCapture(storage, mic, system);
        };
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
    }

    // The meeting as its file holds it once the writer has nothing left.
    std::optional<Meeting> written(const Uuid& id) {
        EXPECT_TRUE(h.services->writer().waitIdle(std::chrono::steady_clock::now() + 60s));
        return h.onDisk(id);
    }
    // The same, for a stopped recording, whose file says the stop once its tracks are synced.
    std::optional<Meeting> writtenAfterStop(const Uuid& id) {
        const auto meeting = h.onDiskAfterStop(id, 60s);
        return meeting ? written(id) : meeting;
    }

    ShellHarness h;
    RampRecorder* mic = nullptr;
    RampRecorder* system = nullptr;
};

// A completed meeting put straight into the folder behind the mount, as an earlier run left it.
Meeting leftBefore(const testsupport::FuseHangingFolder& slow, const std::string& title) {
    Meeting meeting = Meeting::startingNow(title, std::chrono::system_clock::now() - 24h);
    meeting.status = MeetingStatus::completed;
    const auto folder = slow.source() / "Parlora" / "Meetings";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / (meeting.id.uuidString() + ".json")) << MeetingJson::encode(meeting);
    return meeting;
}

// The file or folder behind the mount that `mounted` names.
std::filesystem::path onSource(const testsupport::FuseHangingFolder& slow, const std::filesystem::path& mounted) {
    return slow.source() / std::filesystem::relative(mounted, slow.folder());
}

// Runs `step` on the UI thread, then the events it queued for a while, and says how long the UI
// thread kept a ping waiting meanwhile (and prints it, for the figures).
std::chrono::milliseconds longestWait(UiThreadProbe& probe, const char* name, const std::function<void()>& step,
                                      std::chrono::milliseconds after = 500ms) {
    waitForEvents([] { return false; }, 150ms); // the pings before are answered
    probe.reset();
    step();
    waitForEvents([] { return false; }, after);
    std::printf("the UI thread's longest wait at %s: %.1f ms\n", name, probe.figures().longestMs);
    return std::chrono::milliseconds(std::int64_t(probe.figures().longestMs));
}

} // namespace

TEST(SlowDisk, NoStepWaitsForASyncAndARecordingKeepsEverySecondFromThePress) {
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const Meeting earlier = leftBefore(slow, "Vom Vortag");
    const Meeting other = leftBefore(slow, "Wird gelöscht");
    SlowProgram p(slow);
    MeetingListViewModel vm(*p.h.services);
    ASSERT_TRUE(vm.findMeeting(earlier.id));
    UiThreadProbe probe;

    EXPECT_LT(longestWait(probe, "a rename", [&] { vm.renameMeeting(earlier.id, "Umbenannt"); }), answering) << "a rename";
    EXPECT_EQ(vm.findMeeting(earlier.id)->title, "Umbenannt") << "the list shows it at once";

    std::chrono::steady_clock::time_point pressed;
    EXPECT_LT(longestWait(probe, "the record press",
                          [&] {
                              pressed = std::chrono::steady_clock::now();
                              vm.startRecording("Auf dem Stick");
                          }),
              answering)
        << "the record press";
    ASSERT_TRUE(vm.isRecording());
    const Uuid id = *vm.currentMeetingID();
    // While the microphone track is synced: this disk holds a file while it syncs it, so the
    // recorder's last write waits for that sync, and the window must not.
    ASSERT_TRUE(waitForEvents([&] { return slow.isSyncing(onSource(slow, p.h.services->storage().audioDirectoryPath(id) / "mic.wav")); }, 30s));
    std::chrono::steady_clock::time_point stopped;
    EXPECT_LT(longestWait(probe, "the stop",
                          [&] {
                              stopped = std::chrono::steady_clock::now();
                              vm.stopRecording();
                          }),
              answering)
        << "the stop";
    EXPECT_FALSE(vm.isRecording()) << "the list says the stop at once";
    EXPECT_EQ(vm.findMeeting(id)->status, MeetingStatus::transcribing);
    // The processing runs from the recorders' end to its last save (there is no speech model here:
    // it fails and says so in the meeting).
    probe.reset();
    EXPECT_TRUE(vm.captureService()->isEnding()) << "the recorders ended within the stop's step";
    ASSERT_TRUE(waitForEvents([&] {
        return !vm.captureService()->isEnding() && !vm.isBusy(id) && vm.findMeeting(id)->status != MeetingStatus::transcribing;
    }, 60s));
    std::printf("the UI thread's longest wait through the processing: %.1f ms\n", probe.figures().longestMs);
    EXPECT_LT(std::chrono::milliseconds(std::int64_t(probe.figures().longestMs)), answering) << "the processing";
    EXPECT_LT(longestWait(probe, "a delete", [&] { vm.deleteMeeting(other.id); }), answering) << "a delete";
    EXPECT_FALSE(vm.findMeeting(other.id)) << "the list lets it go at once";
    EXPECT_LT(longestWait(probe, "opening a meeting", [&] { vm.setSelectedMeetingID(earlier.id); }), answering) << "opening a meeting";

    // Every second between the press and the stop is on both tracks.
    const auto held = std::chrono::duration<double>(stopped - pressed).count();
    const auto meeting = p.writtenAfterStop(id);
    ASSERT_TRUE(meeting);
    EXPECT_NE(meeting->status, MeetingStatus::recording);
    ASSERT_TRUE(meeting->micAudioPath && meeting->systemAudioPath) << "the meeting names its tracks";
    for (const auto& track : {*meeting->micAudioPath, *meeting->systemAudioPath}) {
        SCOPED_TRACE(track);
        EXPECT_GE(double(rampFrames(track)) / kRate, held - 0.5) << "pressed for " << held << " s";
    }
    EXPECT_EQ(p.written(earlier.id)->title, "Umbenannt");
    EXPECT_FALSE(std::filesystem::exists(p.h.services->storage().meetingFile(other.id)));
    EXPECT_FALSE(std::filesystem::exists(p.h.services->storage().audioDirectoryPath(other.id)));
}

// The tray's list records and stops, the window's list has nothing of its own; the stop comes while
// the microphone track is synced, and the quit right after it, while the recorders still end, and
// the tracks' last sync and the writer still wait for the disk. It ends within the sync under way
// and half a second, and the stopped meeting's file says the stop as the list does.
TEST(SlowDisk, TheQuitEndsInItsTimeAndWritesTheMeetingTheTrayStopped) {
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    SlowProgram p(slow);
    MeetingListViewModel window(*p.h.services);
    MeetingListViewModel tray(*p.h.services);
    ParloraApp app(*p.h.services, window);
    app.setExitWatchdog([](std::chrono::milliseconds) {});
    tray.startRecording("Aus der Leiste");
    ASSERT_TRUE(tray.isRecording());
    const Uuid id = *tray.currentMeetingID();
    const auto mic = onSource(slow, p.h.services->storage().audioDirectoryPath(id) / "mic.wav");
    ASSERT_TRUE(waitForEvents([&] { return slow.isSyncing(mic); }, 30s));
    tray.stopRecording();

    const auto started = std::chrono::steady_clock::now();
    app.shutDown(); // nothing of the event loop runs after it in the program
    // At most the one sync under way when the quit came (a folder's sync holds what goes into it on
    // this disk) and half a second, with room for a loaded machine; no sync begins after the quit.
    const auto took = std::chrono::steady_clock::now() - started;
    std::printf("the quit took %.2f s\n", std::chrono::duration<double>(took).count());
    EXPECT_LT(took, 3s + 500ms + 500ms);
    const double length = tray.findMeeting(id)->duration;
    // The last write is in place, or in the kernel behind the folder's sync, which holds the folder
    // locked on this disk: it lands when that sync ends, no event of the program's needed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<Meeting> saved = p.h.onDisk(id);
    while ((!saved || saved->status == MeetingStatus::recording) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        saved = p.h.onDisk(id);
    }
    ASSERT_TRUE(saved) << "the meeting file is there";
    EXPECT_EQ(saved->status, MeetingStatus::transcribing);
    EXPECT_DOUBLE_EQ(saved->duration, length);
    EXPECT_GT(saved->duration, 0.5);
}
