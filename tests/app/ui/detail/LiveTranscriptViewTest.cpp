#include <QElapsedTimer>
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

// Each chunk of a recording adds its lines to the window; the lines already shown keep their items
// (and with them their laid-out text), however long the recording has run.
TEST(LiveTranscriptViewTest, ANewChunkAddsItsLinesAndKeepsTheLinesShown)
{
    auto said = std::make_shared<int>(0);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withScriptedLiveTranscript(said));
    app.services().defaults().set("disableDisclosureReminder", true);
    app.viewModel().startRecordingTitled(QStringLiteral("Live"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
    QVariantMap properties = app.rootProperties();
    properties["meetingID"] = QString::fromStdString(app.viewModel().currentMeetingID()->uuidString());
    QmlScene scene;
    ASSERT_TRUE(scene.load(QString::fromUtf8(screens::detailWindowQml), properties));
    scene.settle(60);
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

// The part of `image` (a grab of the window) that `rect` (in the window's coordinates) covers.
QImage part(const QImage& image, const QRectF& rect)
{
    const qreal scale = image.devicePixelRatio();
    return image.copy(QRectF(rect.topLeft() * scale, rect.size() * scale).toAlignedRect()).convertToFormat(QImage::Format_RGB32);
}

// Pixels of `image` within a few steps of `colour`.
int pixelsOf(const QImage& image, const QColor& colour)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor drawn = image.pixelColor(x, y);
            if (std::abs(drawn.red() - colour.red()) <= 40 && std::abs(drawn.green() - colour.green()) <= 40 &&
                std::abs(drawn.blue() - colour.blue()) <= 40)
                ++count;
        }
    return count;
}

// The notice before the first lines ("Höre zu…", or the model still loading) turns its busy sign:
// drawn in the accent colour, and two frames half a second apart differ where it stands.
TEST(LiveTranscriptViewTest, TheNoticesBusySignIsDrawnAndTurns)
{
    auto said = std::make_shared<int>(0);
    FixtureApp app(UiFixtures::meetings(), std::string(), false, FixtureApp::withScriptedLiveTranscript(said));
    app.services().defaults().set("disableDisclosureReminder", true);
    app.viewModel().startRecordingTitled(QStringLiteral("Live"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return app.viewModel().isRecording(); }, 5000));
    QVariantMap properties = app.rootProperties();
    properties["meetingID"] = QString::fromStdString(app.viewModel().currentMeetingID()->uuidString());
    QmlScene scene;
    ASSERT_TRUE(scene.load(QString::fromUtf8(screens::detailWindowQml), properties));
    scene.settle(60);
    auto* notice = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("liveNotice")));
    ASSERT_TRUE(notice && notice->isVisible());
    // The sign stands at the notice's start, beside its text.
    auto* text = qobject_cast<QQuickItem*>(scene.find(QStringLiteral("liveNoticeText")));
    ASSERT_NE(text, nullptr);
    const QRectF area = notice->mapRectToScene(QRectF(0, 0, text->x(), std::max<qreal>(16, notice->height())));

    const QImage first = part(scene.grab(), area);
    EXPECT_GT(pixelsOf(first, Theme().accent()), 4) << "the busy sign is not drawn";
    // Half a second later, and on until it moved (a frame that came after exactly one turn would show the same).
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(500);
    QImage later = part(scene.grab(), area);
    while (later == first && clock.elapsed() < 5000) {
        QTest::qWait(100);
        later = part(scene.grab(), area);
    }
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
