/*
 * Drives the meetings section in a real QML window through synthetic clicks and keys, then checks
 * both sides: the items on screen and the view model or stored settings behind them. Each test
 * calls load() first, which builds the fixture app and hands its view model and services to the
 * scene as root properties. Items are found by object name, and input is followed by a short
 * settle so that the event loop can update the scene. Teardown fails a test that leaves QML
 * warnings behind, so a test that expects some must clear them.
 */
#include <QFont>
#include <QQuickItem>
#include <QTextLayout>
#include <QTest>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "app/model/AppSettings.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/PulseAudioDaemon.h"
#include "tests/support/SkipUnlessCI.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The two required properties have to be supplied when the window is created; load() passes them
// as the root properties.
const QString window = QStringLiteral(R"(
import QtQuick
import Parlora.Ui
Window {
    id: window
    required property var viewModel
    required property var services
    width: 1100; height: 760
    MeetingsSection { anchors.fill: parent; viewModel: window.viewModel; services: window.services }
}
)");

// The meetings section in a real window, driven by clicks and typing.
class MeetingListViewTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the recording test must have its sound
    // server and signal feeders running before the app is built.
    void load(bool soundServer = false)
    {
        app = std::make_unique<FixtureApp>(UiFixtures::meetings(), soundServer);
        ASSERT_TRUE(scene.load(window, app->rootProperties())) << scene.warnings().join('\n').toStdString();
    }
    void TearDown() override { EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString(); }

    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    // Clicks the middle of the item in scene coordinates, so whatever lies on top at that point
    // gets the press. A failed assertion in here leaves this helper, not the calling test.
    void click(const QString& name)
    {
        QQuickItem* target = item(name);
        ASSERT_NE(target, nullptr) << name.toStdString();
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        scene.settle(30);
    }
    int listCount() { return scene.find(QStringLiteral("meetingList"))->property("count").toInt(); }
    // The index counts the view model's meetings, not the rows of the list with its headers. After
    // a deletion the same index names another meeting.
    QString row(int i) { return QStringLiteral("meetingRow-") + QString::fromStdString(app->viewModel().meetings()[std::size_t(i)].id.uuidString()); }
    // Empty until a group has been toggled for the first time, which is how a test tells untouched
    // defaults from a stored choice.
    std::optional<std::string> storedExpansion()
    {
        return app->services().defaults().string(AppSettings::Key::meetingListExpandedGroups);
    }

    // Declared before the scene, so it is destroyed after it: the QML objects hold on to the app's
    // view model and services until they are gone.
    std::unique_ptr<FixtureApp> app;
    QmlScene scene;
};

TEST_F(MeetingListViewTest, GroupsSearchAndFooter)
{
    load();
    // Heute (2), Gestern (1), Diese Woche (1), Älter (1): four headers and five rows.
    EXPECT_EQ(listCount(), 9);
    EXPECT_EQ(scene.find(QStringLiteral("meetingCount"))->property("text").toString(), "5");
    click(QStringLiteral("meetingSearchField"));
    scene.type(QStringLiteral("RELEASE")); // only in the completed meeting's transcript
    // One header and one meeting: groups without a match lose their header as well.
    EXPECT_EQ(listCount(), 2);
    scene.type(QStringLiteral("xyz"));
    EXPECT_EQ(listCount(), 0);
    // The footer counts the stored meetings, not the matches, so it stays at 5 while the list is
    // empty.
    EXPECT_EQ(scene.find(QStringLiteral("meetingCount"))->property("text").toString(), "5");
}

