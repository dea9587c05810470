// A delete the person pressed is done, or finished by the next start; it never comes back without
// its audio, a delete the disk refuses is said and tried until it is done, and the start's purge of
// expired meetings never holds up the person's own changes: on a disk whose syncs take seconds, at
// the quit, and on a disk that turned read-only.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "app/model/MeetingJson.h"
#include "app/model/SerialWriter.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/MeetingWriter.h"
#include "app/shell/ParloraApp.h"
#include "app/shell/meetings/LastError.h"
#include "app/shell/meetings/UnnamedAudio.h"
#include "platform/log/LogCapture.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/AtLast.h"
#include "tests/support/Gate.h"
#include "tests/support/Polling.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"

using namespace shelltest;
namespace fs = std::filesystem;

namespace {

// A completed meeting with both tracks, put straight into `root` (the folder that holds "Parlora"),
// as an earlier run left it.
Meeting meetingWithTracks(const fs::path& root, const std::string& title, Date date) {
    Meeting meeting = Meeting::startingNow(title, std::chrono::floor<std::chrono::seconds>(date));
    meeting.status = MeetingStatus::completed;
    const fs::path audio = root / "Parlora" / "Audio" / meeting.id.uuidString();
    fs::create_directories(audio);
    for (const char* name : {"mic.wav", "system.wav"}) {
        const std::vector<float> second(16000, 0.1f);
        platform::WavWriter::writeFile(audio / name, second.data(), second.size(), 16000, 1);
    }
    meeting.micAudioPath = (audio / "mic.wav").string();
    meeting.systemAudioPath = (audio / "system.wav").string();
    meeting.duration = 1;
    fs::create_directories(root / "Parlora" / "Meetings");
    std::ofstream(root / "Parlora" / "Meetings" / (meeting.id.uuidString() + ".json")) << MeetingJson::encode(meeting);
    return meeting;
}

// A program over a data folder on `slow`, as SlowDisk's tests run it; or over `data`, with its settings
// in `data`/config, where each start of the program finds those of the last.
struct DeleteProgram {
    explicit DeleteProgram(const testsupport::FuseHangingFolder& slow, std::optional<std::int64_t> autoDeleteDays = {})
        : DeleteProgram(slow.folder(), autoDeleteDays, false) {}
    DeleteProgram(const fs::path& data, std::optional<std::int64_t> autoDeleteDays, bool settingsBesideTheData) {
        h.options.applicationSupport = data;
        if (settingsBesideTheData) h.options.defaultsFile = data / "config" / "defaults.json";
        h.options.ollama.defaultHost = "http://127.0.0.1:9";
        fs::create_directories(h.temp / "proc");
        h.options.sweeperProcRoot = h.temp / "proc";
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
        if (autoDeleteDays) h.defaults().set("autoDeleteDays", static_cast<long long>(*autoDeleteDays));
    }
    ShellHarness h;
};

// A program over `data` with its window: what a start of it shows.
struct StartedProgram {
    explicit StartedProgram(const fs::path& data) : p(data, std::nullopt, true), vm(*p.h.services), app(*p.h.services, vm) {
        app.setExitWatchdog([](std::chrono::milliseconds) {});
    }
    // Every try of a delete of `id` from now on, as the writer says it.
    std::shared_ptr<std::vector<std::error_code>> followDeletes(const Uuid& id) {
        auto tries = std::make_shared<std::vector<std::error_code>>();
        QObject::connect(&p.h.services->meetingWriter(), &MeetingWriter::removed, [id, tries](const Uuid& removed, std::error_code cause) {
            if (removed == id) tries->push_back(cause);
        });
        return tries;
    }
    DeleteProgram p;
    MeetingListViewModel vm;
    ParloraApp app;
};

// The files of `root`'s data folder, by their path below it, sorted.
std::vector<std::string> dataFilesBelow(const fs::path& root) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root / "Parlora"))
        files.push_back(fs::relative(entry.path(), root / "Parlora").string());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// "Löschen", and the quit half a second later while the delete waits for the disk: once the quit is
