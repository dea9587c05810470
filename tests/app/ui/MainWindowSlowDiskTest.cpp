// The main window over a data folder whose every sync takes three seconds (a network home, a USB
// stick, a disk under a large copy): a person's clicks on the real window never leave it waiting for
// the disk, and the files follow.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <QQuickItem>
#include <QTest>

#include <gtest/gtest.h>

#include "app/model/FileIO.h"
#include "app/model/MeetingJson.h"
#include "app/model/MeetingStorage.h"
#include "app/model/SerialWriter.h"
#include "app/shell/AppServices.h"
#include "app/shell/MeetingListViewModel.h"
#include "app/shell/ParloraApp.h"
#include "platform/defaults/UserDefaults.h"
#include "testing/ChildProcess.h"
#include "tests/support/HangingFolder.h"
#include "tests/support/SkipUnlessCI.h"
#include "tests/support/UiThreadProbe.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using namespace std::chrono_literals;
using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// Far below a single sync of this disk (3 s), far above what a loaded machine takes to answer: a
// click that waits for a sync cannot pass, one that does not passes on any machine. The figures of
// an idle one are in bench_slow_disk.
constexpr double answeringMs = 1000;

class MainWindowSlowDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!slow.available())
            SKIP_UNLESS_CI(slow.reason());
    }

    // A completed meeting an earlier run left, put straight into the folder behind the mount.
    Meeting leftBefore(const std::string& title, int hoursAgo)
    {
        Meeting m = Meeting::startingNow(title, UiFixtures::now() - std::chrono::hours(hoursAgo));
        m.status = MeetingStatus::completed;
        return leftBefore(m);
    }
    Meeting leftBefore(const Meeting& m)
    {
        const auto folder = slow.source() / "Parlora" / "Meetings";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (m.id.uuidString() + ".json")) << MeetingJson::encode(m);
        return m;
    }

    void start()
    {
        app = std::make_unique<FixtureApp>(std::vector<Meeting>{}, std::string(), false,
                                           [this](AppServices::Options& o) { o.applicationSupport = slow.folder(); });
        app->services().defaults().set("disableDisclosureReminder", true);
        parloraApp = std::make_unique<ParloraApp>(app->services(), app->viewModel());
        panelModel = app->makeViewModel();
        ASSERT_TRUE(scene.load(FixtureApp::mainWindowSource, app->mainWindowProperties(parloraApp.get(), panelModel.get())))
            << scene.warnings().join('\n').toStdString();
    }

    QQuickItem* item(const QString& name) { return qobject_cast<QQuickItem*>(scene.find(name)); }
    void clickOn(QQuickItem* target)
    {
        ASSERT_NE(target, nullptr);
        ASSERT_TRUE(target->isVisible());
        QTest::mouseClick(scene.window(), Qt::LeftButton, Qt::NoModifier,
                          target->mapToScene(QPointF(target->width() / 2, target->height() / 2)).toPoint());
    }
    // The window's longest wait from a person's step until a while after it, pings answered meanwhile.
    double longestWait(const std::function<void()>& step)
    {
        QTest::qWait(250);
        probe.reset();
        step();
        QTest::qWait(700);
        return probe.figures().longestMs;
    }
    bool writerIdle() { return app->services().writer().waitIdle(std::chrono::steady_clock::now() + 60s); }
    std::optional<Meeting> onDisk(const Uuid& id)
    {
        const auto text = readWholeFile(app->services().storage().meetingFile(id));
        return text ? MeetingJson::tryDecode(*text) : std::nullopt;
    }

    testsupport::FuseHangingFolder slow{testsupport::toolPath("hung_folder"), 3s};
    std::unique_ptr<FixtureApp> app;
    std::unique_ptr<ParloraApp> parloraApp;
    std::unique_ptr<MeetingListViewModel> panelModel;
    QmlScene scene;
    UiThreadProbe probe;
};