// A character no installed font has is drawn as an empty box: the participant count's people
// sign needs the colour emoji font the setup installs.
TEST_F(MeetingListViewTest, EveryCharacterOfTheRowsHasAGlyph)
{
    load();
    // Both counters keep the test from passing on nothing: had no text been visited, no glyph
    // would have been checked either.
    int texts = 0;
    int participantCounts = 0;
    std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        const QString text = item->property("text").toString();
        if (item->inherits("QQuickText") && item->isVisible() && !text.isEmpty()) {
            ++texts;
            participantCounts += text.endsWith(QStringLiteral(" 👥"));
            QTextLayout layout(text, item->property("font").value<QFont>());
            layout.beginLayout();
            // Glyphs exist only for lines that have been created; without this call glyphRuns()
            // would be empty and the check below would pass unseen.
            layout.createLine();
            layout.endLayout();
            // A text that needs several fonts yields several runs, for instance digits in one font
            // and the emoji in another. Glyph index 0 is a font's missing-character glyph.
            for (const QGlyphRun& run : layout.glyphRuns())
                for (quint32 glyph : run.glyphIndexes())
                    EXPECT_NE(glyph, 0u) << "no font draws a character of \"" << text.toStdString() << "\" ("
                                         << run.rawFont().familyName().toStdString() << ")";
        }
        for (QQuickItem* child : item->childItems())
            visit(child);
    };
    for (int i = 0; i < int(app->viewModel().meetings().size()); ++i) {
        QQuickItem* meetingRow = item(row(i));
        ASSERT_NE(meetingRow, nullptr) << i;
        visit(meetingRow);
    }
    EXPECT_GT(texts, 10);
    EXPECT_EQ(participantCounts, 2); // "3 👥" and "2 👥" were among them
}

TEST_F(MeetingListViewTest, HeaderPressCollapsesAndStoresTheRest)
{
    load();
    EXPECT_FALSE(storedExpansion().has_value());
    click(QStringLiteral("groupHeader-Heute"));
    // "Heute" is missing from the stored text because the remaining groups are what gets written,
    // sorted by code point. The header itself stays, so the list loses just its two meetings: 9 -
    // 2 = 7.
    EXPECT_EQ(storedExpansion(), std::optional<std::string>("Diese Woche,Gestern,Älter"));
    EXPECT_EQ(listCount(), 7);
    click(QStringLiteral("groupHeader-Heute"));
    EXPECT_EQ(listCount(), 9);
}

TEST_F(MeetingListViewTest, SelectingARowShowsItInTheDetailPaneAndDeletingEmptiesIt)
{
    load();
    EXPECT_NE(item(QStringLiteral("detailEmptyState")), nullptr);
    // Copied before the deletion, since afterwards index 1 belongs to a different meeting and the
    // id is the one way left to ask for this one.
    const Uuid second = app->viewModel().meetings()[1].id;
    click(row(1));
    EXPECT_EQ(app->viewModel().selectedMeetingID(), second);
    ASSERT_NE(item(QStringLiteral("meetingDetail")), nullptr);
    EXPECT_EQ(item(QStringLiteral("detailEmptyState")), nullptr);

    // The delete button shows under the pointer, asks, and deletes.
    QQuickItem* target = item(row(1));
    // The button depends on hovering, so the pointer is moved into the row first, at 40 pixels
    // from its left edge and half its height.
    QTest::mouseMove(scene.window(), target->mapToScene(QPointF(40, target->height() / 2)).toPoint());
    scene.settle(30);
    QQuickItem* button = nullptr;
    // Searched among this row's own children, because the object name says nothing about which row
    // a button belongs to.
    for (QQuickItem* child : target->childItems())
        if (child->objectName() == "deleteButton")
            button = child;
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    scene.settle(50);
    EXPECT_EQ(app->viewModel().meetingCount(), 5); // asked first
    QObject* dialog = target->findChild<QObject*>(QStringLiteral("deleteConfirmation"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->property("opened").toBool());
    EXPECT_EQ(dialog->property("title").toString(), "Meeting wirklich löschen?");
    auto* footer = qvariant_cast<QQuickItem*>(dialog->property("footer"));
    ASSERT_NE(footer, nullptr);
    QQuickItem* confirmButton = footer->findChild<QQuickItem*>(QStringLiteral("confirmDelete"));
    // The button may be owned by the dialog rather than by its footer item, and findChild follows
    // ownership, so both are searched.
    if (!confirmButton)
        confirmButton = qobject_cast<QQuickItem*>(dialog->findChild<QObject*>(QStringLiteral("confirmDelete")));
    ASSERT_NE(confirmButton, nullptr);
    const QPointF confirmCentre = confirmButton->mapToScene(QPointF(confirmButton->width() / 2, confirmButton->height() / 2));
    QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier, confirmCentre.toPoint());
    scene.settle(50);
    EXPECT_EQ(app->viewModel().meetingCount(), 4);
    // Checked by id and not through the row, whose item may no longer exist now.
    EXPECT_EQ(app->viewModel().findMeeting(second), nullptr);
    EXPECT_NE(item(QStringLiteral("detailEmptyState")), nullptr);
}

