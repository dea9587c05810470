// A stopped recording's meeting file says it ended only once both tracks and their folder are on the
// disk: on a folder whose syncs take seconds, at the quit, and across a real power cut (ext4 and xfs)
// right after that write.
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <QSignalSpy>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/model/MeetingJson.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "platform/foundation/DiskHelperSpool.h"
#include "testing/ChildProcess.h"
#include "tests/app/services/recording/RampRecorder.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/PowerCutDisk.h"
#include "tests/support/SkipUnlessCI.h"

using namespace shelltest;
using recordingtest::kRate;
using recordingtest::RampRecorder;
using recordingtest::rampFrames;

namespace {

// The recordings' audio folder on `folder` (a FUSE folder of slow syncs), the meeting files on the
// test's own disk, whose syncs take no time.
void audioOn(ShellHarness& h, const std::filesystem::path& folder) {
    std::filesystem::create_directories(h.temp.path() / "Parlora");
    std::filesystem::create_directory_symlink(folder, h.temp.path() / "Parlora" / "Audio");
}

// The quit's steps that look at this machine's processes and servers kept to the test's own folder.
void quietQuit(ShellHarness& h) {
    h.options.ollama.defaultHost = "http://127.0.0.1:9";
    std::filesystem::create_directories(h.temp / "proc");
    h.options.sweeperProcRoot = h.temp / "proc";
}

// What the folder had synced when the meeting file was written.
struct Write {
    MeetingStatus status;
    int syncsBegun = 0;
    int syncsDone = 0;
};

// Every write of the meeting's file from now on that says the recording ended, with the folder's
// syncs at that moment. The writes of the recording's start may still reach the disk after the stop.
std::shared_ptr<std::vector<Write>> followWrites(ShellHarness& h, MeetingListViewModel& vm, const Uuid& id,
                                                 const testsupport::FuseHangingFolder& slow) {
    auto writes = std::make_shared<std::vector<Write>>();
    QObject::connect(&vm, &MeetingListViewModel::meetingSaved, [&h, &slow, id, writes](const QString& saved) {
        if (saved != text(id)) return;
        const MeetingStatus status = h.onDisk(id)->status;
        if (status != MeetingStatus::recording) writes->push_back({status, slow.syncsBegun(), slow.syncsDone()});
    });
    return writes;
}

} // namespace

// Every sync takes three seconds: the list shows the stop at once, the file keeps saying "recording"
// until the stop's sync of both tracks and their folder is done, and says the stop then.
TEST(HeldMeetingFile, OnAFolderWhoseSyncsTakeSecondsTheStopIsWrittenOnceTheTracksAreSynced) {
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    ShellHarness h;
    audioOn(h, slow.folder());
    h.build();
    MeetingListViewModel vm(*h.services);
    vm.startRecording("Langsamer Stick");
    ASSERT_TRUE(vm.isRecording());
    const Uuid id = *vm.currentMeetingID();
    h.mic->feed(std::vector<float>(kRate * 2, 0.1f));
    const auto writes = followWrites(h, vm, id, slow);

    const int begunBeforeStop = slow.syncsBegun();
    vm.stopRecording();
    EXPECT_NE(vm.findMeeting(id)->status, MeetingStatus::recording) << "the list shows the stop at once";
    EXPECT_EQ(h.onDisk(id)->status, MeetingStatus::recording) << "the file says the stop before the tracks are synced";

    ASSERT_TRUE(waitForEvents([&] { return !writes->empty(); }, 60s));
    const Write& first = writes->front();
    EXPECT_NE(first.status, MeetingStatus::recording);
    EXPECT_GE(first.syncsDone, begunBeforeStop + 3) << "both tracks and their folder, after the stop";
    EXPECT_EQ(first.syncsDone, first.syncsBegun) << "a sync was still running";
    // The processing went on meanwhile; the file holds where it got to.
    ASSERT_TRUE(waitForEvents([&] { return !vm.isBusy(id); }, 60s));
    EXPECT_EQ(h.onDisk(id)->status, vm.findMeeting(id)->status);
}

