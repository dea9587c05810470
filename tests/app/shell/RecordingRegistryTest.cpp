/*
 * Checks that two view models sharing one set of services can never record at the same time, and
 * that both see the one recording that runs. A start claims the shared registry for its view
 * model; a stop, a deletion, a failed start or the view model's destruction has to free it again.
 * While it is claimed, a start on the other view model must end in an error message and leave
 * files, lists and the running recording as they were. Much of this happens on later turns of the
 * event loop, so the tests call settle() or waitForEvents() before they look. Where a check
 * follows an action directly, the effect is required within the call itself.
 */
#include "app/shell/RecordingRegistry.h"

#include <filesystem>
#include <functional>
#include <string>

#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/NotificationCenter.h"
#include "tests/app/shell/ShellTestSupport.h"

namespace shelltest {
namespace {

// Two view models over one root, as the main window's and the tray panel's.
class RecordingRegistryTest : public ::testing::Test {
protected:
    // build() has to come first, since both view models are made from the harness's services. With
    // the reminder disabled a start records without asking; the test about the reminder turns it
    // back on before its first start.
    void SetUp() override {
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
        window = std::make_unique<MeetingListViewModel>(*h.services);
        tray = std::make_unique<MeetingListViewModel>(*h.services);
    }
    RecordingRegistry& recordings() { return h.services->recordings(); }
    // Counts the .json entries directly in the Meetings folder, after writtenOut(); anything else
    // lying there does not change the number.
    std::size_t meetingFiles() {
        h.writtenOut();
        std::size_t files = 0;
        for (const auto& entry : std::filesystem::directory_iterator(h.services->storage().subdirectory("Meetings")))
            files += entry.path().extension() == ".json";
        return files;
    }

