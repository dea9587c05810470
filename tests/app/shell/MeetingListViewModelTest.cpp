#include "app/shell/MeetingListViewModel.h"

#include <csignal>
#include <filesystem>
#include <utility>

#include <sys/resource.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/services/llm/MeetingAgent.h"
#include "app/services/llm/MemoryPressureWatcher.h"
#include "app/services/speech/TranscriptionService.h"
#include "app/shell/MeetingListModel.h"
#include "app/shell/NotificationCenter.h"
#include "platform/audio/AVAudioFile.h"
#include "platform/log/LogCapture.h"
#include "app/shell/meetings/LastError.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/Gate.h"
#include "tests/support/InodeFlag.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/SmallDisk.h"
#include "testing/ModelFolders.h"

namespace shelltest {
namespace {

constexpr auto hours = [](double h) {
    return std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::ratio<3600>>(h));
};

class MeetingListViewModelTest : public ::testing::Test {
protected:
    ShellHarness h;

    std::unique_ptr<MeetingListViewModel> makeViewModel() {
        if (!h.services) h.build();
        return std::make_unique<MeetingListViewModel>(*h.services);
    }
    // Stops the recording while the microphone's recorder stays held at its stop until `ending`
    // opens, as a slow disk holds a recorder's last write; true once the stop returned and it is held.
    bool stopHeldAt(MeetingListViewModel& vm, testsupport::Gate& ending) {
        h.mic->onStop = [&ending](const std::filesystem::path&) { ending.pass(); };
        vm.stopRecording();
        return waitForEvents([&] { return ending.waiting() == 1; }, 10s);
    }
};

TEST_F(MeetingListViewModelTest, LoadsNewestFirstAndPurgesOnlyFromOneDayOn) {
    struct Case {
        std::optional<std::int64_t> autoDeleteDays;
        std::vector<std::string> expected;
    };
    const Case cases[] = {{std::nullopt, {"new", "week", "old"}},
                          {0, {"new", "week", "old"}},
                          {-3, {"new", "week", "old"}},
                          {30, {"new", "week"}},
                          {1, {"new"}}};
    for (const Case& c : cases) {
        ShellHarness harness;
        harness.build();
        harness.storeMeeting("week", harness.now - hours(24 * 7));
        harness.storeMeeting("old", harness.now - hours(24 * 40));
        harness.storeMeeting("new", harness.now - hours(1));
        if (c.autoDeleteDays) harness.defaults().set("autoDeleteDays", static_cast<long long>(*c.autoDeleteDays));
        MeetingListViewModel vm(*harness.services);
        std::vector<std::string> titles;
        for (const Meeting& m : vm.meetings()) titles.push_back(m.title);
        EXPECT_EQ(titles, c.expected) << "autoDeleteDays " << c.autoDeleteDays.value_or(999);
        // The purged files are gone as well, and the list model shows the same rows.
        harness.writtenOut();
        EXPECT_EQ(harness.services->storage().loadAll().size(), c.expected.size());
        ASSERT_EQ(vm.meetingModel()->rowCount(), int(c.expected.size()));
        EXPECT_EQ(vm.meetingModel()->index(0).data(MeetingListModel::TitleRole).toString().toStdString(),
                  c.expected[0]);
    }
}

TEST_F(MeetingListViewModelTest, ConsentReminderIsDueOnlyPastTwentyFourHoursAndNeverForATitledStart) {
    struct Case {
        const char* name;
        std::optional<Date::duration> lastShownAgo; // none: never shown
        bool disabled;
        bool due;
    };
    const Case cases[] = {{"never shown", std::nullopt, false, true},
                          {"exactly 24 h", hours(24), false, false},
                          {"24 h and 1 s", hours(24) + std::chrono::seconds(1), false, true},
                          {"an hour ago", hours(1), false, false},
                          {"switched off", std::nullopt, true, false},
                          {"switched off, long ago", hours(100), true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness harness;
        harness.build();
        if (c.lastShownAgo) harness.defaults().set("lastDisclosureShown", harness.now - *c.lastShownAgo);
        if (c.disabled) harness.defaults().set("disableDisclosureReminder", true);
        MeetingListViewModel vm(*harness.services);
        vm.toggleRecording();
        settle();
        EXPECT_EQ(vm.pendingDisclosure(), c.due);
        EXPECT_EQ(vm.isRecording(), !c.due);
        EXPECT_EQ(vm.meetings().size(), c.due ? 0u : 1u); // a due reminder creates no meeting
        if (c.due) {
            vm.acknowledgeDisclosure();
            settle();
            EXPECT_FALSE(vm.pendingDisclosure());
            EXPECT_TRUE(vm.isRecording());
            EXPECT_EQ(harness.defaults().date("lastDisclosureShown"), harness.now);
        }
    }
    // A titled start never asks, even when the reminder is due.
    ShellHarness harness;
    harness.build();
    MeetingListViewModel vm(*harness.services);
    ASSERT_TRUE(vm.isDisclosureDue());
    vm.startRecordingTitled("Planung");
    settle();
    EXPECT_FALSE(vm.pendingDisclosure());
    ASSERT_TRUE(vm.isRecording());
    EXPECT_EQ(vm.meetings()[0].title, "Planung");
    // And while a recording runs it does nothing.
    vm.startRecordingTitled("Zweite");
    settle();
    EXPECT_EQ(vm.meetings().size(), 1u);
}

TEST_F(MeetingListViewModelTest, StartCreatesSelectsAndSavesTheMeetingBeforeTheCaptureAndOpensThePanels) {
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    h.storeMeeting("Älter", h.now - hours(2));
    std::optional<Meeting> atCaptureStart;
    std::optional<Uuid> selectedAtCaptureStart;
    auto vm = makeViewModel();
    h.mic->onStart = [&] {
        atCaptureStart = h.onDisk(vm->meetings().front().id);
        selectedAtCaptureStart = vm->selectedMeetingID();
    };
    QAbstractItemModelTester tester(vm->meetingModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy recording(vm.get(), &MeetingListViewModel::isRecordingChanged);

    vm->toggleRecording();
    EXPECT_TRUE(vm->meetings().size() == 1u); // nothing yet: the start runs on the event loop
    settle();

    ASSERT_EQ(vm->meetings().size(), 2u);
    const Meeting& started = vm->meetings().front();
    EXPECT_EQ(started.status, MeetingStatus::recording);
    EXPECT_EQ(started.title, vm->defaultMeetingTitle().toStdString());
    EXPECT_EQ(started.date, h.now);
    ASSERT_TRUE(atCaptureStart);
    EXPECT_EQ(atCaptureStart->status, MeetingStatus::recording);
    EXPECT_EQ(selectedAtCaptureStart, started.id);
    EXPECT_EQ(vm->currentMeetingID(), started.id);
    EXPECT_TRUE(vm->isRecording());
    EXPECT_EQ(recording.count(), 1);
    EXPECT_TRUE(vm->agent()->isRunning());
    EXPECT_EQ(h.panels.calls, (std::vector<std::string>{"showRecorder", "showAgentOverlay"}));
    EXPECT_EQ(vm->meetingModel()->index(0).data(MeetingListModel::StatusRole).toString(), "recording");
}

TEST_F(MeetingListViewModelTest, ACaptureThatCannotStartMarksTheMeetingFailedAndSaysWhy) {
    h.failMicStart = "Mikrofon belegt";
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    platform::LogCapture log;
    auto vm = makeViewModel();
    vm->toggleRecording();
    settle();

    ASSERT_EQ(vm->meetings().size(), 1u);
    const Meeting& meeting = vm->meetings().front();
    EXPECT_EQ(meeting.status, MeetingStatus::failed);
    // The meeting keeps the reason the banner gave, in its file as well.
    EXPECT_EQ(meeting.errorMessage, "Aufnahme: Mikrofon belegt");
    EXPECT_EQ(vm->lastError(), "Aufnahme: Mikrofon belegt");
    EXPECT_EQ(h.onDisk(meeting.id)->status, MeetingStatus::failed);
    EXPECT_EQ(h.onDisk(meeting.id)->errorMessage, "Aufnahme: Mikrofon belegt");
    EXPECT_FALSE(vm->isRecording());
    EXPECT_EQ(vm->selectedMeetingID(), meeting.id);
    EXPECT_FALSE(vm->agent()->isRunning());
    EXPECT_TRUE(h.panels.calls.empty());
    EXPECT_TRUE(log.contains("Mikrofon belegt"));
    EXPECT_FALSE(std::filesystem::exists(h.services->storage().subdirectory("Audio") / meeting.id.uuidString()))
        << "the start left its folder behind";
}

// A recordings folder that takes nothing (a read-only disk, a folder marked immutable, a full disk):
// the banner and the failed meeting say why in German, the meeting stays failed after the processing
// of interrupted meetings ran, and nothing of the start is left in the folder.
TEST_F(MeetingListViewModelTest, AStartTheRecordingsFolderRefusesIsSaidByTheBannerAndTheMeetingAndLeavesNothing) {
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    const std::filesystem::path audio = h.services->storage().subdirectory("Audio");
    const std::string readOnly = "Die Aufnahme konnte nicht starten: Der Datenträger mit dem Ordner für Aufnahmen ist "
                                 "schreibgeschützt. Hebe den Schreibschutz auf und starte sie dann erneut.";
    const std::string refused = "Die Aufnahme konnte nicht starten: Parlora darf in den Ordner für Aufnahmen nicht "
                                "schreiben. Prüfe seine Rechte und starte sie dann erneut.";
    const std::string full = "Speicher voll: Die Aufnahme konnte nicht starten. Schaffe Platz auf dem Datenträger und "
                             "starte sie dann erneut.";
    struct Refusal {
        std::shared_ptr<void> hold;
        std::string expected;
        std::string unavailable;
        std::vector<std::string> left; // what stays in the folder: what was there before
    };
    const struct {
        const char* name;
        std::function<Refusal()> refuse;
    } cases[] = {
        {"a read-only disk",
         [&] {
             auto folder = std::make_shared<testsupport::ReadOnlyFolder>(audio);
             return Refusal{folder, folder->readOnlyDisk() ? readOnly : refused, folder->available() ? "" : folder->reason(), {}};
         }},
        {"a folder marked immutable",
         [&] {
             auto folder = std::make_shared<testsupport::ImmutableFile>(audio);
             return Refusal{folder, refused, folder->available() ? "" : folder->reason(), {}};
         }},
        {"a full disk",
         [&] {
             auto disk = std::make_shared<testsupport::SmallDisk>(audio, 64 * 1024);
             if (disk->available()) disk->fill("filler");
             return Refusal{disk, full, disk->available() ? "" : disk->reason(), {"filler"}};
         }},
    };
    auto vm = makeViewModel();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Refusal refusal = c.refuse();
        if (!refusal.unavailable.empty()) SKIP_UNLESS_CI(refusal.unavailable);
        vm->toggleRecording();
        settle();
        ASSERT_FALSE(vm->isRecording());
        const Meeting meeting = vm->meetings().front();
        EXPECT_EQ(meeting.status, MeetingStatus::failed);
        EXPECT_EQ(meeting.errorMessage, refusal.expected);
        EXPECT_EQ(vm->lastError(), refusal.expected);
        EXPECT_EQ(h.onDisk(meeting.id)->errorMessage, refusal.expected);
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(audio)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, refusal.left) << "the start left something behind";

        vm->resumeInterruptedMeetings();
        settle();
        EXPECT_EQ(h.onDisk(meeting.id)->status, MeetingStatus::failed);
        EXPECT_EQ(h.onDisk(meeting.id)->errorMessage, refusal.expected);
        // Nothing was recorded: a retry has nothing to work on and leaves the reason where it is.
        vm->retryProcessing(meeting.id);
        EXPECT_FALSE(vm->isBusy(meeting.id));
        settle();
        EXPECT_EQ(h.onDisk(meeting.id)->status, MeetingStatus::failed);
        EXPECT_EQ(h.onDisk(meeting.id)->errorMessage, refusal.expected);
    }
}

TEST_F(MeetingListViewModelTest, StopWritesLengthAndFilesWithTranscribingOnceAndASecondStopDoesNothing) {
    // The speech model's load waits until the test has seen the stop written, so the processing has
    // not moved the meeting on by then.
    auto load = std::make_shared<testsupport::Gate>();
    h.options.transcription.engineFactory = [load](const auralex::AuralexConfig&) -> std::shared_ptr<SpeechEngine> {
        load->pass();
        throw std::runtime_error("Modell fehlt");
    };
    h.build();
    const testsupport::Gate::OpenOnExit opened(*load);
    h.defaults().set("disableDisclosureReminder", true);
    auto vm = makeViewModel();
    vm->toggleRecording();
    settle();
    ASSERT_TRUE(vm->isRecording());
    const Uuid id = *vm->currentMeetingID();
    h.mic->feed(std::vector<float>(16000, 0.0f));

    std::vector<MeetingStatus> written;
    // The writes of the start may reach the disk after the stop; those that say it ended count.
    QObject::connect(vm.get(), &MeetingListViewModel::meetingSaved, [&](const QString& saved) {
        if (saved != text(id)) return;
        // Read when word of the write comes, by which time a later one may have landed: once per state.
        const MeetingStatus status = h.onDisk(id)->status;
        if (status != MeetingStatus::recording && (written.empty() || written.back() != status)) written.push_back(status);
    });
    vm->toggleRecording();
    vm->toggleRecording(); // a quick second click while the first stop is queued
    settle();
    vm->stopRecording();
    EXPECT_FALSE(vm->isRecording());
    EXPECT_FALSE(vm->agent()->isRunning());
    EXPECT_EQ(h.panels.calls, (std::vector<std::string>{"showRecorder", "showAgentOverlay", "closeRecorder",
                                                         "closeAgentOverlay"}));
    // Written once the tracks are on the disk.
    ASSERT_TRUE(waitForEvents([&] { return !written.empty(); }));
    EXPECT_EQ(written.front(), MeetingStatus::transcribing);
    // The processing waits for the model: what was written so far is the stop's, once.
    h.writtenOut();
    EXPECT_EQ(written, std::vector<MeetingStatus>{MeetingStatus::transcribing});
    load->open();
    const Meeting stopped = MeetingJson::decode(testsupport::readFile(h.services->storage().meetingFile(id)));
    // The processing runs on (no model: the transcription fails); the stop itself wrote once.
    ASSERT_TRUE(waitForEvents([&] { return !vm->isBusy(id); }));
    const Meeting processed = *h.onDisk(id);
    EXPECT_EQ(processed.micAudioPath, (h.services->storage().audioDirectory(id) / "mic.wav").string());
    EXPECT_EQ(processed.systemAudioPath, (h.services->storage().audioDirectory(id) / "system.wav").string());
    EXPECT_EQ(processed.status, MeetingStatus::failed);
    (void)stopped;
}

// On a disk that holds a file while it syncs it, a recorder's last write can wait seconds (here
// the microphone's, until the test lets it end). The stop answers at once, the lists show it, and
// the meeting's processing and its file wait for the recorders; a record press meanwhile starts
// the next recording once they have ended.
TEST_F(MeetingListViewModelTest, AStopWhoseRecordersAreSlowToEndAnswersAtOnceAndProcessesOnceTheyHave) {
    h.build();
    auto vm = makeViewModel();
    testsupport::Gate ending;
    const testsupport::Gate::OpenOnExit opened(ending);
    vm->startRecording("Erste");
    ASSERT_TRUE(vm->isRecording());
    const Uuid first = *vm->currentMeetingID();
    h.mic->feed(std::vector<float>(3 * 16000, 0.1f));
    h.system->feed(std::vector<float>(2 * 16000, 0.1f));

    ASSERT_TRUE(stopHeldAt(*vm, ending));
    EXPECT_FALSE(vm->isRecording());
    EXPECT_EQ(h.panels.calls, (std::vector<std::string>{"showRecorder", "showAgentOverlay", "closeRecorder",
                                                         "closeAgentOverlay"}));
    EXPECT_EQ(vm->findMeeting(first)->status, MeetingStatus::transcribing);
    vm->startRecording("Zweite");
    settle();
    EXPECT_FALSE(vm->isRecording()) << "started over recorders still ending";
    // Busy, so neither the screen nor a retry takes up files that are not complete yet.
    EXPECT_TRUE(vm->isBusy(first));
    vm->retryProcessing(first);
    settle();
    EXPECT_FALSE(vm->isProcessing()) << "processed before its files were complete";
    h.writtenOut();
    EXPECT_EQ(h.onDisk(first)->status, MeetingStatus::recording) << "the file said the stop before its tracks ended";

    ending.open();
    ASSERT_TRUE(waitForEvents([&] { return vm->isRecording(); }, 10s)) << "the press meanwhile was lost";
    const Uuid second = *vm->currentMeetingID();
    EXPECT_NE(second, first);
    EXPECT_EQ(vm->findMeeting(second)->title, "Zweite");
    h.mic->onStop = nullptr;
    vm->stopRecording();
    for (const Uuid& id : {first, second}) ASSERT_TRUE(waitForEvents([&] { return !vm->isBusy(id); }, 30s));
    const Meeting stopped = *h.onDiskAfterStop(first);
    EXPECT_NE(stopped.status, MeetingStatus::recording);
    EXPECT_DOUBLE_EQ(stopped.duration, 3.0) << "the longer track's length";
    EXPECT_EQ(stopped.micAudioPath, (h.services->storage().audioDirectory(first) / "mic.wav").string());
    EXPECT_EQ(platform::AVAudioFile(*stopped.micAudioPath).length(), 3 * 16000);
}

// A meeting deleted while its recorders still end is neither processed nor written back.
TEST_F(MeetingListViewModelTest, AMeetingDeletedWhileItsRecordersEndStaysGone) {
    h.build();
    auto vm = makeViewModel();
    testsupport::Gate ending;
    const testsupport::Gate::OpenOnExit opened(ending);
    vm->startRecording("Verworfen");
    ASSERT_TRUE(vm->isRecording());
    const Uuid id = *vm->currentMeetingID();
    h.mic->feed(std::vector<float>(16000, 0.1f));
    ASSERT_TRUE(stopHeldAt(*vm, ending));
    vm->deleteMeeting(id);
    EXPECT_FALSE(vm->findMeeting(id));

    ending.open();
    ASSERT_TRUE(waitForEvents([&] { return !vm->captureService()->isEnding(); }, 10s));
    settle();
    EXPECT_FALSE(vm->isBusy(id));
    EXPECT_FALSE(vm->findMeeting(id));
    ASSERT_TRUE(waitForEvents([&] { return !vm->captureService()->isSyncing(id); }, 10s));
    // This test's recorder writes its file anew at the stop, where a real one completes the file it
    // holds open: a folder the delete found full again is removed at its next try.
    const MeetingStorage& storage = h.services->storage();
    EXPECT_TRUE(waitForEvents([&] {
        return !std::filesystem::exists(storage.meetingFile(id)) && !std::filesystem::exists(storage.audioDirectoryPath(id));
    }, 20s));
    h.writtenOut();
    EXPECT_FALSE(std::filesystem::exists(storage.meetingFile(id))) << "written back after its delete";
}

TEST_F(MeetingListViewModelTest, DetectedMeetingsArePublishedUnlessRecordingAndStartWithTheirName) {
    h.build();
    auto vm = makeViewModel();
    h.services->notifications().post("ParloraDidDetectMeeting", {{"name", "Zoom"}, {"bundleID", "us.zoom.xos"}});
    settle();
    EXPECT_EQ(vm->detectedMeetingAppName(), "Zoom");
    h.services->notifications().post("ParloraDidDetectMeeting", {{"bundleID", "com.microsoft.teams"}});
    settle();
    EXPECT_EQ(vm->detectedMeetingAppName(), "Meeting-App");
    h.services->notifications().post("SomethingElse", {{"name", "Slack"}});
    settle();
    EXPECT_EQ(vm->detectedMeetingAppName(), "Meeting-App");

    vm->setDetectedMeetingAppName("Zoom");
    vm->recordDetectedMeeting(); // the reminder is due, but a detected meeting starts without it
    EXPECT_FALSE(vm->detectedMeetingAppName());
    settle();
    ASSERT_TRUE(vm->isRecording());
    EXPECT_EQ(vm->meetings().front().title, "Zoom – " + vm->defaultMeetingTitle().toStdString());
    EXPECT_FALSE(vm->pendingDisclosure());

    h.services->notifications().post("ParloraDidDetectMeeting", {{"name", "Teams"}});
    settle();
    EXPECT_FALSE(vm->detectedMeetingAppName()); // ignored while recording
}

TEST_F(MeetingListViewModelTest, DefaultTitleWithoutADetectedName) {
    h.build();
    auto vm = makeViewModel();
    vm->recordDetectedMeeting();
    settle();
    ASSERT_TRUE(vm->isRecording());
    EXPECT_EQ(vm->meetings().front().title, vm->defaultMeetingTitle().toStdString());
    EXPECT_TRUE(vm->defaultMeetingTitle().startsWith("Meeting "));
    EXPECT_TRUE(vm->defaultMeetingTitle().contains("2025"));
}

TEST_F(MeetingListViewModelTest, AgentAsksSixtySecondsAfterTheStartAndAppendsToTheRecordingMeeting) {
    // Three live segments in the agent's window, from one 5-second chunk.
    h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
        std::vector<auralex::TranscriptionSegment> segments(3);
        for (int i = 0; i < 3; ++i) {
            segments[i].start = float(i);
            segments[i].end = float(i) + 0.9f;
            segments[i].text = " Satz " + std::to_string(i);
        }
        return std::vector<auralex::TranscriptionResult>{auralex::TranscriptionResult("", segments, "de")};
    };
    h.model.pieces = {R"({"questions": ["Wer entscheidet?", "Bis wann?"]})"};
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    auto vm = makeViewModel();
    vm->toggleRecording();
    settle();
    const Uuid id = *vm->currentMeetingID();
    vm->addUserQuestion(text(id), "wer entscheidet?"); // asked already: the agent's copy is skipped
    h.mic->feed(std::vector<float>(16000 * 6, 0.1f));
    ASSERT_TRUE(waitForEvents([&] { return vm->liveTranscriber()->partialSegments().size() >= 3; }));