// Every sync of the tracks' folder takes three seconds: a rename of the stopped meeting while its file
// still says "recording" is in the journal at once (the spool beside the saving lock), whole and with
// the stop, though the file itself waits for the tracks: a kill meanwhile loses none of it.
TEST(HeldMeetingFile, AChangeWhileTheFileWaitsForTheTracksIsInTheJournalAtOnce) {
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    ShellHarness h;
    audioOn(h, slow.folder());
    const std::filesystem::path runtime = h.temp.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    h.options.savingLock = runtime / "parlora-saving.lock";
    h.build();
    MeetingListViewModel vm(*h.services);
    vm.startRecording("Langsamer Stick");
    ASSERT_TRUE(vm.isRecording());
    const Uuid id = *vm.currentMeetingID();
    h.mic->feed(std::vector<float>(kRate * 2, 0.1f));
    vm.stopRecording();
    vm.renameMeeting(id, "Getippter Titel");

    const auto journaled = [&]() -> std::optional<Meeting> {
        std::optional<Meeting> latest;
        for (const auto& entry : platform::diskhelper::readSpool(platform::diskhelper::spoolFolder(h.options.savingLock)))
            if (entry.target.filename() == id.uuidString() + ".json")
                if (auto meeting = MeetingJson::tryDecode(entry.bytes)) latest = meeting;
        return latest;
    };
    EXPECT_TRUE(waitForEvents([&] { return journaled() && journaled()->title == "Getippter Titel"; }, 10s))
        << "the change is not in the journal";
    EXPECT_EQ(h.onDisk(id)->status, MeetingStatus::recording) << "the file did not wait for the tracks: the case is not shown";
    const auto kept = journaled();
    ASSERT_TRUE(kept) << "the journal let the change go before the file had it";
    EXPECT_NE(kept->status, MeetingStatus::recording) << "the journal lacks the stop";
    // Once the tracks are on the disk, the file has the change and the journal lets it go.
    EXPECT_TRUE(waitForEvents([&] { return h.onDisk(id)->title == "Getippter Titel" && !journaled(); }, 60s));
}

// The quit while recording. Where the disk allows it, the stop's file is written before the quit
// returns, after the tracks' last sync. Where it does not, the file is written all the same, without
// waiting for that sync; the write of what the live transcript
// covers, which goes first, lies beside the tracks, whose folder this disk holds locked while it syncs
// it, so both land when that sync ends, with no help from the program's events.
TEST(HeldMeetingFile, TheQuitWritesTheStoppedMeetingAfterTheTracksLastSyncOrAtItsDeadline) {
    const struct Case {
        const char* name;
        std::chrono::milliseconds sync;
        bool syncedFirst;
    } cases[] = {{"syncs of a twentieth of a second", 50ms, true}, {"syncs of three seconds", 3s, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), c.sync);
        if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
        ShellHarness h;
        audioOn(h, slow.folder());
        quietQuit(h);
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
        MeetingListViewModel vm(*h.services);
        ParloraApp app(*h.services, vm);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        vm.startRecording("Bis zum Ende");
        ASSERT_TRUE(vm.isRecording());
        const Uuid id = *vm.currentMeetingID();
        h.mic->feed(std::vector<float>(kRate * 2, 0.1f));
        // The first round (the new folders and both tracks) is behind it.
        ASSERT_TRUE(waitForEvents([&] { return slow.syncsDone() >= 3; }, 30s));
        const int begunBeforeQuit = slow.syncsBegun();

        app.shutDown(); // nothing of the event loop runs after it in the program
        if (c.syncedFirst) {
            const auto saved = h.onDisk(id);
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->status, MeetingStatus::transcribing);
            EXPECT_GE(slow.syncsDone(), begunBeforeQuit + 3) << "both tracks and their folder, after the stop";
        } else {
            std::optional<Meeting> saved;
            for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
                 std::this_thread::sleep_for(50ms))
                if ((saved = h.onDisk(id)) && saved->status != MeetingStatus::recording) break;
            ASSERT_TRUE(saved);
            EXPECT_EQ(saved->status, MeetingStatus::transcribing);
        }
    }
}

// The power goes right after the stop's write of the meeting file: the file and the tracks agree
// afterwards. A file that says the recording ended has both tracks whole.
class HeldMeetingFileOnADisk : public ::testing::TestWithParam<testsupport::DiskFormat> {};

INSTANTIATE_TEST_SUITE_P(EachFileSystem, HeldMeetingFileOnADisk, ::testing::ValuesIn(testsupport::kDiskFormats),
                         [](const auto& info) { return std::string(testsupport::toString(info.param)); });

