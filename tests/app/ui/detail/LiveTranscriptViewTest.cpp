#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/shell/MeetingListViewModel.h"
#include "app/ui/kit/Format.h"
#include "app/ui/kit/Theme.h"
#include "platform/defaults/UserDefaults.h"
#include "tests/app/ui/SpinnerFrames.h"
#include "tools/screens/DetailScreens.h"
#include "tools/screens/FixtureApp.h"
#include "tools/screens/QmlScene.h"
#include "tools/screens/UiFixtures.h"

namespace parlora::ui {
namespace {

using screens::FixtureApp;
using screens::QmlScene;
using screens::UiFixtures;

// The live transcript's line items as the window holds them now.
std::vector<QQuickItem*> lineItems(QObject* repeater)
{
    std::vector<QQuickItem*> items;
    const int count = repeater->property("count").toInt();
    for (int i = 0; i < count; ++i) {
        QQuickItem* item = nullptr;
        QMetaObject::invokeMethod(repeater, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
        items.push_back(item);
    }
    return items;
}

// A recording of the window's own with a scripted live transcript, its detail on screen.
class LiveRecordingDetailTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        app.services().defaults().set("disableDisclosureReminder", true);
        app.viewModel().startRecordingTitled(QStringLiteral("Live"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
        QVariantMap properties = app.rootProperties();
        properties["meetingID"] = QString::fromStdString(app.viewModel().currentMeetingID()->uuidString());
        ASSERT_TRUE(scene.load(QString::fromUtf8(screens::detailWindowQml), properties));
        scene.settle(60);
    }

    std::shared_ptr<int> said = std::make_shared<int>(0);
    FixtureApp app{UiFixtures::meetings(), std::string(), false, FixtureApp::withScriptedLiveTranscript(said)};
    QmlScene scene;
};

// Each chunk of a recording adds its lines to the window; the lines already shown keep their items
// (and with them their laid-out text), however long the recording has run.
TEST_F(LiveRecordingDetailTest, ANewChunkAddsItsLinesAndKeepsTheLinesShown)
{
    QObject* repeater = scene.find(QStringLiteral("liveLines"));
    ASSERT_NE(repeater, nullptr);

    ASSERT_TRUE(app.hearLiveChunk());
    scene.settle(40);
    std::vector<QPointer<QQuickItem>> shown;
    for (QQuickItem* item : lineItems(repeater))
        shown.emplace_back(item);
    ASSERT_EQ(shown.size(), 3u);

    for (int chunk = 0; chunk < 3; ++chunk) {
        ASSERT_TRUE(app.hearLiveChunk()) << "chunk " << chunk;
        scene.settle(40);
        scene.grab();
    }
    const std::vector<QQuickItem*> now = lineItems(repeater);
    ASSERT_EQ(now.size(), 12u);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        ASSERT_FALSE(shown[i].isNull()) << "line " << i << " was made again";
        EXPECT_EQ(now[i], shown[i].data()) << "line " << i;
    }
    app.viewModel().stopRecording();
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The notice before the first lines ("Höre zu…", or the model still loading) turns its busy sign:
// drawn in the accent colour, and two frames half a second apart differ where it stands.
TEST_F(LiveRecordingDetailTest, TheNoticesBusySignIsDrawnAndTurns)
{
    auto* notice = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("liveNotice")));
    ASSERT_TRUE(notice && notice->isVisible());
    // The sign stands at the notice's start, beside its text.
    auto* text = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("liveNoticeText")));
    ASSERT_NE(text, nullptr);
    const QRectF area = notice->mapRectToScene(QRectF(0, 0, text->x(), std::max<qreal>(16, notice->height())));

    const QImage first = spinnerframes::part(scene.grab(), area);
    EXPECT_GT(spinnerframes::pixelsOf(first, Theme().accent()), 4) << "the busy sign is not drawn";
    const QImage later = spinnerframes::laterFrame(scene, area, first);
    EXPECT_NE(later, first) << "the busy sign stands still";
    app.viewModel().stopRecording();
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

// The main window's detail of a meeting that the tray panel records: the time recorded so far and the
// live lines of the tray's recording, as for a recording of its own.
TEST(LiveTranscriptViewTest, AMeetingTheTrayRecordsShowsItsTimeAndLiveLinesInTheWindow)
{
    auto said = std::make_shared<int>(0);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withScriptedLiveTranscript(said));
    app.services().defaults().set("disableDisclosureReminder", true);
    const std::unique_ptr<MeetingListViewModel> tray = app.makeViewModel();
    tray->startRecordingTitled(QStringLiteral("Aus der Leiste"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray->isRecording(); }, 5000));
    QVariantMap properties = app.rootProperties();
    properties["meetingID"] = QString::fromStdString(tray->currentMeetingID()->uuidString());
    QmlScene scene;
    ASSERT_TRUE(scene.load(QString::fromUtf8(screens::detailWindowQml), properties));
    scene.settle(60);
    const auto item = [&](const char* name) { return qobject_cast<QQuickItem*>(scene.find(QString::fromUtf8(name))); };
    QObject* repeater = scene.find(QStringLiteral("liveLines"));
    ASSERT_NE(repeater, nullptr);
    ASSERT_TRUE(item("liveTranscript") && item("liveTranscript")->isVisible());
    EXPECT_TRUE(item("liveBadge")->isVisible());

    app.recordingOffset = std::chrono::seconds(29);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tray->captureService()->elapsed() >= 29; }, 5000));
    scene.settle(30);
    EXPECT_EQ(scene.find("metaDuration")->property("text").toString(), Format::minutesSeconds(tray->captureService()->elapsed()));

    ASSERT_TRUE(app.hearLiveChunk(tray.get()));
    scene.settle(40);
    EXPECT_EQ(lineItems(repeater).size(), 3u);
    ASSERT_TRUE(app.hearLiveChunk(tray.get()));
    scene.settle(40);
    EXPECT_EQ(lineItems(repeater).size(), 6u);
    EXPECT_EQ(app.viewModel().liveTranscriber()->partialSegments().size(), 0u) << "the lines are the tray's";

    tray->stopRecording();
    scene.settle(40);
    EXPECT_FALSE(item("liveBadge")->isVisible());
    EXPECT_TRUE(scene.warnings().isEmpty()) << scene.warnings().join('\n').toStdString();
}

} // namespace
} // namespace parlora::ui