// over nothing more of this run reaches the disk (the folder is held from then on, as a process that
// ended has nothing in flight). The next start lists the meeting neither as it was nor as a failed
// one nor as recovered audio, and finishes the delete.
TEST(MeetingDelete, AQuitHalfASecondAfterTheDeleteOnASlowFolderLeavesItForTheNextStartToFinish) {
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 3s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const Meeting kept = meetingWithTracks(slow.source(), "Bleibt", std::chrono::system_clock::now() - 48h);
    const Meeting gone = meetingWithTracks(slow.source(), "Wird gelöscht", std::chrono::system_clock::now() - 24h);
    {
        DeleteProgram p(slow);
        MeetingListViewModel vm(*p.h.services);
        ParloraApp app(*p.h.services, vm);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        ASSERT_TRUE(vm.findMeeting(gone.id));
        vm.deleteMeeting(gone.id);
        EXPECT_FALSE(vm.findMeeting(gone.id));
        waitForEvents([] { return false; }, 500ms);
        app.shutDown(); // nothing of the event loop runs after it in the program
        slow.hold();

        // The next start, on the same files (behind the mount, which the ended run no longer reaches).
        ShellHarness next;
        next.options.applicationSupport = slow.source();
        next.build();
        MeetingListViewModel again(*next.services);
        EXPECT_FALSE(again.findMeeting(gone.id)) << "the deleted meeting is back";
        ASSERT_TRUE(again.findMeeting(kept.id));
        EXPECT_EQ(again.meetings().size(), 1U);
        next.writtenOut();
        for (int i = 0; i < 3; ++i) {
            waitForEvents([] { return false; }, 200ms); // the start's look for audio without a meeting
            next.writtenOut();
        }
        EXPECT_FALSE(again.findMeeting(gone.id)) << "its audio came back as a meeting";
        EXPECT_EQ(again.meetings().size(), 1U);
        const std::vector<std::string> expected{"Audio", "Audio/" + kept.id.uuidString(),
                                                "Audio/" + kept.id.uuidString() + "/mic.wav",
                                                "Audio/" + kept.id.uuidString() + "/system.wav", "Meetings",
                                                "Meetings/" + kept.id.uuidString() + ".json"};
        std::vector<std::string> left = dataFilesBelow(slow.source());
        std::erase_if(left, [](const std::string& file) { return !file.starts_with("Audio") && !file.starts_with("Meetings"); });
        EXPECT_EQ(left, expected) << "the next start finishes the delete";
        slow.letGo(); // the ended run's threads end with the program's objects
    }
}

// A start after a quit that left a delete to finish (its mark beside the meeting's document, or the
// mark alone), on a folder whose syncs of the meetings' folder hang (a slow share: each takes seconds).
// The start builds the main window's list and the tray panel's, each of which lists the folder, and
// its app, before the delete's finish asks anything of the folder: a sync of it under way would hold
// each listing (the window would come only once the syncs are over). The delete neither comes back
// in a list nor stays undone once the start's event loop runs and the sync ends.
TEST(MeetingDelete, AStartThatFinishesALastRunsDeleteBuildsItsListsBeforeTheFinishSyncsTheFolder) {
    for (const bool documentLeft : {true, false}) {
        SCOPED_TRACE(documentLeft ? "the document and the tracks left" : "the mark alone left");
        testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 0ms);
        if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
        const Meeting kept = meetingWithTracks(slow.source(), "Bleibt", std::chrono::system_clock::now() - 48h);
        const Meeting gone = meetingWithTracks(slow.source(), "Wird gelöscht", std::chrono::system_clock::now() - 24h);
        const fs::path meetings = slow.source() / "Parlora" / "Meetings";
        std::ofstream(meetings / (gone.id.uuidString() + ".deleting")).flush();
        if (!documentLeft) {
            fs::remove(meetings / (gone.id.uuidString() + ".json"));
            fs::remove_all(slow.source() / "Parlora" / "Audio" / gone.id.uuidString());
        }
        slow.holdSyncs(meetings);
        // Should a listing wait for the sync, it ends at last and the test fails on what it saw.
        const testsupport::AtLast endAtLast(20s, [&] { slow.releaseSyncs(); });
        DeleteProgram p(slow);
        MeetingListViewModel root(*p.h.services);
        // What the start does before its event loop runs (the other lists, the app, the window) takes
        // its time: the delete's finish would have reached the folder meanwhile.
        EXPECT_FALSE(testsupport::waitFor([&] { return slow.isSyncing(meetings); }, 1500ms))
            << "the delete's finish syncs the folder before the start's lists are built";
        MeetingListViewModel panel(*p.h.services);
        ParloraApp app(*p.h.services, root);
        app.setExitWatchdog([](std::chrono::milliseconds) {});
        EXPECT_FALSE(endAtLast.fired()) << "the start waited for the sync of the delete it finishes";
        for (const MeetingListViewModel* list : {&root, &panel}) {
            EXPECT_FALSE(list->findMeeting(gone.id)) << "the deleted meeting is back";
            EXPECT_TRUE(list->findMeeting(kept.id));
        }
        // The event loop runs: the finish reaches the folder, and is done once the sync ends.
        EXPECT_TRUE(waitForEvents([&] { return slow.isSyncing(meetings) || endAtLast.fired(); }, 30s));
        slow.releaseSyncs();
        EXPECT_TRUE(waitForEvents([&] {
            return !fs::exists(meetings / (gone.id.uuidString() + ".json")) && !fs::exists(meetings / (gone.id.uuidString() + ".deleting"))
                   && !fs::exists(slow.source() / "Parlora" / "Audio" / gone.id.uuidString());
        }, 30s)) << "the delete was not finished";
        p.h.writtenOut();
        EXPECT_FALSE(root.findMeeting(gone.id));
        EXPECT_EQ(root.meetings().size(), 1U);
        app.shutDown();
    }
}