    // Declared before the view models and so destroyed after them, because they are built on its
    // services. Moving it below them would reverse that.
    ShellHarness h;
    std::unique_ptr<MeetingListViewModel> window;
    std::unique_ptr<MeetingListViewModel> tray;
};

// Makes ten attempts, five roads against each of the two possible recorders. One recording stays
// up through all five roads of a round, so each refusal must leave it intact for the next.
TEST_F(RecordingRegistryTest, EveryRoadToASecondRecordingIsRefusedWhileAnotherViewModelRecords) {
    struct Road {
        const char* name;
        std::function<void(MeetingListViewModel&)> start;
    };
    const Road roads[] = {
        {"record button, tray toggle, palette", [](MeetingListViewModel& vm) { vm.toggleRecording(); }},
        {"calendar event's \"Jetzt aufnehmen\"", [](MeetingListViewModel& vm) { vm.startRecordingTitled("Daily"); }},
        {"detected meeting", [](MeetingListViewModel& vm) {
             // The name is set by hand because a posted detection is not offered while another
             // view model records, as a later test shows.
             vm.setDetectedMeetingAppName("Zoom");
             vm.recordDetectedMeeting();
         }},
        {"consent reminder confirmed late", [](MeetingListViewModel& vm) { vm.acknowledgeDisclosure(); }},
        {"start steps", [](MeetingListViewModel& vm) { vm.startRecording("Direkt"); }},
    };
    for (const bool trayRecords : {false, true}) {
        MeetingListViewModel& running = trayRecords ? *tray : *window;
        MeetingListViewModel& other = trayRecords ? *window : *tray;
        running.startRecordingTitled("Jour fixe");
        settle();
        ASSERT_TRUE(running.isRecording());
        const Uuid recorded = *running.currentMeetingID();
        for (const Road& road : roads) {
            SCOPED_TRACE(std::string(road.name) + (trayRecords ? ", the tray records" : ", the window records"));
            // Clears the refusal left by the previous road. Without this, the check of the message
            // below could pass on old text even if this road said nothing.
            other.dismissLastError();
            // Both counts are taken just before the attempt and compared with themselves after it,
            // not with fixed numbers: in the second round the meeting of the first is still there.
            const std::size_t files = meetingFiles();
            const std::size_t listed = other.meetings().size();
            road.start(other);
            settle();
            EXPECT_FALSE(other.isRecording());
            // The flag of the view model and the state of its capture are checked separately, so a
            // capture that started behind a view model saying "not recording" would show.
            EXPECT_NE(other.captureService()->stateKind(), AudioCaptureService::StateKind::recording);
            EXPECT_EQ(meetingFiles(), files) << "no second meeting was created";
            EXPECT_EQ(other.meetings().size(), listed);
            EXPECT_FALSE(other.pendingDisclosure());
            EXPECT_EQ(other.lastError(), "Es läuft bereits eine Aufnahme („Jour fixe“). Beende sie, bevor du eine neue startest.");
            EXPECT_TRUE(recordings().isHeldBy(running));
            EXPECT_EQ(recordings().meetingID(), recorded);
            EXPECT_TRUE(running.isRecording());
        }
        running.stopRecording();
        // Processing goes on after the stop, so the round waits for it. The next round starts on
        // the other view model and needs the registry free.
        ASSERT_TRUE(waitForEvents([&] { return !running.isBusy(recorded); }));
        EXPECT_FALSE(recordings().isBusy());
    }
}

TEST_F(RecordingRegistryTest, TheOtherViewModelLeavesTheRunningMeetingAlone) {
    tray->startRecordingTitled("Telefonat");
    settle();
    const Uuid id = *tray->currentMeetingID();
    ASSERT_NE(window->findMeeting(id), nullptr); // listed in the window as it records
    // A retry that got through would show as a busy meeting in the window or as another status in
    // the file. Both are checked, along with the tray still recording.
    window->retryProcessing(id);
    settle();
    EXPECT_FALSE(window->isBusy(id));
    EXPECT_EQ(h.onDisk(id)->status, MeetingStatus::recording);
    EXPECT_TRUE(tray->isRecording());
}

TEST_F(RecordingRegistryTest, AConsentReminderOpenInOneViewModelGoesWhenTheOtherStarts) {
    // Undoes the fixture's setting. Otherwise the toggle below would record at once and no
    // reminder would be open to take away.
    h.defaults().set("disableDisclosureReminder", false);
    window->toggleRecording();
    // Checked without settle(): the reminder is pending as soon as the toggle returns.
    ASSERT_TRUE(window->pendingDisclosure());
    tray->acknowledgeDisclosure(); // the tray's own reminder, confirmed
    settle();
    ASSERT_TRUE(tray->isRecording());
    EXPECT_FALSE(window->pendingDisclosure());
    EXPECT_FALSE(tray->pendingDisclosure());
}

TEST_F(RecordingRegistryTest, ADetectedMeetingIsNotOfferedWhileTheOtherViewModelRecords) {
    tray->startRecordingTitled("Telefonat");
    settle();
    ASSERT_TRUE(tray->isRecording());
    // The post goes through the services both view models share, and neither may take up the name,
    // the one that records included. settle() comes before the checks so that they do not merely
    // look too early.
    h.services->notifications().post("ParloraDidDetectMeeting", {{"name", "Zoom"}});
    settle();
    EXPECT_FALSE(window->detectedMeetingAppName());
    EXPECT_FALSE(tray->detectedMeetingAppName());
}

TEST_F(RecordingRegistryTest, TheRunningRecordingIsShownAndStoppedOnTheViewModelThatRunsIt) {
    // Made before the start, so it counts the whole course: 1 after the start and 2 after the
    // stop, one signal for each change and none in between.
    QSignalSpy changed(&recordings(), &RecordingRegistry::recordingChanged);
    EXPECT_FALSE(recordings().isRecording());
    EXPECT_EQ(recordings().property("title").toString(), "");
    window->startRecordingTitled("Jour fixe");
    settle();
    ASSERT_TRUE(window->isRecording());
    const Uuid id = *window->currentMeetingID();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(recordings().property("isRecording").toBool());
    EXPECT_EQ(recordings().property("title").toString(), "Jour fixe");
    EXPECT_EQ(recordings().property("meetingID").toString(), text(id));
    EXPECT_EQ(recordings().owner(), window.get());

    // The running time is the capture's.
    QSignalSpy ticked(&recordings(), &RecordingRegistry::elapsedChanged);
    ASSERT_TRUE(waitForEvents([&] { return recordings().elapsed() > 0; }));
    EXPECT_GT(ticked.count(), 0);
    // No turn of the event loop lies between the two reads, so they are compared as equal instead
    // of within some tolerance.
    EXPECT_DOUBLE_EQ(recordings().elapsed(), window->captureService()->elapsed());

    // "Aufnahme beenden" in the tray: the window's view model stops and processes its meeting, and
    // its floating panels close.
    h.panels.calls.clear();
    // Invoked by name through the meta object, so stopRecording must stay invokable under this
    // name. Renaming it would still compile here and fail only when the test runs.
    QMetaObject::invokeMethod(&recordings(), "stopRecording");
    // On the next turn of the event loop: a second stop pressed in this one still reads "stop".
    EXPECT_TRUE(window->isRecording());
    settle();
    EXPECT_FALSE(window->isRecording());
    EXPECT_FALSE(recordings().isRecording());
    EXPECT_EQ(recordings().property("title").toString(), "");
    EXPECT_DOUBLE_EQ(recordings().elapsed(), 0);
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(h.panels.calls, (std::vector<std::string>{"closeRecorder", "closeAgentOverlay"}));
    EXPECT_EQ(h.onDisk(id)->micAudioPath, (h.services->storage().audioDirectory(id) / "mic.wav").string());
    ASSERT_TRUE(waitForEvents([&] { return !window->isBusy(id); }));
    // No speech model here: the processing ran on the window's view model and ended as it does.
    EXPECT_EQ(window->findMeeting(id)->status, MeetingStatus::failed);

    // Now the tray may record.
    tray->toggleRecording();
    settle();
    EXPECT_TRUE(tray->isRecording());
    EXPECT_TRUE(recordings().isHeldBy(*tray));
}

// Runs eight cases: two ways to delete, two recorders, and the deletion coming from the recorder
// or from the other view model.
TEST_F(RecordingRegistryTest, DeletingTheMeetingBeingRecordedStopsItsRecordingFirstFromEitherWindow) {
    // The list's context menu deletes at once and its button after a confirmation; both, like every
    // other road, reach the view model's deletion by the meeting's id as text.
    struct Road {
        const char* name;
        std::function<void(MeetingListViewModel&, const Uuid&)> remove;
    };
    const Road roads[] = {
        {"\"Löschen\" in a list", [](MeetingListViewModel& vm, const Uuid& id) { vm.deleteMeeting(text(id)); }},
        {"deletion by id", [](MeetingListViewModel& vm, const Uuid& id) { vm.deleteMeeting(id); }},
    };
    for (const Road& road : roads) {
        for (const bool trayRecords : {false, true}) {
            for (const bool deletedByRecorder : {false, true}) {
                MeetingListViewModel& recorder = trayRecords ? *tray : *window;
                MeetingListViewModel& other = trayRecords ? *window : *tray;
                MeetingListViewModel& deleter = deletedByRecorder ? recorder : other;
                SCOPED_TRACE(std::string(road.name) + (trayRecords ? ", the tray records" : ", the window records")
                             + (deletedByRecorder ? ", deleted there" : ", deleted in the other window"));
                recorder.startRecordingTitled("Jour fixe");
                settle();
                ASSERT_TRUE(recorder.isRecording());
                const Uuid id = *recorder.currentMeetingID();
                const std::filesystem::path audio = h.services->storage().audioDirectory(id);
                // Shows that the track is there before the deletion; only then does the missing
                // audio folder at the end prove that it was removed.
                ASSERT_TRUE(std::filesystem::exists(audio / "mic.wav"));
                // Selects the meeting in the view model that does not record. When the recorder
                // deletes, this selection has to go although that view model did nothing itself.
                other.setSelectedMeetingID(id);
                // Drops the calls made by the start, because the list is compared below as a
                // whole, order included.
                h.panels.calls.clear();
                QSignalSpy saved(&recorder, &MeetingListViewModel::meetingSaved);

                // The checks up to the selections follow without settle(): when the deletion
                // returns, the capture has stopped, the registry is free and both lists have lost
                // the meeting.
                road.remove(deleter, id);
                EXPECT_FALSE(recorder.isRecording());
                EXPECT_NE(recorder.captureService()->stateKind(), AudioCaptureService::StateKind::recording);
                EXPECT_FALSE(recordings().isBusy());
                EXPECT_EQ(h.panels.calls, (std::vector<std::string>{"closeRecorder", "closeAgentOverlay"}));
                EXPECT_EQ(recorder.findMeeting(id), nullptr);
                EXPECT_EQ(other.findMeeting(id), nullptr);
                EXPECT_FALSE(recorder.selectedMeetingID());
                EXPECT_FALSE(other.selectedMeetingID());

                // The stop kept nothing: no meeting file, no audio, no processing, also later.
                settle();
                EXPECT_FALSE(recorder.isProcessing());
                EXPECT_FALSE(recorder.isBusy(id));
                EXPECT_EQ(saved.count(), 0);
                EXPECT_FALSE(h.onDisk(id));
                EXPECT_FALSE(std::filesystem::exists(audio));

                // Nothing holds the recording any more: either window may start the next one.
                other.startRecordingTitled("Danach");
                settle();
                ASSERT_TRUE(other.isRecording());
                other.stopRecording();
                // The id is read after the stop, so currentMeetingID() has to go on naming the
                // stopped meeting at this point.
                const Uuid next = *other.currentMeetingID();
                ASSERT_TRUE(waitForEvents([&] { return !other.isBusy(next); }));
                // Its file is written before the next round counts what is saved.
                EXPECT_NE(h.onDiskAfterStop(next)->status, MeetingStatus::recording);
            }
        }
    }
}

TEST_F(RecordingRegistryTest, ARefusedStartIsHeadedAsSuchAndGoesWhenTheRecordingItNamedEnds) {
    tray->startRecordingTitled("Telefonat");
    settle();
    ASSERT_TRUE(tray->isRecording());
    // Made before the refused start, so the count of 1 below means that the refusal was announced
    // exactly once.
    QSignalSpy changed(window.get(), &MeetingListViewModel::lastErrorChanged);
    window->startRecordingTitled("Daily"); // a calendar event's "Jetzt aufnehmen"
    settle();
    ASSERT_FALSE(window->isRecording());
    EXPECT_EQ(window->lastError(), "Es läuft bereits eine Aufnahme („Telefonat“). Beende sie, bevor du eine neue startest.");
    EXPECT_EQ(window->property("lastErrorTitle").toString(), "Aufnahme nicht gestartet");
    EXPECT_EQ(changed.count(), 1);

    tray->stopRecording();
    // No settle() before this: the window's refusal is gone by the time the tray's stop returns.
    EXPECT_EQ(window->lastError(), "") << "the recording it named has ended";
    EXPECT_EQ(window->property("lastErrorTitle").toString(), "Etwas hat nicht funktioniert");
    const Uuid id = *tray->currentMeetingID();
    ASSERT_TRUE(waitForEvents([&] { return !tray->isBusy(id); }));

    // Anything said after the refusal is no refusal and stays when the recording ends.
    tray->startRecordingTitled("Zweites Telefonat");
    settle();
    window->startRecordingTitled("Daily");
    settle();
    // The refusal has to be showing when the disk fills up, or the rest would not test that a
    // later message outlasts it.
    ASSERT_EQ(window->property("lastErrorTitle").toString(), "Aufnahme nicht gestartet");
    h.system->refuseWrites("No space left on device"); // the tray's recording, ended by a full disk
    ASSERT_TRUE(waitForEvents([&] { return !tray->isRecording(); }));
    // The end of this recording would take a refusal away, as above, but it also brings the
    // full-disk message. That message is what must be left, under the general title.
    EXPECT_EQ(window->lastError(), AudioCaptureService::storageFullMessage().toStdString());
    EXPECT_EQ(window->property("lastErrorTitle").toString(), "Etwas hat nicht funktioniert");
    const Uuid second = *tray->currentMeetingID();
    ASSERT_TRUE(waitForEvents([&] { return !tray->isBusy(second); }));
}

TEST_F(RecordingRegistryTest, ARecordingOfTheTrayEndedByAFullDiskIsToldInTheWindowWithItsAudioKept) {
    tray->startRecordingTitled("Telefonat");
    settle();
    ASSERT_TRUE(tray->isRecording());
    const Uuid id = *tray->currentMeetingID();
    // The samples are fed before writes are refused, so there is audio from before the failure to
    // keep.
    h.mic->feed(std::vector<float>(16000, 0.1f)); // the tracks made last are the tray's
    h.mic->refuseWrites("No space left on device");
    ASSERT_TRUE(waitForEvents([&] { return !tray->isRecording(); }));
    EXPECT_EQ(window->lastError(), AudioCaptureService::storageFullMessage().toStdString());
    EXPECT_EQ(tray->lastError(), window->lastError());
    ASSERT_TRUE(waitForEvents([&] { return !tray->isBusy(id); }));
    const auto stopped = h.onDiskAfterStop(id);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->micAudioPath, (h.services->storage().audioDirectory(id) / "mic.wav").string());
    // The capture's elapsed() keeps its value after the end, unlike the registry's, which returns
    // to 0. The file must hold the same length, up to rounding.
    EXPECT_NEAR(stopped->duration, tray->captureService()->elapsed(), 1e-9);
}

TEST_F(RecordingRegistryTest, AStartThatFailsOrAViewModelThatGoesLeavesTheRecordingFree) {
    // Needs a harness of its own: failMicStart is set before build(), and the fixture's harness is
    // already built.
    ShellHarness failing;
    failing.failMicStart = "Mikrofon belegt";
    failing.build();
    // Without this the toggle could stop at the reminder and never try the microphone. The two
    // checks below would then pass without a failed start.
    failing.defaults().set("disableDisclosureReminder", true);
    MeetingListViewModel first(*failing.services);
    first.toggleRecording();
    settle();
    ASSERT_FALSE(first.isRecording());
    EXPECT_FALSE(failing.services->recordings().isBusy());

    // A view model destroyed while it records frees the recording.
    window->startRecordingTitled("Jour fixe");
    settle();
    ASSERT_TRUE(recordings().isBusy());
    // Made once the recording runs, so its count of 1 belongs to the destruction alone.
    QSignalSpy changed(&recordings(), &RecordingRegistry::recordingChanged);
    // Destroys the view model in the middle of its recording; the registry must be free when
    // reset() returns. window is null from here on.
    window.reset();
    EXPECT_FALSE(recordings().isBusy());
    EXPECT_EQ(changed.count(), 1);
    tray->toggleRecording();
    settle();
    EXPECT_TRUE(tray->isRecording());
}

} // namespace
} // namespace shelltest