TEST_F(MeetingListViewTest, RecordButtonRecordsFromTheSoundServerWithMovingMeters)
{
    testsupport::PulseAudioDaemon daemon;
    if (!daemon.available())
        SKIP_UNLESS_CI("no PulseAudio daemon: " << daemon.reason());
    // The tone's loudness swells slowly between 0 and 0.6: the inner sine repeats about every 126
    // steps of n, the outer one about every 12,566. A tone of constant strength would give the
    // meter little reason to move.
    testsupport::SignalFeeder voice("micfeed", [](long n) { return float(0.6 * std::sin(n * 0.05) * (0.5 + 0.5 * std::sin(n * 0.0005))); });
    testsupport::SignalFeeder music("speakers", [](long n) { return float(0.4 * std::sin(n * 0.11)); });
    load(true);
    // Set before the press, so that the record button starts at once instead of opening the
    // consent reminder.
    app->services().defaults().set(AppSettings::Key::disableDisclosureReminder, true);

    click(QStringLiteral("heroRecordButton"));
    // The wait keeps the event loop running, which lets the start complete, and gives up after ten
    // seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return app->viewModel().isRecording(); }, 10000));
    app->viewModel().setSelectedMeetingID(std::nullopt); // the pane shows the recording panel
    scene.settle(30);
    QQuickItem* micMeter = item(QStringLiteral("micMeter"));
    ASSERT_NE(micMeter, nullptr);
    // The filled bar sits two levels below the meter item, hence the nested loops.
    QQuickItem* fill = nullptr;
    for (QQuickItem* child : micMeter->childItems())
        for (QQuickItem* grandchild : child->childItems())
            if (grandchild->objectName() == "levelFill")
                fill = grandchild;
    ASSERT_NE(fill, nullptr);
    std::set<int> widths;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        // Whole pixels are collected so that tiny fractions do not count as movement. Three
        // different widths with the largest above 0 show a live meter; the set is ordered, so
        // rbegin() is the largest.
        widths.insert(int(fill->width()));
        return widths.size() >= 3 && *widths.rbegin() > 0;
    }, 10000)) << "the microphone meter did not move";
    // The second feed is checked by its level alone, which shows that playback is captured beside
    // the microphone.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->viewModel().captureService()->systemLevel() > 0; }, 10000));
    EXPECT_EQ(item(QStringLiteral("heroElapsed"))->property("visible").toBool(), true);

    click(QStringLiteral("heroStopButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->viewModel().isRecording(); }, 10000));
    EXPECT_NE(item(QStringLiteral("detailEmptyState")), nullptr);
    // The new recording stands at the front of the list, before the fixture's meetings.
    EXPECT_GT(app->viewModel().meetings()[0].duration, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app->viewModel().meetings()[0].status == MeetingStatus::failed; }, 5000));
    scene.clearWarnings(); // the fixture root has no speech model: the processing fails, as it says
}

} // namespace
} // namespace parlora::ui