// The data folder's disk turns read-only (as ext4 does after an error): a delete is said on the
// window's banner with its reason and that it is tried again; a late change of the meeting (a step
// that ended after the press) neither writes it back nor stops the retry; once the disk takes writes
// again the delete is done and the message goes.
TEST(MeetingDelete, ADeleteAReadOnlyDiskRefusesIsShownRetriedAndGoneOnceTheDiskTakesWritesAgain) {
    ShellHarness h;
    testsupport::SmallDisk disk(h.temp / "data", 8 * 1024 * 1024);
    if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
    h.options.applicationSupport = h.temp / "data";
    const Meeting meeting = meetingWithTracks(h.temp / "data", "Jour fixe", h.now - 1h);
    h.build();
    MeetingListViewModel vm(*h.services);
    ASSERT_TRUE(vm.findMeeting(meeting.id));
    std::vector<std::error_code> tries; // each try's outcome, as the writer says it
    QObject::connect(&h.services->meetingWriter(), &MeetingWriter::removed,
                     [&](const Uuid& id, std::error_code cause) {
                         if (id == meeting.id) tries.push_back(cause);
                     });
    ASSERT_TRUE(disk.remountReadOnly());

    vm.deleteMeeting(meeting.id);
    EXPECT_FALSE(vm.findMeeting(meeting.id));
    ASSERT_TRUE(waitForEvents([&] { return tries.size() >= 1; }, 30s));
    EXPECT_EQ(tries.front(), std::errc::read_only_file_system);
    const std::string said = LastError::deleteFailureMessage({"Jour fixe"}, std::make_error_code(std::errc::read_only_file_system));
    EXPECT_EQ(said,
              "Löschen fehlgeschlagen: „Jour fixe“ (Der Datenträger mit dem Ordner für Meetings ist schreibgeschützt). Hebe den "
              "Schreibschutz auf: Parlora versucht es alle paar Sekunden erneut.");
    EXPECT_EQ(vm.lastError(), said);

    // A step of the meeting that ends now writes it over its file, which is still there; the writer is
    // busy meanwhile (a sync under way) past the retry's next turn.
    testsupport::Gate busy;
    const testsupport::Gate::OpenOnExit opened(busy);
    h.services->writer().submit("held", [&](const SerialWriter::Pass&) {
        busy.pass();
        return std::error_code();
    });
    Meeting late = meeting;
    late.title = "Spät geändert";
    h.services->meetingWriter().save(late, nullptr, true);
    waitForEvents([] { return false; }, 3500ms); // the retry's period, and a little
    busy.open();
    ASSERT_TRUE(waitForEvents([&] { return tries.size() >= 3; }, 30s)) << "the retry was dropped";
    EXPECT_EQ(vm.lastError(), said) << "the message stands while the delete is refused";
    EXPECT_FALSE(vm.findMeeting(meeting.id));

    ASSERT_EQ(::mount(nullptr, (h.temp / "data").c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, nullptr), 0)
        << std::strerror(errno);
    ASSERT_TRUE(waitForEvents([&] { return !tries.back(); }, 30s))
        << "the delete was not done once the disk took writes again";
    h.writtenOut();
    EXPECT_EQ(vm.lastError(), "") << "the message stays after the delete";
    EXPECT_FALSE(fs::exists(h.services->storage().meetingFile(meeting.id)));
    EXPECT_FALSE(fs::exists(h.services->storage().audioDirectoryPath(meeting.id)));
    std::vector<std::string> left = dataFilesBelow(h.temp / "data");
    std::erase_if(left, [](const std::string& file) { return !file.starts_with("Audio") && !file.starts_with("Meetings"); });
    EXPECT_EQ(left, (std::vector<std::string>{"Audio", "Meetings"}));
}

