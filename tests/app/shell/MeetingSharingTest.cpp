#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/MeetingListModel.h"
#include "tests/app/services/speech/SpeechTestSupport.h"
#include "tests/app/shell/ShellTestSupport.h"
#include "tests/support/Gate.h"

namespace shelltest {
namespace {

// The main window's and the tray panel's view models over one root: what one records, changes or
// deletes, the other lists as it is on disk, without reading the folder again.
TEST(MeetingSharing, WhatOneViewModelWritesOrDeletesTheOtherListsAtOnce) {
    ShellHarness h;
    h.build();
    h.defaults().set("disableDisclosureReminder", true);
    const Meeting older = h.storeMeeting("Älter", h.now - std::chrono::hours(48));
    const Meeting newer = h.storeMeeting("Neuer", h.now - std::chrono::hours(1));
    MeetingListViewModel window(*h.services);
    MeetingListViewModel tray(*h.services);
    QAbstractItemModelTester tester(window.meetingModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_EQ(window.meetings().size(), 2u);

    // A recording of the window shows in the tray's list, first, as it is written.
    window.startRecordingTitled("Jour fixe");
    settle();
    ASSERT_TRUE(window.isRecording());
    const Uuid recorded = *window.currentMeetingID();
    ASSERT_EQ(tray.meetings().size(), 3u);
    EXPECT_EQ(tray.meetings().front().id, recorded);
    EXPECT_EQ(tray.meetings().front().status, MeetingStatus::recording);
    EXPECT_FALSE(tray.selectedMeetingID()) << "the other list only follows, it does not select";
    window.stopRecording();
    // The stop shows in every list at once; its file follows once the tracks are on the disk.
    EXPECT_EQ(tray.findMeeting(recorded)->status, MeetingStatus::transcribing);
    ASSERT_TRUE(waitForEvents([&] { return !window.isBusy(recorded); }));
    EXPECT_EQ(tray.findMeeting(recorded)->status, MeetingStatus::failed);
    EXPECT_EQ(h.onDiskAfterStop(recorded)->status, MeetingStatus::failed);

    // A recording of the tray reaches the window, which can open it and edit what the tray wrote.
    tray.startRecordingTitled("Telefonat");
    settle();
    const Uuid trayRecorded = *tray.currentMeetingID();
    tray.stopRecording();
    ASSERT_TRUE(waitForEvents([&] { return !tray.isBusy(trayRecorded); }));
    ASSERT_NE(window.findMeeting(trayRecorded), nullptr);
    window.setSelectedMeetingID(trayRecorded);
    EXPECT_EQ(window.property("selectedMeeting").toMap().value("title").toString(), "Telefonat");
    EXPECT_EQ(window.findMeeting(trayRecorded)->micAudioPath, h.onDisk(trayRecorded)->micAudioPath);
    QSignalSpy selectedChanged(&window, &MeetingListViewModel::selectedMeetingChanged);
    tray.renameMeeting(trayRecorded, "Telefonat mit Anna");
    EXPECT_EQ(window.findMeeting(trayRecorded)->title, "Telefonat mit Anna");
    EXPECT_GE(selectedChanged.count(), 1);
    window.renameMeeting(trayRecorded, "Telefonat mit Anna und Ben");
    EXPECT_EQ(h.onDisk(trayRecorded)->micAudioPath, tray.findMeeting(trayRecorded)->micAudioPath);
    EXPECT_EQ(tray.findMeeting(trayRecorded)->title, "Telefonat mit Anna und Ben");

    // Dates order the list however the meetings arrive: newest first.
    std::vector<std::string> titles;
    for (const Meeting& m : window.meetings()) titles.push_back(m.title);
    std::vector<std::string> trayTitles;
    for (const Meeting& m : tray.meetings()) trayTitles.push_back(m.title);
    EXPECT_EQ(titles, trayTitles);
    EXPECT_EQ(titles.back(), "Älter");

    // A meeting deleted in the window leaves the tray's list, and the tray cannot write it back.
    window.deleteMeeting(newer.id);
    EXPECT_EQ(tray.findMeeting(newer.id), nullptr);
    window.deleteMeeting(trayRecorded);
    EXPECT_EQ(tray.findMeeting(trayRecorded), nullptr);
    tray.renameMeeting(trayRecorded, "Zurück?");
    EXPECT_FALSE(h.onDisk(trayRecorded));
    EXPECT_EQ(window.meetings().size(), tray.meetings().size());
    (void)older;
}

// Each segment of the meeting's stored transcript as "track: speaker".
std::multiset<std::string> speakers(const Meeting& meeting) {
    std::multiset<std::string> found;
    if (!meeting.transcript) return found;
    for (const TranscriptSegment& s : meeting.transcript->segments)
        found.insert(std::string(s.source == AudioSource::microphone ? "microphone: " : "system: ")
                     + s.speakerLabel.value_or("-"));
    return found;
}

// A speaker renamed, or merged into another with "Zusammenführen mit…", in the window or in the tray
// while the speakers of that meeting are being found: the end of the analysis keeps the edit, and
// still names the speakers the user did not touch.
TEST(MeetingSharing, ASpeakerEditMadeWhileTheSpeakersAreFoundOutlivesTheAnalysis) {
    enum class Road { reanalysis, afterTheStop };
    struct Case {
        const char* name;
        Road road;
        bool inTray;
        std::string from, to;
        std::multiset<std::string> expected;
    };
    const Case cases[] = {
        {"renamed in the window during the re-analysis", Road::reanalysis, false, "Speaker A", "Anna",
         {"microphone: You", "system: Anna"}},
        {"renamed in the tray during the re-analysis", Road::reanalysis, true, "Speaker A", "Anna",
         {"microphone: You", "system: Anna"}},
        {"merged in the window during the re-analysis", Road::reanalysis, false, "Speaker A", "Speaker B",
         {"microphone: You", "system: Speaker B"}},
        {"merged in the tray during the re-analysis", Road::reanalysis, true, "Speaker A", "Speaker B",
         {"microphone: You", "system: Speaker B"}},
        {"renamed in the tray while a stopped recording's speakers are found", Road::afterTheStop, true, "You", "Ich",
         {"microphone: Ich"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellHarness h;
        // The speaker models' first load waits here until the test lets it through, so the speakers are
        // being found for as long as the test needs to edit the meeting meanwhile.
        auto gate = std::make_shared<testsupport::Gate>();
        h.options.diarization.modelLoader = [gate] {
            gate->pass();
            return testsupport::loadDiarizerModels();
        };
        // The live chunks take no voices, so the first load of the speaker models is the analysis's.
        h.options.embedder = [](std::span<const float>) -> std::optional<std::vector<float>> { return std::nullopt; };
        h.liveChunks = [](const std::vector<float>&) -> std::optional<std::vector<auralex::TranscriptionResult>> {
            return std::vector<auralex::TranscriptionResult>{testsupport::result({{0.0f, 2.0f, " Hallo zusammen"}})};
        };
        h.build();
        h.defaults().set("disableDisclosureReminder", true);
        std::vector<float> own, guest;
        testsupport::addVoice(own, 150, 0, 6);
        testsupport::addVoice(guest, 900, 0, 6);

        std::optional<Uuid> id;
        if (c.road == Road::reanalysis) {
            // Stale speakers from an earlier analysis: the new one names the microphone "You".
            Meeting stored = h.storeMeeting("Runde", h.now - std::chrono::hours(1),
                                            {segment("Hallo zusammen.", 0, 6, AudioSource::microphone, "Speaker B"),
                                             segment("Guten Tag allerseits.", 0, 6, AudioSource::system, "Speaker A")});
            const std::filesystem::path folder = h.temp.path() / "Parlora" / "Audio" / "runde";
            std::filesystem::create_directories(folder);
            platform::WavWriter::writeFile(folder / "mic.wav", own.data(), own.size(), 16000, 1);
            platform::WavWriter::writeFile(folder / "system.wav", guest.data(), guest.size(), 16000, 1);
            stored.micAudioPath = (folder / "mic.wav").string();
            stored.systemAudioPath = (folder / "system.wav").string();
            ASSERT_TRUE(h.services->storage().save(stored));
            id = stored.id;
        }
        MeetingListViewModel window(*h.services);
        FakeTrack* windowMic = h.mic; // the tray's capture service makes tracks of its own
        MeetingListViewModel tray(*h.services);
        const testsupport::Gate::OpenOnExit opened(*gate);
        if (c.road == Road::reanalysis) {
            window.reanalyseSpeakers(text(*id));
        } else {
            window.startRecordingTitled("Jour fixe");
            settle();
            ASSERT_TRUE(window.isRecording());
            id = *window.currentMeetingID();
            windowMic->feed(own);
            ASSERT_TRUE(waitForEvents([&] { return !window.liveTranscriber()->partialSegments().empty(); }));
            window.stopRecording();
        }
        ASSERT_TRUE(waitForEvents([&] { return gate->arrived() > 0; })) << "the speakers are not being found";
        MeetingListViewModel& editor = c.inTray ? tray : window;
        ASSERT_TRUE(editor.findMeeting(*id)->transcript);
        editor.relabelSpeaker(text(*id), QString::fromStdString(c.from), QString::fromStdString(c.to));
        gate->open();
        ASSERT_TRUE(waitForEvents([&] { return !window.isBusy(*id); }, 60s));

        // The file follows the tracks' last sync, which on a slow disk may end after the analysis.
        const std::optional<Meeting> written = h.onDiskAfterStop(*id, 60s);
        ASSERT_TRUE(written);
        const Meeting& stored = *written;
        EXPECT_EQ(stored.status, MeetingStatus::completed);
        EXPECT_EQ(speakers(stored), c.expected);
        EXPECT_EQ(*window.findMeeting(*id), stored);
        EXPECT_EQ(*tray.findMeeting(*id), stored);
    }
}

} // namespace
} // namespace shelltest
