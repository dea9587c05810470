/*
 * Checks the command palette's list model on top of a fixture app's meeting view model. The tests
 * fill the fixture with meetings, hand its view model to the palette and drive it as typing and
 * keys would: a query narrows the rows, the selection moves over them, and performing a row acts
 * on the view model or asks for a jump, then asks to close. Rows count from 0 with the eight fixed
 * actions first, so without a query row 8 is the first meeting.
 */
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "app/ui/main/CommandPaletteModel.h"
#include "app/ui/main/Sections.h"
#include "platform/defaults/UserDefaults.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::UiFixtures;

// Reads the rows the current query leaves, in their order, so a test can compare the whole
// filtered list at once.
QStringList titles(const CommandPaletteModel& model)
{
    QStringList list;
    for (const auto& action : model.actions())
        list.append(CommandPaletteModel::title(action));
    return list;
}

// Titles run from 1 while the vector counts from 0: with the default prefix, meetings[0] is
// "Termin 1". The caller may overwrite titles before building the fixture.
std::vector<Meeting> numbered(int count, const std::string& prefix = "Termin ")
{
    auto meetings = UiFixtures::manyMeetings(count);
    for (int i = 0; i < count; ++i)
        meetings[std::size_t(i)].title = prefix + std::to_string(i + 1);
    return meetings;
}