// The start's purge of five expired meetings on a disk whose syncs take a second (about a dozen of
// them): a rename pressed right at the start reaches the disk while the purge still runs, waiting at
// most for the one sync under way; the purge then ends with every expired meeting gone.
TEST(MeetingDelete, ARenameAtTheStartReachesTheDiskWithoutWaitingForThePurge) {
    testsupport::FuseHangingFolder slow(testsupport::toolPath("hung_folder"), 1s);
    if (!slow.available()) SKIP_UNLESS_CI("no FUSE test folder: " << slow.reason());
    const Date now = std::chrono::system_clock::now();
    std::vector<Meeting> expired;
    for (int i = 0; i < 5; ++i) expired.push_back(meetingWithTracks(slow.source(), "Alt " + std::to_string(i), now - 24h * (40 + i)));
    const Meeting recent = meetingWithTracks(slow.source(), "Neu", now - 1h);
    DeleteProgram p(slow, 30);
    p.h.now = now;
    const fs::path recentFile = slow.source() / "Parlora" / "Meetings" / (recent.id.uuidString() + ".json");
    const auto expiredLeft = [&] {
        int left = 0;
        for (const Meeting& m : expired) left += fs::exists(slow.source() / "Parlora" / "Meetings" / (m.id.uuidString() + ".json"));
        return left;
    };
    const auto renamedOnDisk = [&] {
        const auto meeting = MeetingJson::tryDecode(testsupport::readFile(recentFile));
        return meeting && meeting->title == "Umbenannt";
    };

    MeetingListViewModel vm(*p.h.services);
    ASSERT_TRUE(vm.findMeeting(recent.id));
    EXPECT_EQ(vm.meetings().size(), 1U) << "the expired meetings leave the list at once";
    vm.renameMeeting(recent.id, "Umbenannt");
    ASSERT_TRUE(waitForEvents(renamedOnDisk, 60s));
    EXPECT_GT(expiredLeft(), 0) << "the rename waited for the purge to end";

    p.h.writtenOut();
    EXPECT_EQ(expiredLeft(), 0);
    for (const Meeting& m : expired) EXPECT_FALSE(fs::exists(slow.source() / "Parlora" / "Audio" / m.id.uuidString()));
    EXPECT_TRUE(fs::exists(slow.source() / "Parlora" / "Audio" / recent.id.uuidString() / "mic.wav"));
    EXPECT_TRUE(renamedOnDisk());
}

// A sync tool left a copy of the meeting's file beside it ("<ID> Kopie.json"): "Löschen", the quit and
// the next start. The meeting is back neither as itself nor as its copy nor as audio to recover, and
// the meeting beside it keeps all its files.
TEST(MeetingDelete, AMeetingWithACopyBesideItsFileStaysDeletedAtTheNextStart) {
    testsupport::TempDir data;
    const Meeting kept = meetingWithTracks(data.path(), "Bleibt", std::chrono::system_clock::now() - 48h);
    Meeting gone = meetingWithTracks(data.path(), "Wird gelöscht", std::chrono::system_clock::now() - 24h);
    gone.title = "Wird gelöscht Kopie";
    std::ofstream(data / "Parlora" / "Meetings" / (gone.id.uuidString() + " Kopie.json")) << MeetingJson::encode(gone);
    {
        StartedProgram first(data.path());
        ASSERT_TRUE(first.vm.findMeeting(gone.id));
        EXPECT_EQ(first.vm.meetings().size(), 2U) << "the copy is listed as a meeting of its own";
        first.vm.deleteMeeting(gone.id);
        first.p.h.writtenOut();
        first.app.shutDown();
    }
    StartedProgram next(data.path());
    next.p.h.writtenOut();
    waitForEvents([] { return false; }, 500ms); // the start's look for audio without a meeting
    next.p.h.writtenOut();
    EXPECT_FALSE(next.vm.findMeeting(gone.id)) << "the deleted meeting is back";
    ASSERT_TRUE(next.vm.findMeeting(kept.id));
    EXPECT_EQ(next.vm.meetings().size(), 1U);
    std::vector<std::string> left = dataFilesBelow(data.path());
    std::erase_if(left, [](const std::string& file) { return !file.starts_with("Audio") && !file.starts_with("Meetings"); });
    EXPECT_EQ(left, (std::vector<std::string>{"Audio", "Audio/" + kept.id.uuidString(), "Audio/" + kept.id.uuidString() + "/mic.wav",
                                              "Audio/" + kept.id.uuidString() + "/system.wav", "Meetings",
                                              "Meetings/" + kept.id.uuidString() + ".json"}));
}

