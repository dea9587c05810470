#include <filesystem>
#include <string>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/shell/MeetingListModel.h"
#include "tests/app/shell/ShellTestSupport.h"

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
    EXPECT_EQ(tray.findMeeting(recorded)->status, h.onDisk(recorded)->status);
    ASSERT_TRUE(waitForEvents([&] { return !window.isBusy(recorded); }));
    EXPECT_EQ(tray.findMeeting(recorded)->status, MeetingStatus::failed);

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

} // namespace
} // namespace shelltest