TEST_P(HeldMeetingFileOnADisk, APowerCutRightAfterTheStopsWriteLeavesTheFileAndTheTracksInAgreement) {
    testsupport::PowerCutDisk disk(GetParam());
    if (!disk.available()) SKIP_UNLESS_CI("no disk whose power can be cut: " << disk.reason());
    Uuid id;
    std::uint64_t micWritten = 0, systemWritten = 0;
    {
        ShellHarness h;
        h.options.applicationSupport = disk.folder();
        RampRecorder* mic = nullptr;
        RampRecorder* system = nullptr;
        h.options.captureFactory = [&](const MeetingStorage& storage, StreamingTranscriber::Backend) {
            return recordingtest::rampCapture(storage, mic, system);
        };
        h.build();
        auto vm = std::make_unique<MeetingListViewModel>(*h.services);
        vm->startRecording("Stromausfall");
        ASSERT_TRUE(vm->isRecording());
        id = *vm->currentMeetingID();
        ASSERT_TRUE(waitForEvents([&] { return mic->delivered() >= 3 * kRate && system->delivered() >= 3 * kRate; }));
        bool cut = false;
        QObject::connect(vm.get(), &MeetingListViewModel::meetingSaved, [&](const QString& saved) {
            if (cut || saved != text(id) || h.onDisk(id)->status == MeetingStatus::recording) return;
            cut = true;
            ASSERT_TRUE(disk.cut()) << disk.reason();
        });
        vm->stopRecording();
        micWritten = mic->delivered();
        systemWritten = system->delivered();
        ASSERT_TRUE(waitForEvents([&] { return cut; }, 30s)) << "the stop was never written";
        // The program ends as a cut one would, its files closed.
        ASSERT_TRUE(waitForEvents([&] { return !vm->isBusy(id); }, 30s));
        vm.reset();
        h.services.reset();
    }
    ASSERT_TRUE(disk.comeBack()) << disk.reason();

    const MeetingStorage after(disk.folder());
    const auto meetings = after.loadAll();
    ASSERT_EQ(meetings.size(), 1u);
    const Meeting& meeting = meetings.front();
    const auto folder = after.audioDirectoryPath(id);
    if (meeting.status == MeetingStatus::recording) {
        // Recovered at the next start from what the tracks hold.
        for (const char* name : {"mic.wav", "system.wav"}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(std::filesystem::is_regular_file(folder / name));
            rampFrames(folder / name);
        }
    } else {
        EXPECT_EQ(rampFrames(folder / "mic.wav"), micWritten) << "the file says the recording ended";
        EXPECT_EQ(rampFrames(folder / "system.wav"), systemWritten) << "the file says the recording ended";
    }
}

// The quit while recording on a disk whose syncs take milliseconds, right after a rename of the
// recording and a setting changed, and the power gone a second after the quit began: the stopped
// meeting's file, written by the quit, still says the stop, with its length and its new title, and
// the setting is kept. The quit put them on the disk; the kernel would have written them only
// seconds later.
TEST_P(HeldMeetingFileOnADisk, APowerCutASecondAfterTheQuitKeepsTheStopTheQuitWrote) {
    testsupport::PowerCutDisk disk(GetParam());
    if (!disk.available()) SKIP_UNLESS_CI("no disk whose power can be cut: " << disk.reason());
    const auto settings = disk.folder() / "config" / "Parlora" / "defaults.json";
    Uuid id;
    double length = 0;
    {
        ShellHarness h;
        h.options.applicationSupport = disk.folder();
        h.options.defaultsFile = settings;
        quietQuit(h);
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
        auto vm = std::make_unique<MeetingListViewModel>(*h.services);
        auto app = std::make_unique<ParloraApp>(*h.services, *vm);
        app->setExitWatchdog([](std::chrono::milliseconds) {});
        QSignalSpy synced(vm->captureService(), &AudioCaptureService::tracksSynced);
        vm->startRecording("Bis zum Stromausfall");
        ASSERT_TRUE(vm->isRecording());
        id = *vm->currentMeetingID();
        h.mic->feed(std::vector<float>(kRate * 2, 0.1f));
        // The recording's file is on the disk, as the start wrote it, and a round of its tracks.
        ASSERT_TRUE(waitForEvents([&] { return synced.count() > 0 && !h.services->writer().isPending("meeting " + id.uuidString()); }, 30s));
        ASSERT_EQ(h.onDisk(id)->status, MeetingStatus::recording);
        ASSERT_TRUE(h.services->writer().waitIdle(std::chrono::steady_clock::now() + 30s));

        vm->renameMeeting(id, "Umbenannt");
        h.defaults().set("lastExportFolder", std::string("/home/anna/Protokolle"));
        const auto quit = std::chrono::steady_clock::now();
        app->shutDown(); // nothing of the event loop runs after it in the program
        const auto took = std::chrono::steady_clock::now() - quit;
        std::printf("the quit took %.3f s\n", std::chrono::duration<double>(took).count());
        const auto stopped = h.onDisk(id);
        ASSERT_TRUE(stopped);
        ASSERT_NE(stopped->status, MeetingStatus::recording) << "the quit did not write the stop";
        length = stopped->duration;
        std::this_thread::sleep_until(quit + 1s);
        ASSERT_TRUE(disk.cut()) << disk.reason();
        // The program ends as a cut one would, its files closed.
        app.reset();
        vm.reset();
        h.services.reset();
    }
    ASSERT_TRUE(disk.comeBack()) << disk.reason();

    const auto meetings = MeetingStorage(disk.folder()).loadAll();
    ASSERT_EQ(meetings.size(), 1u) << "the recording's meeting, and no other";
    EXPECT_NE(meetings.front().status, MeetingStatus::recording) << "the stop the quit wrote is lost";
    EXPECT_EQ(meetings.front().title, "Umbenannt");
    EXPECT_EQ(meetings.front().duration, length);
    EXPECT_GT(length, 0.5);
    std::ifstream in(settings);
    const auto kept = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(kept.value("lastExportFolder", ""), "/home/anna/Protokolle") << kept.dump();
}