    h.agentEnvironment.advance(59s);
    EXPECT_TRUE(h.model.requests.empty());
    h.agentEnvironment.advance(1s);
    ASSERT_EQ(h.model.requests.size(), 1u);
    const Meeting& meeting = *vm->findMeeting(id);
    ASSERT_EQ(meeting.agentQuestions.size(), 2u);
    EXPECT_EQ(meeting.agentQuestions[1].text, "Bis wann?");
    EXPECT_EQ(meeting.agentQuestions[1].source, AgentQuestion::Source::auto_);
    EXPECT_EQ(h.onDisk(id)->agentQuestions.size(), 2u);
}

TEST_F(MeetingListViewModelTest, AgentQuestionsSkipKnownTextsIgnoringCaseButKeepRepeatsOfOneCall) {
    h.build();
    const Meeting stored = h.storeMeeting("Runde", h.now);
    auto vm = makeViewModel();
    vm->addUserQuestion(text(stored.id), "Wer macht was?");
    vm->appendAgentQuestions(stored.id, {"WER MACHT WAS?", "Neu", "Neu"}, 42);
    const Meeting onDisk = *h.onDisk(stored.id);
    ASSERT_EQ(onDisk.agentQuestions.size(), 3u);
    EXPECT_EQ(onDisk.agentQuestions[1].text, "Neu");
    EXPECT_EQ(onDisk.agentQuestions[2].text, "Neu");
    EXPECT_EQ(onDisk.agentQuestions[1].contextWindowStart, 42);
    vm->appendAgentQuestions(Uuid::random(), {"x"}, 0); // unknown meeting: nothing
    EXPECT_EQ(h.services->storage().loadAll().size(), 1u);
}