TEST(CommandPaletteModelTest, EightActionsThenTheFirstTwentyMeetings)
{
    // Five meetings more than the palette lists: 8 actions and 20 meetings make the 28 rows
    // expected below.
    FixtureApp app(numbered(25));
    CommandPaletteModel model;
    model.setViewModel(&app.viewModel());
    const QStringList list = titles(model);
    ASSERT_EQ(list.size(), 28);
    EXPECT_EQ(list.mid(0, 8), (QStringList{"Aufnahme starten", "Einstellungen öffnen", "→ Home", "→ Meetings", "→ Tasks",
                                          "→ Entscheidungen", "→ Vorlagen", "→ Suche"}));
    EXPECT_EQ(list[8], "Termin 1");
    EXPECT_EQ(list[27], "Termin 20");
    const auto actions = model.actions();
    EXPECT_EQ(CommandPaletteModel::actionId(actions[0]), "rec");
    EXPECT_EQ(CommandPaletteModel::actionId(actions[1]), "settings");
    EXPECT_EQ(CommandPaletteModel::actionId(actions[2]), "section-home");
    EXPECT_EQ(CommandPaletteModel::actionId(actions[7]), "section-search");
    const QString meetingId = CommandPaletteModel::actionId(actions[8]);
    EXPECT_EQ(meetingId, "meeting-" + QString::fromStdString(app.viewModel().meetings()[0].id.uuidString()));
    // Upper-casing the whole id and putting the small prefix back changes nothing only if the UUID
    // part is in capitals already.
    EXPECT_EQ(meetingId, meetingId.toUpper().replace("MEETING-", "meeting-"));
    // The 21st to 25th meetings cannot be found, not even by their title.
    model.setQuery(QStringLiteral("Termin 21"));
    // The query searches the capped list: "Termin 1" to "Termin 20" do not contain "Termin 21",
    // and the meeting that does was never a row.
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(CommandPaletteModelTest, QueryFiltersByLowerCasedSubstring)
{
    std::vector<Meeting> meetings = numbered(3);
    // Each title serves a query below: one shares "einst" with a fixed action, one has the arrow
    // in its middle, and one has no space at all.
    meetings[0].title = "Einstellungsgespräch";
    meetings[1].title = "Pfeil → Plan";
    meetings[2].title = "Ohneleerzeichen";
    FixtureApp app(meetings);
    CommandPaletteModel model;
    model.setViewModel(&app.viewModel());
    struct Case {
        QString query;
        QStringList expected;
    };
    // "EINST" finds both titles only if query and title are lower-cased alike. The single space is
    // a real query, not trimmed to an empty one: it drops "Einstellungsgespräch" and
    // "Ohneleerzeichen". The empty query restores all eleven rows.
    const Case cases[] = {
        {"EINST", {"Einstellungen öffnen", "Einstellungsgespräch"}},
        {"→", {"→ Home", "→ Meetings", "→ Tasks", "→ Entscheidungen", "→ Vorlagen", "→ Suche", "Pfeil → Plan"}},
        {" ", {"Aufnahme starten", "Einstellungen öffnen", "→ Home", "→ Meetings", "→ Tasks", "→ Entscheidungen",
               "→ Vorlagen", "→ Suche", "Pfeil → Plan"}},
        {"gesprach", {}}, // no diacritic folding
        {"", {"Aufnahme starten", "Einstellungen öffnen", "→ Home", "→ Meetings", "→ Tasks", "→ Entscheidungen",
              "→ Vorlagen", "→ Suche", "Einstellungsgespräch", "Pfeil → Plan", "Ohneleerzeichen"}},
    };
    for (const Case& c : cases) {
        // The same model takes one query after another, so a filter that narrowed the previous
        // result instead of the full list would fail here.
        model.setQuery(c.query);
        EXPECT_EQ(titles(model), c.expected) << c.query.toStdString();
        EXPECT_EQ(model.rowCount(), c.expected.size());
        // Nothing matches: one quiet line instead of an empty box.
        EXPECT_EQ(model.emptyText(), c.expected.isEmpty() ? QStringLiteral("Keine Treffer") : QString()) << c.query.toStdString();
    }
}

TEST(CommandPaletteModelTest, SelectionStopsAtTheEndsAndResetsOnTyping)
{
    FixtureApp app(numbered(2));
    CommandPaletteModel model;
    model.setViewModel(&app.viewModel());
    model.moveUp();
    EXPECT_EQ(model.selection(), 0);
    // Twenty steps over ten rows: the selection must stop at the last one, neither running past it
    // nor wrapping to the top.
    for (int i = 0; i < 20; ++i)
        model.moveDown();
    EXPECT_EQ(model.selection(), 9); // 8 actions + 2 meetings
    EXPECT_TRUE(model.data(model.index(9), CommandPaletteModel::HighlightedRole).toBool());
    // Comes while the selection is at 9, so the 0 below is a real reset.
    model.setQuery(QStringLiteral("t"));
    EXPECT_EQ(model.selection(), 0);
    model.setQuery(QStringLiteral("nichts passt"));
    // With no rows the selection stays at 0 instead of moving to a row that does not exist.
    model.moveDown();
    EXPECT_EQ(model.selection(), 0);
    QSignalSpy closes(&model, &CommandPaletteModel::closeRequested);
    model.activate(); // Return on an empty list does nothing
    EXPECT_EQ(closes.count(), 0);
}

TEST(CommandPaletteModelTest, PerformRunsTheActionThenCloses)
{
    FixtureApp app(numbered(2));
    MeetingListViewModel& vm = app.viewModel();
    CommandPaletteModel model;
    model.setViewModel(&vm);
    QSignalSpy jumps(&model, &CommandPaletteModel::jumpRequested);
    QSignalSpy closes(&model, &CommandPaletteModel::closeRequested);
    std::vector<QString> order;
    // A spy per signal counts but cannot tell which of two objects signalled first; these handlers
    // write into one shared list as the signals arrive.
    QObject::connect(&vm, &MeetingListViewModel::selectedMeetingIDChanged, [&] { order.push_back("select"); });
    QObject::connect(&model, &CommandPaletteModel::jumpRequested, [&] { order.push_back("jump"); });
    QObject::connect(&model, &CommandPaletteModel::closeRequested, [&] { order.push_back("close"); });

    // Row 9 is meeting index 1, after the eight actions. Selecting comes before the jump, so the
    // meetings section opens with the right meeting chosen.
    model.perform(9); // the second meeting
    EXPECT_EQ(vm.selectedMeetingID(), vm.meetings()[1].id);
    ASSERT_EQ(jumps.count(), 1);
    EXPECT_EQ(jumps.at(0).at(0).toInt(), Sections::Meetings);
    EXPECT_EQ(order, (std::vector<QString>{"select", "jump", "close"}));

    model.perform(1); // settings
    EXPECT_EQ(jumps.at(1).at(0).toInt(), Sections::Settings);
    model.perform(7); // → Suche
    EXPECT_EQ(jumps.at(2).at(0).toInt(), Sections::Search);
    EXPECT_EQ(closes.count(), 3);

    // With the consent reminder due, starting asks for it instead of recording.
    model.perform(0);
    // The palette closes here too, hence the fourth close, but no section is jumped to and the
    // jumps stay at three.
    EXPECT_TRUE(vm.pendingDisclosure());
    EXPECT_FALSE(vm.isRecording());
    EXPECT_EQ(closes.count(), 4);
    EXPECT_EQ(jumps.count(), 3);
}

TEST(CommandPaletteModelTest, StartingWhileTheTrayRecordsStartsNoSecondRecordingAndSaysWhy)
{
    FixtureApp app(numbered(1));
    // Without this the start would stop at the consent reminder, as in the test above, and never
    // reach the check for a running recording.
    app.services().defaults().set("disableDisclosureReminder", true);
    auto tray = app.makeViewModel();
    tray->startRecordingTitled(QStringLiteral("Telefonat"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray->isRecording(); }, 5000));
    MeetingListViewModel& vm = app.viewModel();
    // Counted after the tray's recording has begun, so a meeting added by the refused start would
    // show as a difference.
    const int listed = vm.meetingCount();
    CommandPaletteModel model;
    model.setViewModel(&vm);
    model.perform(0); // "Aufnahme starten"
    ASSERT_TRUE(QTest::qWaitFor([&] { return !vm.lastError().empty(); }, 5000)) << "the refusal says nothing";
    EXPECT_FALSE(vm.isRecording());
    EXPECT_TRUE(tray->isRecording());
    EXPECT_EQ(vm.meetingCount(), listed);
    // The message quotes the title the tray's view model gave its recording, so the refusal names
    // what is running.
    EXPECT_EQ(vm.lastError(), "Es läuft bereits eine Aufnahme („Telefonat“). Beende sie, bevor du eine neue startest.");
    tray->stopRecording();
}

TEST(CommandPaletteModelTest, FollowsTheViewModelsList)
{
    FixtureApp app(numbered(1));
    CommandPaletteModel model;
    model.setViewModel(&app.viewModel());
    // Eight actions and one meeting. The view model is set once only; the rename and the deletion
    // below must reach the rows through its own signals.
    ASSERT_EQ(model.rowCount(), 9);
    app.viewModel().renameMeeting(app.viewModel().meetings()[0].id, std::string("Umbenannt"));
    EXPECT_EQ(titles(model).last(), "Umbenannt");
    app.viewModel().deleteMeeting(app.viewModel().meetings()[0].id);
    EXPECT_EQ(model.rowCount(), 8);
}

} // namespace
} // namespace parlora::ui