// The meetings' folder takes no mark of the delete (chattr +i): the window says at once that the
// delete failed, the log says it once however often it is tried, and after the quit every start
// leaves the meeting out and says so again while the folder refuses; the first start after the folder
// takes writes again finishes the delete and says nothing.
TEST(MeetingDelete, ADeleteTheFolderTakesNoMarkOfIsSaidAtOnceAndAtEachStartUntilOneFinishesIt) {
    testsupport::TempDir data;
    const Meeting kept = meetingWithTracks(data.path(), "Bleibt", std::chrono::system_clock::now() - 48h);
    const Meeting gone = meetingWithTracks(data.path(), "Jour fixe", std::chrono::system_clock::now() - 24h);
    const std::string said =
        LastError::deleteFailureMessage({"Jour fixe"}, std::make_error_code(std::errc::operation_not_permitted));
    std::optional<testsupport::ImmutableFile> frozen(std::in_place, data / "Parlora" / "Meetings");
    if (!frozen->available()) SKIP_UNLESS_CI(frozen->reason());
    {
        platform::LogCapture log(true);
        StartedProgram first(data.path());
        const auto tries = first.followDeletes(gone.id);
        first.vm.deleteMeeting(gone.id);
        EXPECT_FALSE(first.vm.findMeeting(gone.id));
        ASSERT_TRUE(waitForEvents([&] { return !tries->empty(); }, 30s));
        EXPECT_EQ(tries->front(), std::errc::operation_not_permitted);
        EXPECT_EQ(first.vm.lastError(), said) << "the failed delete is not said at once";
        ASSERT_TRUE(waitForEvents([&] { return tries->size() >= 3; }, 60s)) << "the delete is not tried again";
        int errorLines = 0;
        for (const platform::LogRecord& record : log.records())
            errorLines += record.target == platform::LogTarget::systemLog && record.level == platform::LogLevel::error
                          && record.message.find(gone.id.uuidString()) != std::string::npos;
        EXPECT_EQ(errorLines, 1) << "a refusal for the same reason is logged at every try";
        first.app.shutDown();
    }
    for (const bool stillRefused : {true, false}) {
        SCOPED_TRACE(stillRefused ? "a start while the folder refuses" : "a start once the folder takes writes");
        if (!stillRefused) frozen.reset();
        StartedProgram next(data.path());
        const auto tries = next.followDeletes(gone.id);
        EXPECT_FALSE(next.vm.findMeeting(gone.id)) << "the deleted meeting is back";
        ASSERT_TRUE(next.vm.findMeeting(kept.id));
        ASSERT_TRUE(waitForEvents([&] { return !tries->empty(); }, 30s)) << "the start does not take up the delete";
        next.p.h.writtenOut();
        waitForEvents([] { return false; }, 500ms); // the start's look for audio without a meeting
        next.p.h.writtenOut();
        EXPECT_FALSE(next.vm.findMeeting(gone.id)) << "its audio came back as a meeting";
        EXPECT_EQ(next.vm.meetings().size(), 1U);
        EXPECT_EQ(next.vm.lastError(), stillRefused ? said : "");
        EXPECT_EQ(fs::exists(data / "Parlora" / "Meetings" / (gone.id.uuidString() + ".json")), stillRefused);
        EXPECT_EQ(fs::exists(data / "Parlora" / "Audio" / gone.id.uuidString()), stillRefused);
        next.app.shutDown();
    }
    StartedProgram last(data.path());
    last.p.h.writtenOut();
    EXPECT_FALSE(last.vm.findMeeting(gone.id));
    EXPECT_EQ(last.vm.meetings().size(), 1U);
    EXPECT_EQ(last.vm.lastError(), "");
    std::vector<std::string> left = dataFilesBelow(data.path());
    std::erase_if(left, [](const std::string& file) { return !file.starts_with("Audio") && !file.starts_with("Meetings"); });
    EXPECT_EQ(left, (std::vector<std::string>{"Audio", "Audio/" + kept.id.uuidString(), "Audio/" + kept.id.uuidString() + "/mic.wav",
                                              "Audio/" + kept.id.uuidString() + "/system.wav", "Meetings",
                                              "Meetings/" + kept.id.uuidString() + ".json"}));
    for (const auto& entry : fs::recursive_directory_iterator(data / "config"))
        EXPECT_EQ(entry.path().filename(), "defaults.json") << "a delete's intent outlives it";
}