TEST_F(MeetingListViewModelTest, CriticalMemoryPressureUnloadsTheSpeechModelOfTheRealService) {
    testsupport::assembleScriptedModelFolder(h.temp.path() / "bundle" / "openai_whisper-base");
    h.options.transcription.engineFactory = {}; // the real engine over the bundled test model
    h.options.memoryPressure.unloadOllamaModels = [] {};
    h.build();
    h.services->transcription().ensureLoaded();
    ASSERT_TRUE(h.services->transcription().pipeline());
    EXPECT_TRUE(h.services->memoryPressure().handlePressureEvent(MemoryPressureLevel::critical));
    EXPECT_TRUE(waitForEvents([&] { return !h.services->transcription().pipeline(); }));
}

// The meetings' folder did not answer at the start: the list is read on a worker and arrives after
// the person and the other list have acted. It comes merged with that: the recording started
// meanwhile and its rename, another list's rename and delete stay as they were made; the purge runs
// on the arrived list only, and the list says why it is empty until then.
TEST_F(MeetingListViewModelTest, AListReadLaterKeepsWhatHappenedBeforeItArrivedAndPurgesOnlyThen) {
    h.options.meetingsListedLater = true;
    // The one worker is held, so the list is read only once the test has acted.
    h.options.workerThreads = 1;
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    h.defaults().set("autoDeleteDays", 30LL);
    const Meeting kept = h.storeMeeting("Bleibt", h.now - hours(2));
    const Meeting renamedElsewhere = h.storeMeeting("Alter Titel", h.now - hours(3));
    const Meeting deletedElsewhere = h.storeMeeting("Anderswo gelöscht", h.now - hours(4));
    const Meeting expired = h.storeMeeting("Abgelaufen", h.now - hours(24 * 40));
    testsupport::Gate worker;
    const testsupport::Gate::OpenOnExit opened(worker);
    h.services->workers().start([&worker] { worker.pass(); });
    ASSERT_TRUE(waitForEvents([&] { return worker.waiting() == 1; }, 10s));

    auto vm = makeViewModel();
    QAbstractItemModelTester tester(vm->meetingModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy listed(vm.get(), &MeetingListViewModel::meetingsListedChanged);
    settle();
    EXPECT_FALSE(vm->meetingsListed());
    EXPECT_TRUE(vm->meetings().empty());
    const QString folder = QString::fromStdString((h.temp.path() / "Parlora" / "Meetings").string());
    EXPECT_EQ(vm->meetingsFolderNote(),
              QStringLiteral("Der Ordner „%1“ antwortet nicht. Die Meetings erscheinen, sobald er antwortet.").arg(folder));
    // The purge asked for now waits for the whole list.
    vm->purgeExpiredMeetings();
    h.writtenOut();
    EXPECT_TRUE(h.onDisk(expired.id)) << "purged before the list was read";

    // Meanwhile: a recording with a name of its own, another list's rename and delete.
    vm->toggleRecording();
    settle();
    ASSERT_EQ(vm->meetings().size(), 1u);
    Meeting recording = vm->meetings().front();
    recording.title = "Neu benannt";
    vm->updateMeeting(recording);
    QObject otherList;
    Meeting renamed = renamedElsewhere;
    renamed.title = "Neuer Titel";
    h.services->meetingChanges().announceWritten(renamed, &otherList);
    // Its file is still there when the list is read (its delete lands after that read).
    h.services->meetingChanges().announceDeleted(deletedElsewhere.id, &otherList);

    worker.open();
    ASSERT_TRUE(waitForEvents([&] { return vm->meetingsListed(); }, 30s)) << "the list never arrived";
    EXPECT_EQ(listed.count(), 1);
    EXPECT_TRUE(vm->meetingsFolderNote().isEmpty());
    std::vector<std::string> titles;
    for (const Meeting& m : vm->meetings()) titles.push_back(m.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Neu benannt", "Bleibt", "Neuer Titel"}));
    EXPECT_EQ(vm->meetingModel()->rowCount(), 3);
    EXPECT_TRUE(vm->isRecording());
    EXPECT_EQ(vm->currentMeetingID(), recording.id);
    // The expired meeting went with the arrival's purge; nothing else did.
    h.writtenOut();
    EXPECT_FALSE(h.onDisk(expired.id));
    EXPECT_TRUE(h.onDisk(kept.id));
    ASSERT_TRUE(h.onDisk(recording.id));
    EXPECT_EQ(h.onDisk(recording.id)->title, "Neu benannt");
    vm->stopRecording();
    settle();
}

TEST_F(MeetingListViewModelTest, UpdateNeverBringsBackADeletedMeeting) {
    h.build();
    const Meeting stored = h.storeMeeting("Alt", h.now);
    auto vm = makeViewModel();
    Meeting copy = *vm->findMeeting(stored.id);
    vm->deleteMeeting(stored.id);
    copy.title = "Neu";
    vm->updateMeeting(copy);
    EXPECT_FALSE(h.onDisk(stored.id));
    // A meeting another view model loaded (its file exists) is written although this list lacks it.
    MeetingListViewModel other(*h.services);
    const Meeting second = h.storeMeeting("Zweites", h.now);
    Meeting renamed = second;
    renamed.title = "Umbenannt";
    other.updateMeeting(renamed);
    EXPECT_EQ(h.onDisk(second.id)->title, "Umbenannt");
}

// Lowers this process's file-size limit for the life of the object, so every write past `bytes`
// fails as on a full disk (the signal the kernel sends for it is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &previous_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { lift(); }
    void lift() {
        if (lifted_) return;
        lifted_ = true;
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit previous_{};
    void (*oldHandler_)(int) = nullptr;
    bool lifted_ = false;
};

TEST_F(MeetingListViewModelTest, AFailedSaveIsShownNeverReportedSavedAndWrittenOnceThereIsSpace) {
    h.build();
    const Meeting stored = h.storeMeeting("Vorher", h.now);
    auto vm = makeViewModel();
    QSignalSpy saved(vm.get(), &MeetingListViewModel::meetingSaved);
    QSignalSpy errors(vm.get(), &MeetingListViewModel::lastErrorChanged);
    {
        FileSizeLimit full(16); // no meeting document fits
        vm->renameMeeting(stored.id, "Nachher");
        h.writtenOut();
    }
    EXPECT_EQ(saved.count(), 0);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_TRUE(vm->lastError().starts_with("Speichern fehlgeschlagen: „Nachher“")) << vm->lastError();
    EXPECT_TRUE(vm->unsavedMeetings().contains(stored.id));
    EXPECT_EQ(h.onDisk(stored.id)->title, "Vorher"); // the previous document is whole
    EXPECT_EQ(vm->findMeeting(stored.id)->title, "Nachher"); // the list keeps the change

    // Space again: the timer writes the meeting and takes the message away.
    ASSERT_TRUE(waitForEvents([&] { return saved.count() == 1; }, 15s));
    EXPECT_EQ(saved.takeFirst().at(0).toString(), text(stored.id));
    EXPECT_EQ(h.onDisk(stored.id)->title, "Nachher");
    EXPECT_EQ(vm->lastError(), "");
    EXPECT_TRUE(vm->unsavedMeetings().empty());
}

TEST_F(MeetingListViewModelTest, AFileThatRefusesAudioStopsTheRecordingAtOnceKeepingWhatWasRecorded) {
    h.build();
    auto vm = makeViewModel();
    vm->startRecording("Lang");
    ASSERT_TRUE(vm->isRecording());
    const Uuid id = *vm->currentMeetingID();
    h.mic->feed(std::vector<float>(16000, 0.25f));
    h.mic->refuseWrites("No space left on device");

    // Reported on the main thread's next turn: the banner, and the recording ended by itself.
    ASSERT_TRUE(waitForEvents([&] { return !vm->isRecording(); }, 5s));
    EXPECT_EQ(QString::fromStdString(vm->lastError()), AudioCaptureService::storageFullMessage());
    EXPECT_EQ(vm->captureService()->errorMessage(), AudioCaptureService::storageFullMessage());
    const Meeting stopped = *h.onDiskAfterStop(id);
    EXPECT_NE(stopped.status, MeetingStatus::recording);
    ASSERT_TRUE(stopped.micAudioPath);
    EXPECT_EQ(platform::AVAudioFile(*stopped.micAudioPath).length(), 16000);
    ASSERT_TRUE(waitForEvents([&] { return !vm->isBusy(id); }, 30s));

    // The next recording starts clean: no stale failure ends it.
    vm->startRecording("Danach");
    ASSERT_TRUE(vm->isRecording());
    EXPECT_EQ(vm->captureService()->errorMessage(), "");
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(vm->isRecording());
    vm->stopRecording();
}

// The banner says in German why a meeting file could not be written, as a person can act on it,
// and names none of the files the storage worked with.
TEST(MeetingSaveFailureMessage, SaysWhyInGermanWithoutAFile) {
    const struct {
        const char* name;
        std::error_code cause;
        std::string expected;
    } cases[] = {
        {"no space", std::make_error_code(std::errc::no_space_on_device),
         "Speichern fehlgeschlagen: „Jour fixe“ (Speicher voll). Schaffe Platz auf dem Datenträger: Parlora versucht es "
         "erneut, sobald wieder Platz ist."},
        {"quota", std::error_code(EDQUOT, std::generic_category()),
         "Speichern fehlgeschlagen: „Jour fixe“ (Speicher voll). Schaffe Platz auf dem Datenträger: Parlora versucht es "
         "erneut, sobald wieder Platz ist."},
        {"read-only disk", std::make_error_code(std::errc::read_only_file_system),
         "Speichern fehlgeschlagen: „Jour fixe“ (Der Datenträger mit dem Ordner für Meetings ist schreibgeschützt). Hebe "
         "den Schreibschutz auf: Parlora versucht es alle paar Sekunden erneut."},
        {"no write access", std::make_error_code(std::errc::permission_denied),
         "Speichern fehlgeschlagen: „Jour fixe“ (Parlora darf in den Ordner für Meetings nicht schreiben). Prüfe seine "
         "Rechte: Parlora versucht es alle paar Sekunden erneut."},
        {"immutable", std::make_error_code(std::errc::operation_not_permitted),
         "Speichern fehlgeschlagen: „Jour fixe“ (Parlora darf in den Ordner für Meetings nicht schreiben). Prüfe seine "
         "Rechte: Parlora versucht es alle paar Sekunden erneut."},
        {"disk error", std::make_error_code(std::errc::io_error),
         "Speichern fehlgeschlagen: „Jour fixe“ (Der Datenträger meldet einen Schreibfehler). Prüfe den Datenträger: "
         "Parlora versucht es alle paar Sekunden erneut."},
        {"no system reason", {},
         "Speichern fehlgeschlagen: „Jour fixe“ (Die Meeting-Datei lässt sich nicht schreiben). Parlora versucht es alle "
         "paar Sekunden erneut."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LastError::saveFailureMessage("Jour fixe", c.cause), c.expected);
    }
}

// The banner's line of a delete the disk refuses: why, in German, that it is tried again, and which
// meetings; each of its lines and the save's is taken back on its own.
TEST(MeetingDeleteFailureMessage, SaysWhyAndThatItIsRetriedAndGoesOnItsOwn) {
    const struct {
        const char* name;
        std::vector<std::string> titles;
        std::error_code cause;
        std::string expected;
    } cases[] = {
        {"read-only disk", {"Jour fixe"}, std::make_error_code(std::errc::read_only_file_system),
         "Löschen fehlgeschlagen: „Jour fixe“ (Der Datenträger mit dem Ordner für Meetings ist schreibgeschützt). Hebe den "
         "Schreibschutz auf: Parlora versucht es alle paar Sekunden erneut."},
        {"no permission, three meetings", {"Jour fixe", "Retro", "Planung"}, std::make_error_code(std::errc::permission_denied),
         "Löschen fehlgeschlagen: „Jour fixe“ und 2 weitere (Parlora darf im Ordner für Meetings nichts entfernen). Prüfe "
         "seine Rechte: Parlora versucht es alle paar Sekunden erneut."},
        {"disk error", {"Jour fixe"}, std::make_error_code(std::errc::io_error),
         "Löschen fehlgeschlagen: „Jour fixe“ (Der Datenträger meldet einen Fehler). Prüfe den Datenträger: Parlora versucht "
         "es alle paar Sekunden erneut."},
        {"a recording still closing", {"Jour fixe"}, std::make_error_code(std::errc::directory_not_empty),
         "Löschen fehlgeschlagen: „Jour fixe“ (Seine Aufnahme ist noch in Gebrauch). Parlora versucht es alle paar Sekunden "
         "erneut."},
        {"full disk, no title", {""}, std::make_error_code(std::errc::no_space_on_device),
         "Löschen fehlgeschlagen: ein Meeting (Speicher voll). Schaffe Platz auf dem Datenträger: Parlora versucht es "
         "erneut, sobald wieder Platz ist."},
        {"anything else", {"Jour fixe"}, std::make_error_code(std::errc::resource_unavailable_try_again),
         "Löschen fehlgeschlagen: „Jour fixe“ (Die Dateien des Meetings lassen sich nicht entfernen). Parlora versucht es "
         "alle paar Sekunden erneut."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LastError::deleteFailureMessage(c.titles, c.cause), c.expected);
    }

    LastError errors;
    const std::error_code full = std::make_error_code(std::errc::no_space_on_device);
    errors.showSaveFailure("Eins", full);
    errors.showDeleteFailure({"Zwei"}, full);
    errors.showDeleteFailure({"Drei"}, full);
    const std::string save = LastError::saveFailureMessage("Eins", full);
    const std::string removal = LastError::deleteFailureMessage({"Drei"}, full);
    EXPECT_EQ(errors.text(), save + "\n" + removal) << "the delete's line replaces its last one";
    errors.clearSaveFailure();
    EXPECT_EQ(errors.text(), removal);
    errors.showSaveFailure("Eins", full);
    errors.clearDeleteFailure();
    EXPECT_EQ(errors.text(), save);
}

// A meeting file that a full disk refuses: the banner says so in German, without the temporary the
// write went through, and the meeting is written once there is room again.
TEST_F(MeetingListViewModelTest, AMeetingFileAFullDiskRefusesIsSaidInGermanAndWrittenOnceThereIsRoom) {
    h.build();
    testsupport::SmallDisk disk(h.services->storage().subdirectory("Meetings"), 256 * 1024);
    if (!disk.available()) SKIP_UNLESS_CI(disk.reason());
    const Meeting stored = h.storeMeeting("Vorher", h.now);
    auto vm = makeViewModel();
    QSignalSpy saved(vm.get(), &MeetingListViewModel::meetingSaved);
    disk.fill("filler");
    vm->renameMeeting(stored.id, "Nachher");
    h.writtenOut();

    EXPECT_EQ(vm->lastError(), "Speichern fehlgeschlagen: „Nachher“ (Speicher voll). Schaffe Platz auf dem Datenträger: "
                               "Parlora versucht es erneut, sobald wieder Platz ist.");
    EXPECT_EQ(h.onDisk(stored.id)->title, "Vorher");
    std::filesystem::remove(h.services->storage().subdirectory("Meetings") / "filler");
    ASSERT_TRUE(waitForEvents([&] { return saved.count() == 1; }, 15s));
    EXPECT_EQ(h.onDisk(stored.id)->title, "Nachher");
    EXPECT_EQ(vm->lastError(), "");
}

// A sync-conflict copy or a backup carrying an existing meeting's id: never listed nor written, and
// deleted with the meeting, which it would bring back otherwise.
TEST_F(MeetingListViewModelTest, ACopyWithTheSameIdIsNotListedNorWrittenAndGoesWithTheMeetingsDelete) {
    h.build();
    const Meeting genuine = h.storeMeeting("Echt", h.now);
    Meeting copy = genuine;
    copy.title = "Kopie";
    const auto folder = h.services->storage().subdirectory("Meetings");
    const auto copyFile = folder / (genuine.id.uuidString() + " (Konfliktkopie).json");
    testsupport::writeFile(copyFile, MeetingJson::encode(copy));
    platform::LogCapture log;

    auto vm = makeViewModel();
    ASSERT_EQ(vm->meetingCount(), 1);
    EXPECT_EQ(vm->meetings().front().title, "Echt");
    EXPECT_TRUE(log.contains("Konfliktkopie")) << "the copy is reported";

    vm->renameMeeting(genuine.id, "Echt, umbenannt");
    h.writtenOut();
    EXPECT_EQ(MeetingJson::decode(testsupport::readFile(copyFile)).title, "Kopie");
    ASSERT_NE(vm->lastError().find("Konfliktkopie"), std::string::npos);
    vm->deleteMeeting(genuine.id);
    h.writtenOut();
    EXPECT_FALSE(std::filesystem::exists(folder / (genuine.id.uuidString() + ".json")));
    EXPECT_FALSE(std::filesystem::exists(copyFile));
    EXPECT_EQ(vm->lastError(), "") << "the banner still names the copy that went with the meeting";
    EXPECT_TRUE(h.services->storage().loadAll().empty());
}

// The copies left out of the list are said in the window's error line, not only in the log; the
// line goes when the copies are gone.
TEST_F(MeetingListViewModelTest, CopiesWithTheSameIdAreReportedOnScreenUntilTheyAreGone) {
    h.build();
    const Meeting first = h.storeMeeting("Erstes", h.now);
    const Meeting second = h.storeMeeting("Zweites", h.now);
    const auto folder = h.services->storage().subdirectory("Meetings");
    const auto copyOf = [&](const Meeting& m, const std::string& suffix) {
        const auto file = folder / (m.id.uuidString() + suffix + ".json");
        testsupport::writeFile(file, MeetingJson::encode(m));
        return file;
    };
    struct Case {
        std::vector<std::pair<const Meeting*, std::string>> copies;
        std::vector<std::string> said;    // parts of the line
        std::vector<std::string> notSaid; // and what it must leave out
    };
    const std::string firstId = first.id.uuidString();
    const Case cases[] = {
        {{{&first, " (Konfliktkopie)"}},
         {"Doppelte Meeting-Datei: „" + firstId + " (Konfliktkopie).json“ trägt die ID eines anderen Meetings und wurde "
          "nicht geladen. Die Datei bleibt unverändert im Ordner „Meetings“."},
         {"weitere"}},
        // Five copies: three named (by the order the storage reports them), two counted.
        {{{&first, " (1)"}, {&first, " (2)"}, {&second, " (1)"}, {&second, " (2)"}, {&second, " (3)"}},
         {"Doppelte Meeting-Dateien: „", " und 2 weitere tragen die IDs anderer Meetings und wurden nicht geladen."},
         {"trägt"}},
    };
    for (const Case& c : cases) {
        std::vector<std::filesystem::path> files;
        for (const auto& [meeting, suffix] : c.copies) files.push_back(copyOf(*meeting, suffix));
        auto vm = makeViewModel();
        EXPECT_EQ(vm->meetingCount(), 2);
        const std::string line = vm->lastError();
        EXPECT_EQ(vm->property("lastError").toString().toStdString(), line);
        for (const std::string& part : c.said) EXPECT_NE(line.find(part), std::string::npos) << line << "\nlacks: " << part;
        for (const std::string& part : c.notSaid) EXPECT_EQ(line.find(part), std::string::npos) << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line: " << line;

        // The copies removed, a reload takes the line back.
        for (const auto& file : files) std::filesystem::remove(file);
        vm->reload();
        EXPECT_EQ(vm->lastError(), "");
    }

    // A copy that appears while the program runs is said at the next reading of the list, once
    // however often the list is read.
    auto vm = makeViewModel();
    vm->dismissLastError();
    const auto file = copyOf(second, " (Sicherung)");
    vm->reload();
    ASSERT_NE(vm->lastError().find("Doppelte Meeting-Datei"), std::string::npos);
    vm->reload();
    EXPECT_EQ(vm->lastError().find("Doppelte Meeting-Datei"), vm->lastError().rfind("Doppelte Meeting-Datei"))
        << "said once, however often the list is read: " << vm->lastError();
    std::filesystem::remove(file);
    vm->reload();
    EXPECT_EQ(vm->lastError(), "");
}

} // namespace
} // namespace shelltest