TEST_F(MainWindowSlowDiskTest, NoClickWaitsForTheDiskAndTheFilesFollow)
{
    const Meeting kept = leftBefore("Vom Vortag", 24);
    const Meeting doomed = leftBefore("Wird gelöscht", 48);
    const Meeting spoken = leftBefore(UiFixtures::completedMeeting());
    start();
    const QString keptRow = QStringLiteral("meetingRow-") + QString::fromStdString(kept.id.uuidString());

    EXPECT_LT(longestWait([&] {
                  clickOn(item(QStringLiteral("sidebar-meetings")));
                  QTest::qWait(100);
                  clickOn(item(keptRow));
              }),
              answeringMs)
        << "opening a meeting";

    QQuickItem* title = item(QStringLiteral("editableTitle"));
    ASSERT_NE(title, nullptr);
    EXPECT_LT(longestWait([&] {
                  clickOn(title);
                  QTest::keyClick(scene.window(), Qt::Key_A, Qt::ControlModifier);
                  for (const QChar c : QStringLiteral("Neuer Titel"))
                      QTest::keyClick(scene.window(), c.toLatin1());
                  QTest::keyClick(scene.window(), Qt::Key_Return);
              }),
              answeringMs)
        << "renaming it";
    EXPECT_EQ(app->viewModel().findMeeting(kept.id)->title, "Neuer Titel");

    // A speaker of a transcribed meeting renamed through its chip: the speaker names and the meeting.
    clickOn(item(QStringLiteral("meetingRow-") + QString::fromStdString(spoken.id.uuidString())));
    QTest::qWait(300);
    EXPECT_LT(longestWait([&] {
                  clickOn(item(QStringLiteral("speakerChip-You")));
                  QQuickItem* rename = nullptr;
                  ASSERT_TRUE(QTest::qWaitFor([&] {
                      QObject* menu = scene.find(QStringLiteral("speakerMenu-You"));
                      rename = menu ? menu->findChild<QQuickItem*>(QStringLiteral("renameSpeaker")) : nullptr;
                      // Open once its opening transition is over: a click lands where the entry stays.
                      return menu && menu->property("opened").toBool() && rename && rename->isVisible();
                  }, 5000)) << "the speaker's menu";
                  clickOn(rename);
                  QQuickItem* field = nullptr;
                  ASSERT_TRUE(QTest::qWaitFor([&] {
                      field = item(QStringLiteral("renameField"));
                      return field && field->isVisible();
                  }, 5000)) << "the rename field";
                  field->forceActiveFocus();
                  QTest::keyClick(scene.window(), Qt::Key_A, Qt::ControlModifier);
                  for (const QChar c : QStringLiteral("Torben"))
                      QTest::keyClick(scene.window(), c.toLatin1());
                  clickOn(item(QStringLiteral("renameSave")));
              }),
              answeringMs)
        << "renaming a speaker";
    const Meeting* listed = app->viewModel().findMeeting(spoken.id);
    ASSERT_TRUE(listed && listed->transcript);
    const std::vector<TranscriptSegment> renamed = listed->transcript->segments;
    EXPECT_TRUE(std::any_of(renamed.begin(), renamed.end(),
                            [](const TranscriptSegment& s) { return s.speakerLabel == std::optional<std::string>("Torben"); }));

    EXPECT_LT(longestWait([&] {
                  clickOn(item(QStringLiteral("sidebar-meetings")));
                  QTest::qWait(100);
                  clickOn(item(QStringLiteral("heroRecordButton")));
              }),
              answeringMs)
        << "the record press";
    ASSERT_TRUE(app->viewModel().isRecording());
    const Uuid recorded = *app->viewModel().currentMeetingID();
    // A press right after the start is not taken as a stop (the press rule): a recording of seconds.
    QTest::qWait(2500);
    EXPECT_LT(longestWait([&] { clickOn(item(QStringLiteral("heroRecordButton"))); }), answeringMs) << "the stop";
    EXPECT_FALSE(app->viewModel().isRecording());

    EXPECT_LT(longestWait([&] {
                  clickOn(item(QStringLiteral("sidebar-meetings")));
                  QTest::qWait(100);
                  QQuickItem* row = item(QStringLiteral("meetingRow-") + QString::fromStdString(doomed.id.uuidString()));
                  ASSERT_NE(row, nullptr);
                  QTest::mouseMove(scene.window(), row->mapToScene(QPointF(40, row->height() / 2)).toPoint());
                  QTest::qWait(50);
                  clickOn(row->findChild<QQuickItem*>(QStringLiteral("deleteButton")));
                  QTest::qWait(100);
                  QObject* dialog = row->findChild<QObject*>(QStringLiteral("deleteConfirmation"));
                  ASSERT_NE(dialog, nullptr);
                  clickOn(qobject_cast<QQuickItem*>(dialog->findChild<QObject*>(QStringLiteral("confirmDelete"))));
              }),
              answeringMs)
        << "a delete";
    EXPECT_EQ(app->viewModel().findMeeting(doomed.id), nullptr);

    // The files follow once the disk has taken them.
    ASSERT_TRUE(writerIdle());
    EXPECT_EQ(onDisk(kept.id)->title, "Neuer Titel");
    const auto spokenOnDisk = onDisk(spoken.id);
    ASSERT_TRUE(spokenOnDisk && spokenOnDisk->transcript);
    EXPECT_EQ(spokenOnDisk->transcript->segments, renamed);
    EXPECT_FALSE(onDisk(doomed.id));
    const auto stopped = onDisk(recorded);
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(stopped->micAudioPath) << "the recording names its tracks";
    for (const QString& warning : scene.warnings())
        EXPECT_FALSE(warning.contains(QStringLiteral(".qml"))) << warning.toStdString();
}

} // namespace
} // namespace parlora::ui
